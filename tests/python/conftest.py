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


@pytest.fixture
def block_case(tmp_path):
    """Makes a compact block under 100 stations on a 10 x 10 x 5 mesh in a
    scratch folder: the matrix file "vxrecov.mtx", the observations "obs.grv"
    (2 % noise, fixed seed) and the control file "ctl.inp" of the text given."""
    import numpy as np
    import vorlex

    def make(control):
        mesh = vorlex.Mesh(origin=(0.0, 0.0, 0.0), dx=[50.0] * 10, dy=[50.0] * 10, dz=[50.0] * 5)
        x, y = np.meshgrid(np.arange(10) * 50.0 + 25.0, np.arange(10) * 50.0 + 25.0)
        loc = np.column_stack([x.ravel(), y.ravel(), np.full(100, 10.0)])
        model = np.zeros(mesh.n_cells)
        for j in (4, 5):
            for i in (4, 5):
                for k in (1, 2):
                    model[mesh.cell_index(i, j, k)] = 0.5
        gz = vorlex.forward(mesh, loc, model, threads=1)
        sd = np.full(100, 0.02 * np.abs(gz).max())
        gz = gz + sd * np.random.default_rng(3).standard_normal(100)
        vorlex.write_observations(tmp_path / "obs.grv", loc, gz, sd)
        vorlex.Sensitivity.compute(mesh, loc, wavelet="none", threads=1).save(tmp_path / "vxrecov.mtx")
        (tmp_path / "ctl.inp").write_text(control)
        return tmp_path

    return make


def printed(values, fmt="%14.6E"):
    """Values as a program prints them."""
    return [fmt % v for v in values]
