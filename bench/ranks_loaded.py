#!/usr/bin/env python3
"""2 MPI ranks x 1 thread against 1 process x 2 threads, on a loaded machine.

The bundled example (examples/survey; matrix made once by vxmatrx) is
inverted with the schedule and with METHOD hybrid, by `mpirun -np 2` with one
thread per rank (A) and by one process with two threads (B), while one busy
process per processor competes for the cores.  farm-bench runs A and B in
turn (A B A B ...) and takes the ratio A/B pair by pair; the medians are the
figures to quote.  Other work on the machine changes the absolute times, not
much the paired ratios.

The whole process includes the launcher's start (mpirun, MPI_Init and
MPI_Finalize: 0.13 s on the 2-core machine, 0.21 s with the two busy
processes, measured as farm-bench of `mpirun -np 2 vxrecov -h` against
`vxrecov -h`; 0.34 s and more before the ranks of one machine skipped the
probe of the network layers), so the solve's own wall time is also taken,
from the "hybrid wall time" line of vxrecov.log after every run (medians
printed as "solve A/B"; the schedule writes no such line).  With a fixed
cost L, a whole-process ratio of r needs a 1-process run of at least
L / (r - 1) even when the ranks solve as fast as the threads.

--case DIR inverts a case made by bench/hybrid_bench.py (DIR holds
vxrecov.mtx, sched.inp and hyb.inp) instead of the bundled example.

  bench/ranks_loaded.py [--runs 5] [--method schedule|hybrid|both] [--no-load]
                        [--workdir DIR] [--case DIR]
Needs a release build in build/ with MPI, mpirun and farm-bench.
"""
import argparse
import os
import shutil
import re
import signal
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VX_BIN_DIR", os.path.join(ROOT, "build", "bin"))
ENV = {"OMPI_MCA_btl": "self,vader", "OMPI_MCA_plm": "isolated",
       "OMPI_MCA_btl_vader_single_copy_mechanism": "none", "OMPI_MCA_rmaps_base_oversubscribe": "1",
       "OMP_NUM_THREADS": "1"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--method", default="both")
    ap.add_argument("--no-load", action="store_true")
    ap.add_argument("--workdir")
    ap.add_argument("--case")
    a = ap.parse_args()
    wd = a.workdir or tempfile.mkdtemp(prefix="vx_ranks.")
    os.makedirs(wd, exist_ok=True)
    d = a.case or os.path.join(wd, "survey")
    inputs = (("schedule", "sched.inp"), ("hybrid", "hyb.inp")) if a.case else \
        (("schedule", "vxrecov.inp"), ("hybrid", "hybrid.inp"))
    if a.case:
        pass
    elif not os.path.exists(os.path.join(d, "vxrecov.mtx")):
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(os.path.join(ROOT, "examples", "survey"), d)
        subprocess.run([os.path.join(BIN, "vxmatrx"), "vxmatrx.inp", "2"], cwd=d, check=True,
                       stdout=subprocess.DEVNULL)
    if not a.case:
        with open(os.path.join(d, "vxrecov.inp")) as f:
            twelve = f.read()
        with open(os.path.join(d, "hybrid.inp"), "w") as f:
            f.write(twelve + "METHOD hybrid\n")
    env = dict(os.environ, **ENV)
    mpirun = "mpirun -np 2 -x OMP_NUM_THREADS" + (" --allow-run-as-root" if os.getuid() == 0 else "")
    exe = os.path.join(BIN, "vxrecov")
    busy = []
    if not a.no_load:
        for _ in range(os.cpu_count() or 2):
            busy.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
    try:
        for method, inp in inputs:
            if a.method not in ("both", method):
                continue
            logs = {}
            def wrapped(cmd, tag):
                logs[tag] = os.path.join(wd, "solve_%s_%s.txt" % (method, tag))
                if os.path.exists(logs[tag]):
                    os.remove(logs[tag])
                return "sh -c '%s >/dev/null 2>&1; s=$?; grep -h \"wall time\" vxrecov.log >>%s; exit $s'" % (
                    cmd, logs[tag])
            a_cmd = wrapped(mpirun + " %s %s 1" % (exe, inp), "A")
            b_cmd = wrapped("%s %s 2" % (exe, inp), "B")
            cmd = ["farm-bench", "-n", str(a.runs), "--timeout", "900", "--vs", b_cmd, "--", "sh", "-c",
                   a_cmd[7:-1]]
            p = subprocess.run(cmd, cwd=d, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            print("== %s: A = 2 ranks x 1 thread, B = 1 process x 2 threads%s" %
                  (method, "" if a.no_load else ", %d busy processes" % len(busy)))
            print(p.stdout, flush=True)
            solve = {}
            for tag, path in logs.items():
                vals = []
                if os.path.exists(path):
                    for line in open(path):
                        m = re.search(r"wall time: *([0-9.]+) s", line)
                        if m:
                            vals.append(float(m.group(1)))
                solve[tag] = vals[1:] if len(vals) > 1 else vals  # the warm-up run first
            if solve.get("A") and solve.get("B"):
                print("solve A/B (the log's wall time, medians): %.3f s / %.3f s = %.3f" % (
                    statistics.median(solve["A"]), statistics.median(solve["B"]),
                    statistics.median(solve["A"]) / statistics.median(solve["B"])), flush=True)
    finally:
        for b in busy:
            b.send_signal(signal.SIGKILL)
            b.wait()


if __name__ == "__main__":
    main()
