#!/usr/bin/env python3
"""METHOD schedule against METHOD hybrid on synthetic surveys and the bundled one.

For every case: builds the survey (mesh, surface data grid, a true model of
blocks, gz by vxfield, seeded noise by vxsurvey noise, distance weighting by
vxweight), computes the matrix once (vxmatrx, daub2, relative accuracy 0.05)
and runs vxrecov with the twelve-line control file (the schedule) and with
"METHOD hybrid" added.  Reports, per method: the passes (sum of the "CG
iterations" column of vxrecov.out), the wall time (median of RUNS runs taken
alternately, schedule then hybrid) and the CPU time of the process
(user + system, median; on a loaded machine the steadier figure), the final misfit against the target and
the correlation of the recovered model with the truth (cells below the
ground).

Two independently made sets of cases: set A (used while choosing the
constants of the hybrid solve, among them the stop on the projected model's
change per pass, 2e-3, next to the residual test 1e-3) and set B (other cell
sizes, depths, body shapes, data offsets and noise seeds; the figures to
quote).  The targets read off the output: misfit/target within 2 %, the
hybrid's correlation within 0.01 of the schedule's, and its passes at most
1/5 of the schedule's.

The correlation is sensitive to how far the solve is converged: to see it
per pass, the model of every pass can be compared with the exact Tikhonov
solution at the same beta, which mode 2 at that beta gives (twelve-line
control file with line 1 "2" and line 2 "<beta> 0.02").

  bench/hybrid_bench.py [--set A|B|survey|all] [--runs 3] [--threads 2]
                        [--sparse] [--big] [--workdir DIR]
--sparse adds the SPARSE 0 2 2 2 line (smooth vs sparse passes of the hybrid);
--big adds the 128 x 128 x 64 cell, 10,000-data case (slow).
Needs a release build in build/.
"""
import argparse
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VX_BIN_DIR", os.path.join(ROOT, "build", "bin"))

# name, nx ny nz, data per side, cell (h, dz), data offset, bodies, noise seed.
# Bodies: fractions of the mesh extent (x0 x1 y0 y1) and depths in metres.
SETS = {
    "A": [
        ("A40", (40, 40, 20), 40, (50.0, 50.0), 0.5,
         [(0.30, 0.45, 0.35, 0.55, 100.0, 300.0, 0.3), (0.60, 0.75, 0.45, 0.65, 150.0, 400.0, -0.2)], 11),
        ("A64", (64, 64, 32), 64, (50.0, 40.0), 0.5,
         [(0.25, 0.40, 0.30, 0.50, 120.0, 360.0, 0.25), (0.55, 0.75, 0.50, 0.70, 200.0, 480.0, -0.15)], 12),
    ],
    "B": [
        ("B40", (40, 40, 20), 40, (60.0, 35.0), 0.3,
         [(0.20, 0.50, 0.45, 0.55, 80.0, 200.0, 0.2), (0.55, 0.65, 0.20, 0.70, 250.0, 500.0, 0.3)], 101),
        ("B64", (64, 64, 32), 64, (40.0, 30.0), 0.7,
         [(0.40, 0.60, 0.40, 0.60, 250.0, 600.0, -0.25), (0.10, 0.30, 0.60, 0.85, 60.0, 180.0, 0.15)], 202),
    ],
    "big": [
        ("C128", (128, 128, 64), 100, (50.0, 50.0), 0.5,
         [(0.30, 0.45, 0.35, 0.55, 150.0, 500.0, 0.3), (0.60, 0.75, 0.45, 0.65, 200.0, 700.0, -0.2)], 303),
    ],
}


CPU = []


def run(cmd, cwd, quiet=True):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE if quiet else None, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        sys.exit("failed: %s in %s\n%s" % (" ".join(cmd), cwd, p.stdout[-2000:] if p.stdout else ""))
    return p.stdout


def make_case(d, case):
    name, (nx, ny, nz), nd, (h, dz), off, bodies, seed = case
    def rows(n, w):
        v = ["%11.3f" % w] * n
        return "\n".join(" ".join(v[i:i + 8]) for i in range(0, n, 8)) + "\n"
    with open(os.path.join(d, "mesh.txt"), "w") as f:
        f.write("%d %d %d\n0.0 0.0 0.0\n" % (nx, ny, nz) + rows(nx, h) + rows(ny, h) + rows(nz, dz))
    X, Y = nx * h, ny * h
    with open(os.path.join(d, "obs.loc"), "w") as f:
        f.write("%d\n" % (nd * nd))
        for j in range(nd):
            for i in range(nd):
                f.write("%12.3f %12.3f %10.3f\n" % ((i + off) * X / nd, (j + off) * Y / nd, 1.0))
    vals = []
    for j in range(ny):
        yc = (j + 0.5) * h / Y
        for i in range(nx):
            xc = (i + 0.5) * h / X
            for k in range(nz):
                zc = (k + 0.5) * dz
                v = 0.0
                for (x0, x1, y0, y1, z0, z1, rho) in bodies:
                    if x0 <= xc <= x1 and y0 <= yc <= y1 and z0 <= zc <= z1:
                        v = rho
                vals.append(v)
    with open(os.path.join(d, "true_model.den"), "w") as f:
        f.write("\n".join("%12.5E" % v for v in vals) + "\n")
    run([os.path.join(BIN, "vxfield"), "mesh.txt", "obs.loc", "true_model.den"], d)
    run([os.path.join(BIN, "vxsurvey"), "noise", "vxfield.grv", "obs.grv", "rel=0.02", "floor=0.005",
         "seed=%d" % seed], d)
    run([os.path.join(BIN, "vxweight"), "mesh.txt", "obs.loc", "null", "distance", "out=weights.txt"], d)
    with open(os.path.join(d, "vxmatrx.inp"), "w") as f:
        f.write("mesh.txt\nobs.grv\nnull\nweights.txt\ndaub2\n1 0.05\n0\n")
    write_control(d, "1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.0\nVALUE 0.0\nnull\nVALUE -1.0\nVALUE 1.0\n"
                     "null\nSMOOTH_MOD\nnull\n")


