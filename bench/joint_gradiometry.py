#!/usr/bin/python3
"""Joint inversion of gravity and gravity gradients on a shallow compact body.

For each survey the script computes the data of the true model with vxfield
(components gz, gzz, gxx, gxy, gxz, gyy, gyz), adds seeded Gaussian noise of
sd = 2 % of |value| + 2 % of the component's peak, and inverts three data sets
through the same programs (vxweight distance alpha=2, vxmatrx daub2 with a
required relative accuracy of 0.02, vxrecov mode 1, chifact 1):

  gz         gz alone
  gz+gzz     gz and gzz (two observation files joined by " + ")
  gz+tensor  gz and the six tensor components

each smooth (the twelve-line control file) and sparse (with "SPARSE 0 0 0 0"
after it: compact norms on every term, as bench/sparse_accuracy.py).  For each final model it reports

  peak     the largest recovered density against the true contrast (ratio)
  inside   the share of the volume of the cells beyond half that peak that
           lies inside the true body
  off      the largest |density| outside the body and its one-cell margin,
           against the true contrast
  misfit   the final data misfit against the target (number of data)

Two surveys: "A" (the one looked at while writing this script) and "B" (made
independently: another mesh, body size, depth and position, noise seed); no
constant of the programs was tuned on either.

Usage: bench/joint_gradiometry.py [build-dir] [threads] [survey ...]
(default build dir: build, threads 2, both surveys).
"""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TENSOR = ["gxx", "gxy", "gxz", "gyy", "gyz", "gzz"]

SURVEYS = {
    # nx ny nz, cell size h (m) and layer thickness dz (m), station lift (m),
    # body: x1 x2 y1 y2 d1 d2 (m), contrast (g/cm3), noise seed.
    "A": dict(n=(20, 20, 10), h=25.0, dz=25.0, lift=2.0, body=(200, 300, 225, 300, 25, 75), rho=0.5, seed=1),
    "B": dict(n=(24, 18, 12), h=20.0, dz=20.0, lift=5.0, body=(260, 320, 140, 220, 40, 100), rho=0.4, seed=2),
}


