"""Shared helpers of the Python module tests: the programs of the same build,
the bundled survey, and running a program in a scratch folder."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("VX_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN = Path(os.environ.get("VX_BIN_DIR", SOURCE / "build" / "bin"))
SURVEY = SOURCE / "examples" / "survey"
FIELD = SOURCE / "examples" / "field"


def run_program(name, args, cwd, ok=True):
    """Runs a program of the build in cwd; returns (exit status, console text)."""
    p = subprocess.run([str(BIN / name)] + [str(a) for a in args], cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=600)
    if ok:
        assert p.returncode == 0, p.stdout
    return p.returncode, p.stdout


@pytest.fixture
def survey(tmp_path):
    """A scratch copy of the bundled survey."""
    for f in SURVEY.iterdir():
        if f.is_file():
            shutil.copy(f, tmp_path / f.name)
    return tmp_path


def printed(values, fmt="%14.6E"):
    """Values as a program prints them."""
    return [fmt % v for v in values]