def write_control(d, twelve):
    with open(os.path.join(d, "sched.inp"), "w") as f:
        f.write(twelve)
    with open(os.path.join(d, "hyb.inp"), "w") as f:
        f.write(twelve + "METHOD hybrid\n")
    with open(os.path.join(d, "sched_sparse.inp"), "w") as f:
        f.write(twelve + "SPARSE 0 2 2 2\n")
    with open(os.path.join(d, "hyb_sparse.inp"), "w") as f:
        f.write(twelve + "SPARSE 0 2 2 2\nMETHOD hybrid\n")


def read_model(path):
    with open(path) as f:
        return [float(t) for line in f for t in line.split()[:1] if not line.startswith("!")]


def correlation(a, b):
    pairs = [(x, y) for x, y in zip(a, b) if x > -99.0 and y > -99.0]
    ma = sum(p[0] for p in pairs) / len(pairs)
    mb = sum(p[1] for p in pairs) / len(pairs)
    sab = sum((p[0] - ma) * (p[1] - mb) for p in pairs)
    saa = sum((p[0] - ma) ** 2 for p in pairs)
    sbb = sum((p[1] - mb) ** 2 for p in pairs)
    return sab / math.sqrt(saa * sbb)


def table(out_path):
    """Rows of vxrecov.out: (iter, misfit, passes, sparse?); the target."""
    rows, target, sparse = [], None, False
    with open(out_path) as f:
        for line in f:
            if "target data misfit" in line:
                target = float(line.split()[1])
            if line.startswith("! sparse stage"):
                sparse = True
            t = line.split()
            if len(t) >= 11 and t[0].isdigit():
                rows.append((int(t[0]), float(t[2]), int(t[9]), sparse))
    return rows, target


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def one_run(d, inp, threads):
    c0 = cpu_children()
    t0 = time.perf_counter()
    run([os.path.join(BIN, "vxrecov"), inp, str(threads)], d)
    dt = time.perf_counter() - t0
    CPU.append(cpu_children() - c0)
    rows, target = table(os.path.join(d, "vxrecov.out"))
    last = rows[-1][0]
    den = os.path.join(d, "vxrecov_%03d.den" % last)
    return dt, rows, target, read_model(den)


def bench_case(d, label, runs, threads, sparse):
    truth = read_model(os.path.join(d, "true_model.den"))
    pairs = [("sched.inp", "hyb.inp")]
    if sparse:
        pairs.append(("sched_sparse.inp", "hyb_sparse.inp"))
    for a, b in pairs:
        times = {a: [], b: []}
        cpus = {a: [], b: []}
        res = {}
        for _ in range(runs):  # alternately
            for inp in (a, b):
                dt, rows, target, model = one_run(d, inp, threads)
                times[inp].append(dt)
                cpus[inp].append(CPU.pop())
                res[inp] = (rows, target, model)
        for inp in (a, b):
            rows, target, model = res[inp]
            smooth = sum(r[2] for r in rows if not r[3])
            sp = sum(r[2] for r in rows if r[3])
            print("%-6s %-12s passes %4d%s  wall %6.2f s  cpu %6.2f s  misfit/target %.4f  corr %.4f  rows %d" % (
                label, inp[:-4], smooth + sp, (" (smooth %d, sparse %d)" % (smooth, sp)) if sp else "",
                statistics.median(times[inp]), statistics.median(cpus[inp]), rows[-1][1] / target,
                correlation(truth, model), len(rows)),
                flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", default="all")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--sparse", action="store_true")
    ap.add_argument("--big", action="store_true")
    ap.add_argument("--workdir")
    a = ap.parse_args()
    wd = a.workdir or tempfile.mkdtemp(prefix="vx_hybrid.")
    os.makedirs(wd, exist_ok=True)
    names = ["survey", "A", "B"] if a.set == "all" else [a.set]
    if a.big:
        names.append("big")
    for s in names:
        if s == "survey":
            d = os.path.join(wd, "survey")
            if not os.path.exists(os.path.join(d, "vxrecov.mtx")):
                shutil.rmtree(d, ignore_errors=True)
                shutil.copytree(os.path.join(ROOT, "examples", "survey"), d)
                run([os.path.join(BIN, "vxmatrx"), "vxmatrx.inp", str(a.threads)], d)
                with open(os.path.join(d, "vxrecov.inp")) as f:
                    write_control(d, f.read())
            bench_case(d, "survey", a.runs, a.threads, a.sparse)
            continue
        for case in SETS[s]:
            d = os.path.join(wd, case[0])
            if not os.path.exists(os.path.join(d, "vxrecov.mtx")):
                os.makedirs(d, exist_ok=True)
                make_case(d, case)
                run([os.path.join(BIN, "vxmatrx"), "vxmatrx.inp", str(a.threads)], d)
            bench_case(d, case[0], a.runs, a.threads, a.sparse)
    print("work directory:", wd)


if __name__ == "__main__":
    main()
