#!/usr/bin/python3
"""One vertical section of a kept case of bench/sparse_bench.py: true | model x100.

  bench/sparse_section.py CASE_DIR [--j J] [--run run0 --run run1 ...] [--model FILE ...]

CASE_DIR is a case folder of a --keep folder (mesh.txt, true_model.den and one
runN folder per build).  The section is the east-west row of cells (fixed j)
through the centre of the largest body of the true model unless --j is given;
each model is the last vxrecov_NNN.den of its run folder (or a file given
with --model).  Values are printed in hundredths of g/cm3, one line per layer
from the top, the columns of the core cells only ("." for |value| < 0.005);
then, per model, the share of sum |value| above the true bodies' shallowest
top and below their deepest base (a column rising to the surface, an anomaly
spread to the mesh bottom).
"""
import argparse
import glob
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparse_eval  # noqa: E402


def cube(path, nx, ny, nz):
    return sparse_eval.read_model(path).reshape(ny, nx, nz)  # j outermost, then i, k fastest


def last_model(run_dir):
    files = sorted(glob.glob(os.path.join(run_dir, "vxrecov_*.den")))
    return files[-1] if files else None


def largest_body_row(true):
    """j through the centroid of the largest connected set of nonzero cells."""
    from collections import deque
    seen = np.zeros(true.shape, bool)
    best = []
    for start in zip(*np.nonzero(true)):
        if seen[start]:
            continue
        v = true[start]
        comp, q = [], deque([start])
        seen[start] = True
        while q:
            c = q.popleft()
            comp.append(c)
            for d in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)):
                n = tuple(a + b for a, b in zip(c, d))
                if all(0 <= n[i] < true.shape[i] for i in range(3)) and not seen[n] and true[n] == v:
                    seen[n] = True
                    q.append(n)
        if len(comp) > len(best):
            best = comp
    return int(round(np.mean([c[0] for c in best])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case")
    ap.add_argument("--j", type=int)
    ap.add_argument("--run", action="append")
    ap.add_argument("--model", action="append", default=[])
    a = ap.parse_args()
    nx, ny, nz, dx, dy, dz = sparse_eval.read_mesh(os.path.join(a.case, "mesh.txt"))
    true = cube(os.path.join(a.case, "true_model.den"), nx, ny, nz)
    core = np.nonzero(dx == dx.min())[0]
    i0, i1 = int(core[0]), int(core[-1])
    j = a.j if a.j is not None else largest_body_row(true)
    runs = a.run if a.run else sorted(os.path.basename(d) for d in glob.glob(os.path.join(a.case, "run*")))
    models = [(r, last_model(os.path.join(a.case, r))) for r in runs] + [(os.path.basename(m), m) for m in a.model]
    models = [(n, m) for n, m in models if m]
    cubes = [("true", true)] + [(n, cube(m, nx, ny, nz)) for n, m in models]
    width = 3 * (i1 - i0 + 1)

    def cell(v):
        return "  ." if abs(v) < 0.005 else "%3d" % int(round(100 * v))

    print("%s  section j=%d, core columns i=%d..%d, values x100" % (os.path.basename(a.case.rstrip("/")), j, i0, i1))
    print("k  " + " | ".join(n.ljust(width) for n, _ in cubes))
    for k in range(nz):
        parts = []
        for _, c in cubes:
            parts.append("".join(cell(c[j, i, k]) for i in range(i0, i1 + 1)))
        print("%-2d " % k + " | ".join(parts))
    # Where the anomaly sits in depth: the share of sum |value| over the whole
    # mesh (cells, not volumes) in the layers above the shallowest top of the
    # true bodies and below their deepest base.
    ks = np.nonzero(np.abs(true).sum(axis=(0, 1)))[0]
    top, base = int(ks.min()), int(ks.max())
    print("share of sum |value| above layer %d / below layer %d:" % (top, base))
    for n, c in cubes[1:]:
        c = np.where(c == -100.0, 0.0, c)
        s = np.abs(c).sum(axis=(0, 1))
        tot = s.sum()
        print("  %-24s %.2f / %.2f" % (n, s[:top].sum() / tot if tot else 0.0, s[base + 1:].sum() / tot if tot else 0.0))


if __name__ == "__main__":
    main()