def run(build, threads, args, cwd):
    exe = os.path.join(build, "bin", args[0])
    r = subprocess.run([exe] + args[1:], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    if r.returncode != 0:
        sys.exit("%s failed in %s:\n%s" % (" ".join(args), cwd, r.stdout[-3000:]))
    return r.stdout


def write_survey(s, wd):
    nx, ny, nz = s["n"]
    h, dz = s["h"], s["dz"]
    ztop = 0.0
    with open(os.path.join(wd, "mesh.txt"), "w") as f:
        f.write("%d %d %d\n0 0 %g\n%d*%g\n%d*%g\n%d*%g\n" % (nx, ny, nz, ztop, nx, h, ny, h, nz, dz))
    # Stations over every cell centre of the inner part of the mesh.
    pts = [((i + 0.5) * h, (j + 0.5) * h, ztop + s["lift"]) for j in range(2, ny - 2) for i in range(2, nx - 2)]
    with open(os.path.join(wd, "obs.loc"), "w") as f:
        f.write("%d\n" % len(pts))
        for p in pts:
            f.write("%g %g %g\n" % p)
    x1, x2, y1, y2, d1, d2 = s["body"]
    inside, margin, vol, rho = [], [], [], []
    for j in range(ny):
        for i in range(nx):
            for k in range(nz):
                xc, yc, dc = (i + 0.5) * h, (j + 0.5) * h, (k + 0.5) * dz
                inb = x1 < xc < x2 and y1 < yc < y2 and d1 < dc < d2
                nearb = x1 - h < xc < x2 + h and y1 - h < yc < y2 + h and d1 - dz < dc < d2 + dz
                inside.append(inb)
                margin.append(nearb)
                vol.append(h * h * dz)
                rho.append(s["rho"] if inb else 0.0)
    with open(os.path.join(wd, "true_model.den"), "w") as f:
        for v in rho:
            f.write("%g\n" % v)
    return dict(inside=inside, margin=margin, vol=vol, ndata=len(pts))


def read_values(path):
    comp, vals = "gz", []
    with open(path) as f:
        lines = [l for l in f if l.strip() and not l.startswith("!")]
    if lines[0].startswith("component"):
        comp = lines[0].split()[1]
        lines = lines[1:]
    for l in lines[1:]:
        vals.append([float(t) for t in l.split()[:4]])
    return comp, vals


def noisy_file(wd, comp, seed):
    c, vals = read_values(os.path.join(wd, "vxfield_%s.grv" % comp))
    peak = max(abs(v[3]) for v in vals)
    rng = random.Random(seed * 100 + TENSOR.index(comp) + 1 if comp in TENSOR else seed * 100)
    name = "obs_%s.grv" % comp
    with open(os.path.join(wd, name), "w") as f:
        if comp != "gz":
            f.write("component %s\n" % comp)
        f.write("%d\n" % len(vals))
        for x, y, z, v in vals:
            sd = 0.02 * abs(v) + 0.02 * peak
            f.write("%.6f %.6f %.6f %.8e %.8e\n" % (x, y, z, v + rng.gauss(0.0, sd), sd))
    return name


def read_model(path):
    with open(path) as f:
        return [float(l.split()[0]) for l in f if l.strip() and not l.startswith("!")]


def figures(model, geo, rho):
    peak = max(model)
    half = [m >= 0.5 * peak for m in model]
    vin = sum(v for v, h, i in zip(geo["vol"], half, geo["inside"]) if h and i)
    vall = sum(v for v, h in zip(geo["vol"], half) if h)
    off = max(abs(m) for m, g in zip(model, geo["margin"]) if not g)
    return peak / rho, vin / vall, off / rho


def last_misfit(wd):
    last = None
    with open(os.path.join(wd, "vxrecov.out")) as f:
        for l in f:
            t = l.split()
            if t and not l.startswith("!") and len(t) >= 3:
                last = (int(t[0]), float(t[2]))
    return last


def invert(build, threads, wd, files, sparse):
    obs = " + ".join(files)
    with open(os.path.join(wd, "vxmatrx.inp"), "w") as f:
        f.write("mesh.txt\n%s\nnull\nweights.txt\ndaub2\n1 0.02\n0\n" % obs)
    run(build, threads, ["vxmatrx", "vxmatrx.inp", str(threads)], wd)
    ctl = ("1\n1.0 0.02\n%s\nvxrecov.mtx\nVALUE 0.0\nVALUE 0.0\nnull\nVALUE -1.0\nVALUE 1.0\nnull\nSMOOTH_MOD\nnull\n"
           % obs)
    if sparse:
        ctl += "SPARSE 0 0 0 0\n"
    with open(os.path.join(wd, "vxrecov.inp"), "w") as f:
        f.write(ctl)
    for name in os.listdir(wd):
        if name.startswith("vxrecov_") and (name.endswith(".den") or name.endswith(".pre")):
            os.remove(os.path.join(wd, name))
    run(build, threads, ["vxrecov", "vxrecov.inp", str(threads), "60"], wd)
    it, phid = last_misfit(wd)
    return read_model(os.path.join(wd, "vxrecov_%03d.den" % it)), phid


def main():
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    names = sys.argv[3:] or sorted(SURVEYS)
    print("%-7s %-10s %-7s %6s %7s %6s %8s %6s" % ("survey", "data", "stage", "peak", "inside", "off", "misfit",
                                                  "ndata"))
    for name in names:
        s = SURVEYS[name]
        wd = tempfile.mkdtemp(prefix="vx_joint_")
        try:
            geo = write_survey(s, wd)
            run(build, threads, ["vxfield", "mesh.txt", "obs.loc", "true_model.den",
                                 "components=gz," + ",".join(TENSOR)], wd)
            files = {c: noisy_file(wd, c, s["seed"]) for c in ["gz"] + TENSOR}
            run(build, threads, ["vxweight", "mesh.txt", "obs.loc", "null", "distance", "alpha=2"], wd)
            sets = [("gz", ["gz"]), ("gz+gzz", ["gz", "gzz"]), ("gz+tensor", ["gz"] + TENSOR)]
            for label, comps in sets:
                for sparse in (False, True):
                    model, phid = invert(build, threads, wd, [files[c] for c in comps], sparse)
                    peak, inside, off = figures(model, geo, s["rho"])
                    nd = geo["ndata"] * len(comps)
                    print("%-7s %-10s %-7s %6.3f %7.3f %6.3f %8.3f %6d" % (
                        name, label, "sparse" if sparse else "smooth", peak, inside, off, phid / nd, nd))
                    sys.stdout.flush()
        finally:
            shutil.rmtree(wd, ignore_errors=True)


if __name__ == "__main__":
    main()
