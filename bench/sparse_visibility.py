#!/usr/bin/python3
"""What the data of each benchmark case can see of each of its bodies.

  bench/sparse_visibility.py CASES_DIR [--build DIR] [case ...]

CASES_DIR is a folder kept by `bench/sparse_bench.py --keep CASES_DIR` (the
cases are read from it, nothing is made again).  For every case and body it
computes the body's own data with vxfield (the body alone, at its true
density, on the case's stations) and prints:

  gz/sd   the largest |gz| of the body against the standard deviation of
          that datum (the noise a datum carries)
  chi2    sum over the data of (gz / sd)^2, over the number of data: what the
          body adds to the misfit of a model that leaves it out, in units of
          the target (chifact 1); a body well below 1 can be left out of a
          model that still fits the data within their noise

and for the case: the misfit over the target, through vxfield, of the zero
model, of the true model (its misfit is that of the noise alone) and of the
last model of the run in CASES_DIR/<case>/run0 (the sparse model, when the run
had a sparse stage).  When the true model fits no better than the recovered
one, the data do not ask for the true bodies.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparse_cases  # noqa: E402
from sparse_eval import read_data, read_mesh  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def field(vxfield, case_dir, model_path, tmp):
    """gz (mGal) of a model file on the case's stations, by vxfield."""
    for f in ("mesh.txt", "obs.loc"):
        shutil.copy(os.path.join(case_dir, f), tmp)
    r = subprocess.run([vxfield, "mesh.txt", "obs.loc", os.path.abspath(model_path)], cwd=tmp,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise SystemExit("vxfield failed in %s:\n%s" % (case_dir, r.stdout[-2000:]))
    return read_data(os.path.join(tmp, "vxfield.grv"))[:, 3]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cases_dir")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()
    vxfield = os.path.join(a.build, "bin", "vxfield")
    cases = {c.name: c for c in sparse_cases.design_cases() + sparse_cases.test_cases()}
    names = a.names or sorted(n for n in os.listdir(a.cases_dir) if n in cases)
    for name in names:
        c = cases[name]
        d = os.path.join(a.cases_dir, name)
        obs = read_data(os.path.join(d, "obs.grv"))
        gz_obs, sd = obs[:, 3], obs[:, 4]
        n = len(gz_obs)
        nx, ny, nz, _, _, _ = read_mesh(os.path.join(d, "mesh.txt"))
        with tempfile.TemporaryDirectory() as tmp:
            exact = field(vxfield, d, os.path.join(d, "true_model.den"), tmp)
            runs = sorted(glob.glob(os.path.join(d, "run0", "vxrecov_*.den")))
            last = field(vxfield, d, runs[-1], tmp) if runs else None
            print("case %s (%d data)" % (name, n))
            print("  misfit / target through vxfield: zero model %.3f, true model %.3f%s" % (
                np.sum((gz_obs / sd) ** 2) / n, np.sum(((gz_obs - exact) / sd) ** 2) / n,
                ", last model %.3f (%s)" % (np.sum(((gz_obs - last) / sd) ** 2) / n, os.path.basename(runs[-1]))
                if last is not None else ""))
            for rho, cells in c.bodies:
                model = np.zeros((ny, nx, nz))
                for (i, j, k) in cells:
                    model[j + c.pad, i + c.pad, k] = rho
                path = os.path.join(tmp, "body.den")
                with open(path, "w") as f:
                    f.write("".join("%.5f\n" % v for v in model.ravel()))
                gz = field(vxfield, d, path, tmp)
                ks = sorted({k for (_, _, k) in cells})
                print("  body %+.2f g/cm3, %d cells, layers %d-%d: largest |gz| %.4f mGal = %.1f sd, chi2 %.3f" % (
                    rho, len(cells), ks[0], ks[-1], np.max(np.abs(gz)), np.max(np.abs(gz) / sd),
                    np.sum((gz / sd) ** 2) / n))


if __name__ == "__main__":
    main()
