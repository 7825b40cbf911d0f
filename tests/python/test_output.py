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
