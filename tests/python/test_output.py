"""The library's output goes through Python's channels: warnings, logging and
sys.stdout; nothing is written to file descriptor 1 behind Python's back and
nothing printed by other threads during a call is lost."""

import logging
import os
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

import vorlex

MESH = vorlex.Mesh(origin=(0.0, 0.0, 0.0), dx=np.full(6, 10.0), dy=np.full(5, 10.0), dz=np.full(4, 10.0))
MODEL = np.full(MESH.n_cells, 0.1)


def grid(n, z=1.0, shift=0.0):
    x = np.linspace(5.0, 55.0, n) + shift
    return np.column_stack([x, np.full(n, 25.0), np.full(n, z)])


def test_a_warning_of_the_programs_is_a_python_warning_and_a_log_record(caplog):
    with caplog.at_level(logging.INFO, logger="vorlex"):
        with pytest.warns(vorlex.VorlexWarning, match="every datum lies outside the horizontal extent") as w:
            vorlex.forward(MESH, grid(12, shift=1000.0), MODEL, threads=2)
    # One warning, its text without the label and with its second line.
    ours = [x for x in w if issubclass(x.category, vorlex.VorlexWarning)]
    assert len(ours) == 1
    assert "check the coordinates of the data file" in str(ours[0].message)
    assert not str(ours[0].message).startswith("WARNING")
    assert any(r.levelno == logging.WARNING and "outside the horizontal extent" in r.message for r in caplog.records)
    # The log lines of the programs are INFO records of the "vorlex" logger.
    assert any(r.levelno == logging.INFO and "# of surface  data:" in r.message for r in caplog.records)


def test_console_goes_to_sys_stdout_when_verbose(capsys):
    # sys.stdout itself (what a notebook shows), not file descriptor 1.
    vorlex.forward(MESH, grid(40), MODEL, threads=2, verbose=True)
    out = capsys.readouterr().out
    assert "# of surface  data:      40" in out
    assert " % done:\n  0  5 10" in out and " 95 100.\n" in out


def test_nothing_is_printed_without_verbose(capfd):
    vorlex.forward(MESH, grid(40), MODEL, threads=2)
    assert capfd.readouterr() == ("", "")


def test_warnings_turned_into_errors_raise_after_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error", vorlex.VorlexWarning)
        with pytest.raises(vorlex.VorlexWarning, match="outside the horizontal extent"):
            vorlex.forward(MESH, grid(12, shift=1000.0), MODEL, threads=2)
    # The module works on after it.
    assert vorlex.forward(MESH, grid(3), MODEL, threads=1).shape == (3,)


TALK = """
import sys, threading
import numpy as np
import vorlex

# A call of some tenths of a second; another thread prints while it runs.
mesh = vorlex.Mesh(origin=(0.0, 0.0, 0.0), dx=np.full(30, 10.0), dy=np.full(30, 10.0), dz=np.full(20, 10.0))
x, y = np.meshgrid(np.linspace(5, 295, 20), np.linspace(5, 295, 20))
loc = np.column_stack([x.ravel(), y.ravel(), np.full(x.size, 1.0)])
model = np.random.default_rng(1).uniform(0, 1, mesh.n_cells)
started, done = threading.Event(), threading.Event()

def talk():
    started.wait()
    for n in range(39):
        print("line %d of the other thread" % n, flush=True)
    done.set()

t = threading.Thread(target=talk)
t.start()
calls = 0
while not done.is_set() and calls < 20:
    started.set()
    vorlex.forward(mesh, loc, model, threads=2)
    calls += 1
t.join()
print("calls", calls)
"""


def test_lines_printed_by_another_thread_during_a_call_are_kept():
    # A separate interpreter whose sys.stdout writes to file descriptor 1, a pipe.
    env = dict(os.environ, PYTHONPATH=str(Path(vorlex.__file__).resolve().parent.parent))
    p = subprocess.run([sys.executable, "-c", TALK], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=env, timeout=300)
    assert p.returncode == 0, p.stdout
    assert [line for line in p.stdout.splitlines() if "other thread" in line] == [
        "line %d of the other thread" % n for n in range(39)]


def test_calls_on_two_threads_run_side_by_side_with_their_own_output(capsys):
    loc = grid(60)
    rng = np.random.default_rng(2)
    models = [rng.uniform(0, 1, MESH.n_cells) for _ in range(2)]
    expected = [vorlex.forward(MESH, loc, m, threads=1) for m in models]
    sens = vorlex.Sensitivity.compute(MESH, loc, wavelet="none", threads=1)
    x = rng.uniform(0, 1, sens.shape[1])
    y_expected = sens.matvec(x, threads=1)
    got = [None, None, None]
    caught = []

    def run(n):
        try:
            for _ in range(5):
                if n < 2:
                    got[n] = vorlex.forward(MESH, loc, models[n], threads=2, verbose=(n == 0))
                else:
                    # The same matrix from two threads (see the fourth thread).
                    got[n] = sens.matvec(x, threads=2)
                    sens.normal(x, threads=2)
        except Exception as e:  # noqa: BLE001 - reported below
            caught.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(3)] + [
        threading.Thread(target=lambda: [sens.rmatvec(np.ones(sens.shape[0]), threads=2) for _ in range(5)])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not caught
    for n in range(2):
        np.testing.assert_array_equal(got[n], expected[n])
    np.testing.assert_array_equal(got[2], y_expected)
    out = capsys.readouterr().out
    # Only the verbose call wrote its console: five runs, one progress line each.
    assert out.count(" 100.\n") == 5


def _import_with(env_extra):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(env_extra, OMP_DISPLAY_ENV="true")
    code = "import os, vorlex; print('left:', os.environ.get('OMP_WAIT_POLICY'))"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)


