#!/usr/bin/env python3
"""Bounds in the inversion: METHOD hybrid and the beta schedule under bounds.

Two kinds of case, each on two independently made sets (set D, used while
choosing how the bounded hybrid solve works and when the schedule gives up;
set H, made afterwards with other meshes, bodies, data offsets and noise
seeds: the figures to quote):

  feasible    every body positive, bounds 0..1 (positivity the data can meet):
              the bounded hybrid's passes against the same case with bounds
              -1..1 that hold no cell (the "free" solve), its misfit against
              the target and its correlation with the truth against the
              schedule's under the same bounds;
  infeasible  one body negative under bounds 0..1 (the target misfit lies
              beyond the bounds): both methods must stop with the ERROR
              (exit status 1) within 3 times the passes of the free hybrid
              solve, and the model they leave (the last vxrecov_NNN.den/.pre)
              must fit the data no worse than the starting model.

Each case builds its survey (vxfield, vxsurvey noise, vxweight distance) and
matrix once (daub2, 1 0.05).  The targets are printed next to the figures.

  bench/bounds_bench.py [--set D|H|all] [--threads 2] [--repeat 3] [--workdir DIR]
Needs a release build in build/ (or VX_BIN_DIR).
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hybrid_bench as hb  # noqa: E402  (the survey builder and the readers)

# name, nx ny nz, data per side, cell (h, dz), data offset, bodies, noise seed
# (as in hybrid_bench: x0 x1 y0 y1 as fractions of the extent, depths in m).
SETS = {
    "D": {
        "feasible": [
            ("Dpos40", (40, 40, 20), 40, (50.0, 50.0), 0.5,
             [(0.20, 0.35, 0.25, 0.45, 100.0, 300.0, 0.3), (0.55, 0.70, 0.50, 0.70, 150.0, 400.0, 0.2),
              (0.40, 0.55, 0.70, 0.85, 80.0, 250.0, 0.4)], 21),
        ],
        "infeasible": [
            ("Dneg40", (40, 40, 20), 40, (50.0, 50.0), 0.5,
             [(0.20, 0.35, 0.25, 0.45, 100.0, 300.0, 0.3), (0.55, 0.70, 0.50, 0.70, 150.0, 400.0, -0.3),
              (0.40, 0.55, 0.70, 0.85, 80.0, 250.0, 0.4)], 22),
        ],
    },
    "H": {
        "feasible": [
            ("Hpos36", (36, 44, 18), 38, (55.0, 40.0), 0.3,
             [(0.15, 0.30, 0.55, 0.75, 60.0, 200.0, 0.25), (0.60, 0.80, 0.20, 0.35, 120.0, 450.0, 0.35),
              (0.40, 0.50, 0.40, 0.60, 200.0, 500.0, 0.15)], 131),
            ("Hpos48", (48, 40, 24), 44, (45.0, 35.0), 0.7,
             [(0.30, 0.45, 0.30, 0.45, 70.0, 260.0, 0.5), (0.60, 0.75, 0.55, 0.80, 140.0, 420.0, 0.25),
              (0.10, 0.25, 0.10, 0.30, 50.0, 150.0, 0.3)], 232),
        ],
        "infeasible": [
            ("Hneg36", (36, 44, 18), 38, (55.0, 40.0), 0.3,
             [(0.15, 0.30, 0.55, 0.75, 60.0, 200.0, 0.25), (0.60, 0.80, 0.20, 0.35, 120.0, 450.0, -0.35),
              (0.40, 0.50, 0.40, 0.60, 200.0, 500.0, 0.15)], 141),
            ("Hneg48", (48, 40, 24), 44, (45.0, 35.0), 0.7,
             [(0.30, 0.45, 0.30, 0.45, 70.0, 260.0, -0.2), (0.60, 0.75, 0.55, 0.80, 140.0, 420.0, 0.25),
              (0.10, 0.25, 0.10, 0.30, 50.0, 150.0, 0.3)], 242),
        ],
    },
}

TWELVE = ("1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.0\nVALUE 0.0\nnull\nVALUE {lo}\nVALUE 1.0\n"
          "null\nSMOOTH_MOD\nnull\n")


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_recov(d, text, threads):
    with open(os.path.join(d, "b.inp"), "w") as f:
        f.write(text)
    c0 = child_cpu()
    p = subprocess.run([os.path.join(hb.BIN, "vxrecov"), "b.inp", str(threads)], cwd=d, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    cpu = child_cpu() - c0
    with open(os.path.join(d, "vxrecov.log")) as f:
        solves = sum("hybrid solve:" in line for line in f)
    rows, target = hb.table(os.path.join(d, "vxrecov.out"))
    start = None
    with open(os.path.join(d, "vxrecov.out")) as f:
        for line in f:
            if "!! initial misfit" in line:
                start = float(line.split()[1])
    err = [l for l in p.stdout.splitlines() if l.startswith("ERROR")]
    warn = [l for l in p.stdout.splitlines() if l.startswith("WARNING")]
    model = hb.read_model(os.path.join(d, "vxrecov_%03d.den" % rows[-1][0])) if rows else None
    return {"rc": p.returncode, "rows": rows, "target": target, "start": start, "passes": sum(r[2] for r in rows),
            "misfit": rows[-1][1] if rows else float("nan"), "error": err[0] if err else "",
            "warning": warn, "model": model, "cpu": cpu, "solves": solves}


def prepare(wd, case, threads):
    d = os.path.join(wd, case[0])
    if not os.path.exists(os.path.join(d, "vxrecov.mtx")):
        os.makedirs(d, exist_ok=True)
        hb.make_case(d, case)
        hb.run([os.path.join(hb.BIN, "vxmatrx"), "vxmatrx.inp", str(threads)], d)
    return d


def feasible(d, name, threads, repeat):
    truth = hb.read_model(os.path.join(d, "true_model.den"))
    # The free and the bounded run taken alternately, repeat times: their
    # passes are the same every time, the CPU seconds (whole runs, set-up
    # included) are the median.
    frees, hybs = [], []
    for _ in range(repeat):
        frees.append(run_recov(d, TWELVE.format(lo="-1.0") + "METHOD hybrid\n", threads))
        hybs.append(run_recov(d, TWELVE.format(lo="0.0") + "METHOD hybrid\n", threads))
    free, hyb = frees[-1], hybs[-1]
    cpu_free = statistics.median(r["cpu"] for r in frees)
    cpu_hyb = statistics.median(r["cpu"] for r in hybs)
    sch = run_recov(d, TWELVE.format(lo="0.0"), threads)
    ch, cs = hb.correlation(truth, hyb["model"]), hb.correlation(truth, sch["model"])
    ratio = hyb["passes"] / free["passes"]
    mis = hyb["misfit"] / hyb["target"]
    # Every solve also forms its right-hand side (a G^T product) and the
    # clipped model's prediction (a G product): one pass more per solve.
    pf, ph = free["passes"] + free["solves"], hyb["passes"] + hyb["solves"]
    print("%-7s feasible   free hybrid %4d passes | bounded hybrid %4d passes (%.2fx, target <= 1.5) in %d solves, "
          "rc %d misfit/target %.4f, corr %.4f | with a pass per solve %d -> %d (%.2fx) | CPU s (median of %d) free "
          "%.2f, bounded %.2f (%.2fx) | schedule %5d passes rc %d corr %.4f (diff %+.4f, target within 0.01)%s"
          % (name, free["passes"], hyb["passes"], ratio, hyb["solves"], hyb["rc"], mis, ch, pf, ph, ph / pf, repeat,
             cpu_free, cpu_hyb, cpu_hyb / cpu_free, sch["passes"], sch["rc"], cs, ch - cs,
             "  " + " / ".join(w for w in hyb["warning"] if "touching bounds" not in w)), flush=True)


def infeasible(d, name, threads):
    # Each method against its own run with bounds -1..1 (which hold no cell).
    for label, method in (("hybrid", "METHOD hybrid\n"), ("schedule", "")):
        free = run_recov(d, TWELVE.format(lo="-1.0") + method, threads)
        r = run_recov(d, TWELVE.format(lo="0.0") + method, threads)
        print("%-7s infeasible %-8s rc %d, %5d passes = %.2fx its free run's %d (target <= 3), written misfit / "
              "start %.4f (target <= 1)\n        %s" % (name, label, r["rc"], r["passes"], r["passes"] / free["passes"],
                                                       free["passes"], r["misfit"] / r["start"], r["error"]),
              flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", default="all")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3, help="runs of the free and bounded hybrid (CPU medians)")
    ap.add_argument("--workdir")
    a = ap.parse_args()
    wd = a.workdir or tempfile.mkdtemp(prefix="vx_bounds.")
    os.makedirs(wd, exist_ok=True)
    for s in (["D", "H"] if a.set == "all" else [a.set]):
        for case in SETS[s]["feasible"]:
            feasible(prepare(wd, case, a.threads), case[0], a.threads, a.repeat)
        for case in SETS[s]["infeasible"]:
            infeasible(prepare(wd, case, a.threads), case[0], a.threads)
    print("work directory:", wd)


if __name__ == "__main__":
    main()
