#!/usr/bin/python3
"""Smooth against sparse (p = 0) inversion on synthetic surveys.

For each case the script runs vxrecov twice on the same matrix file, once
with the twelve-line control file (smooth run) and once with the line
"SPARSE 0 0 0 0" added, and reports for both models:

  peak      the largest recovered density of each sign against the true
            density of the block of that sign (ratio)
  volume    the volume of the cells beyond half that peak against the
            volume of the true block of that sign (ratio)
  misfit    the final data misfit of vxrecov.out (through the matrix) and
            of the model's data computed by vxfield (exact forward), both
            against the target (chifact 1: the number of data)
  trend     the positive peak ratio after each sparse step
  time      wall-clock and CPU seconds of each run, the total conjugate-
            gradient passes (the work, independent of the machine's load),
            and the sparse/smooth ratios

Cases:
  survey   the bundled example (examples/survey): two blocks, +0.25 and
           -0.15 g/cm3, 405 data, topography, distance weighting
  dipping  a slab of +0.3 g/cm3 dipping at 45 degrees towards +x, 100 m
           wide across (71 m thick), its cell centres 75 m to 275 m below
           the top row of cells, 300 m along strike, on
           the mesh and stations of the bundled survey ("vxsurvey make":
           50 m core cells, 405 data); data by vxfield, noise by vxsurvey
           noise, weights by vxweight, matrix by vxmatrx; bounds -1 and 1
           g/cm3 as vxsurvey writes them.  (On the 60 m mesh and 103 data of
           "vxsurvey make small" the data do not hold the slab's depth
           extent and the p = 0 model shrinks onto a few cells at the bound.)

Usage: bench/sparse_accuracy.py [build-dir] [threads] [case ...]
(default build dir: build, threads 2, both cases).  The machine may be
shared: the time ratio is measured within one run of this script.
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sparse_eval import expand, read_data, read_mesh, read_model, tokens  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def volumes(mesh):
    nx, ny, nz, dx, dy, dz = mesh
    # cell order: j outermost, then i, k fastest
    return np.einsum("j,i,k->jik", dy, dx, dz).ravel()


def run(cmd, cwd):
    """Runs a program; returns its wall-clock and CPU (user + system) seconds."""
    u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    dt = time.monotonic() - t0
    u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        sys.exit("failed: %s in %s\n%s" % (" ".join(cmd), cwd, r.stdout[-2000:]))
    return dt, (u1.ru_utime - u0.ru_utime) + (u1.ru_stime - u0.ru_stime)


def last_row(outfile):
    rows = [l for l in open(outfile) if l.strip() and not l.startswith("!")]
    return rows[-1].split()


def measure(binary, work, case, mesh, true_model, threads, sparse):
    d = os.path.join(work, "sparse" if sparse else "smooth")
    os.makedirs(d, exist_ok=True)
    for f in ("obs.grv", "vxrecov.mtx"):
        shutil.copy(os.path.join(work, f), d)
    ctl = open(os.path.join(work, "vxrecov.inp")).read()
    if sparse:
        ctl += "SPARSE 0 0 0 0\n"
    open(os.path.join(d, "vxrecov.inp"), "w").write(ctl)
    t, cpu = run([binary("vxrecov"), "vxrecov.inp", str(threads)], d)
    rows = [l.split() for l in open(os.path.join(d, "vxrecov.out")) if l.strip() and not l.startswith("!")]
    cg = sum(int(r[9]) for r in rows)
    # passes of sparse steps repeated for the target misfit: builds that write
    # no "sparse control:" line name them only in the log; later builds count
    # them in the step's row already
    log = open(os.path.join(d, "vxrecov.log")).read()
    if "sparse control:" not in log:
        for hit in re.finditer(r"step repeated for the target misfit; (\d+) CG passes", log):
            cg += int(hit.group(1))
    row = rows[-1]
    it = int(row[0])
    phid = float(row[2])
    den = os.path.join(d, "vxrecov_%03d.den" % it)
    m = read_model(den)
    vol = volumes(mesh)
    obs = read_data(os.path.join(work, "obs.grv"))
    target = float(len(obs))
    # exact forward of the final model
    args = [binary("vxfield"), os.path.join(work, "mesh.txt"), os.path.join(work, "obs.loc"), den]
    if os.path.exists(os.path.join(work, "topo.dat")):
        args.append(os.path.join(work, "topo.dat"))
    run(args, d)
    pred = read_data(os.path.join(d, "vxfield.grv"))
    phid_exact = float(np.sum(((pred[:, 3] - obs[:, 3]) / obs[:, 4]) ** 2))
    res = {"time": t, "cpu": cpu, "cg": cg, "iterations": it, "phid": phid, "phid_exact": phid_exact, "target": target}
    ground = true_model > -99.0
    # peak ratio of the positive block after each sparse step: shows whether
    # the stage has settled or is still concentrating the body
    if sparse and np.any(ground & (true_model > 0.0)):
        rho = np.max(true_model[ground])
        steps = [int(l.split()[0]) for l in open(os.path.join(d, "vxrecov.out"))
                 if not l.startswith("!") and "IRLS" in l]
        res["trend"] = [np.max(np.where(ground, read_model(os.path.join(d, "vxrecov_%03d.den" % s)), -np.inf)) / rho
                        for s in steps]
    for sign, name in ((1.0, "positive"), (-1.0, "negative")):
        true_cells = ground & (sign * true_model > 0.0)
        if not np.any(true_cells):
            continue
        rho = sign * np.max(sign * true_model[true_cells])
        rec = np.where(ground, sign * m, -np.inf)
        peak = np.max(rec)
        anomaly = rec > 0.5 * peak
        res[name] = {"peak": sign * peak / rho, "volume": np.sum(vol[anomaly]) / np.sum(vol[true_cells])}
    return res


def make_survey(binary, work):
    for f in ("mesh.txt", "obs.grv", "obs.loc", "topo.dat", "true_model.den", "vxmatrx.inp", "vxrecov.inp",
              "weights.txt"):
        shutil.copy(os.path.join(ROOT, "examples", "survey", f), work)
    run([binary("vxmatrx"), "vxmatrx.inp"], work)


def make_dipping(binary, work):
    run([binary("vxsurvey"), "make"], work)
    mesh = read_mesh(os.path.join(work, "mesh.txt"))
    nx, ny, nz, dx, dy, dz = mesh
    v = expand(tokens(os.path.join(work, "mesh.txt")))
    x0, y0 = v[3], v[4]
    xc = x0 + np.cumsum(dx) - dx / 2
    yc = y0 + np.cumsum(dy) - dy / 2
    zc = np.cumsum(dz) - dz / 2  # depth below the top of the mesh
    old = read_model(os.path.join(work, "true_model.den"))
    # The slab: 45-degree dip towards +x, 2 cells thick, from 1.5 to 5.5 core cells deep,
    # in the middle third of the mesh along y.
    core = float(np.min(dx))
    xm, ym = 0.5 * (xc[0] + xc[-1]), 0.5 * (yc[0] + yc[-1])
    model = np.zeros(nx * ny * nz)
    c = 0
    for j in range(ny):
        for i in range(nx):
            for k in range(nz):
                if old[c] <= -99.0:
                    model[c] = -100.0
                else:
                    depth = zc[k] - zc[0]
                    inside = (1.5 * core <= depth <= 5.5 * core and abs(yc[j] - ym) <= 3.0 * core
                              and abs((xc[i] - xm) - (depth - 3.5 * core)) <= 1.0 * core)
                    model[c] = 0.3 if inside else 0.0
                c += 1
    with open(os.path.join(work, "true_model.den"), "w") as f:
        f.write("".join("%.5f\n" % x for x in model))
    run([binary("vxfield"), "mesh.txt", "obs.loc", "true_model.den", "topo.dat"], work)
    run([binary("vxsurvey"), "noise", "vxfield.grv", "obs.grv"], work)
    run([binary("vxweight"), "mesh.txt", "obs.loc", "topo.dat", "distance", "out=weights.txt"], work)
    run([binary("vxmatrx"), "vxmatrx.inp"], work)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    cases = sys.argv[3:] or ["survey", "dipping"]
    binary = lambda name: os.path.join(os.path.abspath(build), "bin", name)
    makers = {"survey": make_survey, "dipping": make_dipping}
    with tempfile.TemporaryDirectory() as tmp:
        for case in cases:
            work = os.path.join(tmp, case)
            os.makedirs(work)
            makers[case](binary, work)
            mesh = read_mesh(os.path.join(work, "mesh.txt"))
            true_model = read_model(os.path.join(work, "true_model.den"))
            smooth = measure(binary, work, case, mesh, true_model, threads, False)
            sparse = measure(binary, work, case, mesh, true_model, threads, True)
            print("case %s (target misfit %.0f)" % (case, smooth["target"]))
            for name, r in (("smooth", smooth), ("sparse", sparse)):
                line = "  %-6s  it %3d  CG %5d  time %6.1f s  cpu %6.1f s  misfit/target %.3f (matrix) %.3f (vxfield)" % (
                    name, r["iterations"], r["cg"], r["time"], r["cpu"], r["phid"] / r["target"],
                    r["phid_exact"] / r["target"])
                for sign in ("positive", "negative"):
                    if sign in r:
                        line += "  %s: peak %.2f volume %.2f" % (sign, r[sign]["peak"], r[sign]["volume"])
                print(line)
                if "trend" in r:
                    print("          positive peak after each sparse step: " + " ".join("%.2f" % x for x in r["trend"]))
            print("  sparse/smooth: time %.2f  cpu %.2f  CG passes %.2f" % (
                sparse["time"] / smooth["time"], sparse["cpu"] / smooth["cpu"], sparse["cg"] / smooth["cg"]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