def test_the_threads_wait_passively_unless_the_user_chose_a_policy():
    # Spinning threads triple the CPU of a call on a shared machine; the
    # OpenMP runtime reports the policy it took when OMP_DISPLAY_ENV is set.
    p = _import_with({})
    assert "OMP_WAIT_POLICY = 'PASSIVE'" in p.stderr
    assert "left: None" in p.stdout  # the environment is as it was
    p = _import_with({"OMP_WAIT_POLICY": "active"})
    assert "OMP_WAIT_POLICY = 'ACTIVE'" in p.stderr
    assert "left: active" in p.stdout


# A density beyond any rock (a model in kg/m3) gets vxfield's WARNING, in its
# words, from forward (array, file or constant) and Sensitivity.predict alike;
# the air marker -100 and cells above the ground are not densities.
KG_MODEL = np.where(np.arange(MESH.n_cells) == 7, 2670.0, 0.0)
KG_CASES = [
    ("array", lambda d: vorlex.forward(MESH, grid(3), KG_MODEL, threads=1), "model: 2670 g/cm3 (value 8 of model)"),
    ("file", lambda d: vorlex.forward(MESH, grid(3), d / "kg.den", threads=1), "model: 2670 g/cm3 (value 8 of kg.den)"),
    ("constant", lambda d: vorlex.forward(MESH, grid(3), "VALUE 2670", threads=1), "model: 2670 g/cm3 (VALUE 2670)"),
    ("components", lambda d: vorlex.forward(MESH, grid(3), KG_MODEL, components=["gz", "gzz"], threads=1),
     "model: 2670 g/cm3 (value 8 of model)"),
    ("prediction", lambda d: vorlex.Sensitivity.compute(MESH, grid(3), threads=1).predict(KG_MODEL, threads=1),
     "model: 2670 g/cm3 (value 8 of density)"),
]
BEYOND = (", beyond any rock (|density| > 10 g/cm3).\n"
          "Densities are in g/cm3; a model in kg/m3 looks like this (divide it by 1000).")


@pytest.mark.parametrize("case,call,where", KG_CASES, ids=[c[0] for c in KG_CASES])
def test_a_model_in_kg_per_m3_warns_as_vxfield_does(case, call, where, tmp_path):
    vorlex.write_model(tmp_path / "kg.den", KG_MODEL)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        cwd = os.getcwd()
        os.chdir(tmp_path)  # the file by its name, as vxfield is given it
        try:
            call(Path("."))
        finally:
            os.chdir(cwd)
    ours = [str(x.message) for x in w if issubclass(x.category, vorlex.VorlexWarning)]
    assert ours == [where + BEYOND]


def test_the_kg_per_m3_warning_is_vxfields_and_air_is_no_density(tmp_path):
    from conftest import run_program

    vorlex.write_mesh(tmp_path / "mesh.txt", MESH)
    vorlex.write_observations(tmp_path / "obs.loc", grid(3))
    vorlex.write_model(tmp_path / "kg.den", KG_MODEL)
    status, console = run_program("vxfield", ["mesh.txt", "obs.loc", "kg.den"], tmp_path)
    assert "WARNING: model: 2670 g/cm3 (value 8 of kg.den)" + BEYOND.replace("\n", "\n         ") in console
    # -100 (the air of vxrecov's models) and cells above the ground: no warning.
    air = np.where(np.arange(MESH.n_cells) % MESH.nz == 0, 5000.0, 0.1)
    topo = [[x, y, -15.0] for x in (-100.0, 200.0) for y in (-100.0, 200.0)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", vorlex.VorlexWarning)
        vorlex.forward(MESH, grid(3), np.where(air > 10, -100.0, air), threads=1)
        vorlex.forward(MESH, grid(3, z=-14.0), air, topography=topo, threads=1)


FIRST_CALL = """
import logging, warnings
import numpy as np
import vorlex
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append(r.getMessage())
logging.getLogger("vorlex").addHandler(Keep())
logging.getLogger("vorlex").setLevel(logging.INFO)
mesh = vorlex.Mesh(origin=(0.0, 0.0, 0.0), dx=np.full(6, 10.0), dy=np.full(5, 10.0), dz=np.full(4, 10.0))
loc = np.column_stack([np.linspace(5.0, 55.0, 8), np.full(8, 25.0), np.full(8, 1.0)])
with warnings.catch_warnings(record=True) as w:
    warnings.simplefilter("always")
    s = vorlex.Sensitivity.compute(mesh, loc, wavelet="none", threads=1)
print("WARNINGS", [str(x.message) for x in w])
gz = s.predict(np.full(mesh.n_cells, 0.1))
vorlex.invert((loc, gz, np.full(8, 0.01)), s, threads=1)
print("\\n".join(r for r in records if "cpu time" in r))
"""


def test_the_first_inversion_of_a_process_times_from_its_start_and_no_file_is_announced():
    # The timer lines of a call count from the call (not from 1970), the first
    # call of a process too; a matrix held in memory warns of memory, not of
    # the disk space of a file that is never written.
    env = dict(os.environ, PYTHONPATH=str(Path(vorlex.__file__).resolve().parent.parent))
    p = subprocess.run([sys.executable, "-c", FIRST_CALL], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=300)
    assert p.returncode == 0, p.stdout
    init = [l for l in p.stdout.splitlines() if "init cpu time:" in l]
    assert len(init) == 1 and init[0].split("cpu time:")[1].split(":")[0].strip() == "0", p.stdout
    warned = [l for l in p.stdout.splitlines() if l.startswith("WARNINGS")]
    assert warned == ["WARNINGS ['no compression will be used for the sensitivity matrix.\\n"
                      "The full matrix needs a lot of memory (4 bytes per datum and cell).']"], p.stdout
