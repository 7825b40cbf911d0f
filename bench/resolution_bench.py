#!/usr/bin/env python3
"""Cost of the RESOLUTION line against the smooth stage it follows.

Runs vxrecov on a survey folder (default: the bundled example) with and
without a RESOLUTION line, for METHOD hybrid and the beta schedule, `runs`
times each (alternately), and prints the medians of the wall time, the CPU
time and the peak resident memory of the run, and their ratios.  The
resolution's own passes and basis come from its log line.

    bench/resolution_bench.py [build/bin] [survey folder] [runs]

    bench/resolution_bench.py accuracy [build-bench/bin]

The second form measures the accuracy against the dense resolution: for the
cases of the design set and of the held-back set it runs bench_resolution
(a benchmark executable of the bench preset), which writes the dense G, W^T W,
the free cells and the estimates (the run's estimate, local tiles, and the
Krylov projection), forms diag((G^T G + beta W^T W)^-1 G^T G) on the free
cells with numpy and prints the relative 2-norm error of each estimate.
See docs/design/resolution.md.
"""
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin")
SURVEY = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(ROOT, "examples", "survey")
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 3


def run(cmd, cwd):
    """Wall, CPU (children) and peak RSS (MiB) of one program run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        sys.exit(p.stdout)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_maxrss / 1024.0, p.stdout


# bench_resolution arguments: nx ny nz dx dz side depth_beta seed bounded.
DESIGN = ["12 12 8 50 40 12 2 11 0", "12 12 8 50 40 12 2 12 1", "16 16 10 40 30 10 2 12 1"]
HELD_BACK = ["16 20 10 45 35 12 2 505 1", "22 14 12 40 30 16 3 606 0", "15 15 14 35 25 10 2 707 0"]


def accuracy(bench_bin):
    import numpy as np
    for label, cases in (("design", DESIGN), ("held back", HELD_BACK)):
        for case in cases:
            work = tempfile.mkdtemp(prefix="resacc")
            try:
                out = subprocess.run([os.path.join(bench_bin, "bench_resolution")] + case.split() + [work],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
                nd, n, beta, t = open(os.path.join(work, "meta.txt")).read().split()
                nd, n, beta, t = int(nd), int(n), float(beta), int(t)
                G = np.fromfile(os.path.join(work, "G.bin")).reshape(nd, n)
                A = np.fromfile(os.path.join(work, "A.bin")).reshape(n, n)
                free = np.fromfile(os.path.join(work, "mask.bin")) > 0.5
                Gf, Af = G[:, free], A[np.ix_(free, free)]
                C = Gf.T @ Gf
                dense = np.zeros(n)
                dense[free] = np.diag(np.linalg.solve(C + beta * Af, C))
                errs = []
                for e in range(t):
                    est = np.fromfile(os.path.join(work, "est%d.bin" % e))
                    errs.append(np.linalg.norm(est - dense) / np.linalg.norm(dense))
                lines = [l for l in out.splitlines() if l.startswith("estimate") or l.startswith("case")]
                print("%-9s %-28s trace %7.2f  local %.4f  krylov %.4f" % (label, case, dense.sum(), errs[0], errs[1]))
                for l in lines:
                    print("          " + l)
                sys.stdout.flush()
            finally:
                shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "accuracy":
        accuracy(os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(ROOT, "build-bench", "bin"))
        return
    work = tempfile.mkdtemp(prefix="resbench")
    try:
        for f in os.listdir(SURVEY):
            if os.path.isfile(os.path.join(SURVEY, f)):
                shutil.copy(os.path.join(SURVEY, f), work)
        run([os.path.join(BIN, "vxmatrx"), "vxmatrx.inp"], work)
        base = open(os.path.join(work, "vxrecov.inp")).read()
        for method in ("hybrid", "schedule"):
            times = {False: [], True: []}
            rss = {False: 0.0, True: 0.0}
            line = ""
            for _ in range(RUNS):
                for res in (False, True):
                    ctl = base + ("METHOD hybrid\n" if method == "hybrid" else "") + ("RESOLUTION\n" if res else "")
                    open(os.path.join(work, "b.inp"), "w").write(ctl)
                    # A separate process per run: ru_maxrss of the children is the largest so far,
                    # so the memory is taken from a fresh interpreter.
                    probe = ("import resource,subprocess,sys;subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL);"
                             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
                    wall, cpu, _, out = run([os.path.join(BIN, "vxrecov"), "b.inp", "2"], work)
                    m = subprocess.run([sys.executable, "-c", probe, os.path.join(BIN, "vxrecov"), "b.inp", "2"],
                                       cwd=work, stdout=subprocess.PIPE, text=True)
                    rss[res] = max(rss[res], int(m.stdout.strip()) / 1024.0)
                    times[res].append((wall, cpu))
                    found = re.search(r"Model resolution of the smooth stage.*", out)
                    if found:
                        line = found.group(0)
            w0 = statistics.median(t[0] for t in times[False])
            c0 = statistics.median(t[1] for t in times[False])
            w1 = statistics.median(t[0] for t in times[True])
            c1 = statistics.median(t[1] for t in times[True])
            print("%s: run without %.2f s wall %.2f s CPU %.0f MiB; with RESOLUTION %.2f s wall %.2f s CPU %.0f MiB"
                  % (method, w0, c0, rss[False], w1, c1, rss[True]))
            print("   resolution cost / whole run without it: wall %.2f, CPU %.2f; memory ratio %.2f"
                  % ((w1 - w0) / w0, (c1 - c0) / c0, rss[True] / rss[False]))
            print("   " + line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
