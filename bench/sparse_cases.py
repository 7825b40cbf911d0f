#!/usr/bin/python3
"""Synthetic cases for the sparse-stage benchmark (bench/sparse_bench.py).

Every case is made with the suite's own programs from a mesh, a station list
and a true model that this script writes with numpy:

  true_model.den  -> vxfield (exact data) -> vxsurvey noise (2 % + 0.01 mGal,
  a seed per case) -> obs.grv; vxweight ... depth -> weights.txt; vxmatrx
  (daub2, default accuracy "null" = 1 0.05) -> vxrecov.mtx; vxrecov.inp with
  the defaults a user gets: mode 1, chifact 1, bounds of 1.5 times the
  largest true |density| either way (as a user with a density table gives), line 10
  "null", SMOOTH_MOD, no 3-D weighting, and "SPARSE 0 0 0 0".

Two independently made sets of the same eight families:
  design  used while building and tuning the sparse stage
  test    held back: other geometries, depths, sizes, stations and noise
          seeds; the figures to judge the method on

Families: blocks at several depths, a dipping slab, a thin sheet, bodies of
opposite sign side by side, a small deep body beside a larger one, a case
with borehole data, a deep block under a thin sheet of the other sign, and
two blocks of opposite sign side by side between 150 and 300 m.  Bodies are lists of cells (i, j, k) with a density.
Flat ground at the mesh top (no topography file).
"""
import os
import subprocess

import numpy as np


class Case:
    def __init__(self, name, family, core, ncore, nz, pad, height, spacing, bodies, seed, boreholes=()):
        self.name = name
        self.family = family
        self.core = core          # core cell width (m), also the layer thickness
        self.ncore = ncore        # core cells along x and y
        self.nz = nz              # layers
        self.pad = pad            # padding cells on each side (widths grow by 1.5)
        self.height = height      # station height above the ground (m)
        self.spacing = spacing    # station spacing in core cells
        self.bodies = bodies      # [(density, [(i, j, k) in core coordinates])]
        self.seed = seed
        self.boreholes = boreholes  # [(i, j, depths in cells)]: data at cell-centre depths in a column


def box(i0, i1, j0, j1, k0, k1):
    return [(i, j, k) for i in range(i0, i1 + 1) for j in range(j0, j1 + 1) for k in range(k0, k1 + 1)]


def slab(i_top, j0, j1, k0, k1, thick):
    """Dipping 45 degrees towards +x: the layer k spans thick cells from i_top + (k - k0)."""
    cells = []
    for k in range(k0, k1 + 1):
        s = i_top + (k - k0)
        cells += [(i, j, k) for i in range(s, s + thick) for j in range(j0, j1 + 1)]
    return cells


def design_cases():
    return [
        Case("D1-blocks", "blocks at several depths", 25.0, 20, 12, 2, 1.0, 1,
             [(0.3, box(4, 7, 8, 11, 2, 4)), (0.3, box(12, 15, 8, 11, 5, 7))], 11),
        Case("D2-slab", "dipping slab", 25.0, 20, 12, 2, 10.0, 1,
             [(0.3, slab(5, 6, 13, 1, 8, 2))], 12),
        Case("D3-sheet", "thin sheet", 25.0, 20, 12, 2, 1.0, 1,
             [(-0.25, box(9, 9, 5, 14, 2, 6))], 13),
        Case("D4-opposite", "opposite signs side by side", 25.0, 20, 12, 2, 1.0, 1,
             [(0.3, box(5, 8, 7, 11, 2, 4)), (-0.3, box(11, 14, 7, 11, 2, 4))], 14),
        Case("D5-deep", "small deep body beside a larger one", 25.0, 20, 12, 2, 1.0, 1,
             [(-0.3, box(3, 8, 5, 10, 1, 3)), (0.5, box(13, 14, 12, 13, 7, 8))], 15),
        Case("D6-borehole", "borehole data", 25.0, 20, 12, 2, 1.0, 1,
             [(0.4, box(7, 10, 8, 11, 4, 6))], 16, boreholes=[(11, 9, range(1, 11))]),
        Case("D7-under", "deep block under a thin sheet", 25.0, 20, 12, 2, 1.0, 1,
             [(0.4, box(7, 13, 7, 12, 7, 8)), (-0.25, box(4, 15, 9, 10, 1, 1))], 17),
        Case("D8-pair", "opposite signs side by side, 150-300 m", 25.0, 20, 14, 2, 1.0, 1,
             [(0.3, box(3, 8, 7, 12, 6, 11)), (-0.2, box(11, 16, 7, 12, 6, 11))], 18),
    ]


def test_cases():
    return [
        Case("T1-blocks", "blocks at several depths", 20.0, 24, 14, 3, 5.0, 1,
             [(0.25, box(3, 6, 4, 8, 1, 3)), (0.35, box(14, 18, 13, 17, 6, 8)),
              (0.3, box(7, 9, 16, 18, 3, 5))], 101),
        Case("T2-slab", "dipping slab", 20.0, 24, 14, 3, 2.0, 1,
             [(0.25, slab(6, 4, 18, 2, 10, 3))], 102),
        Case("T3-sheet", "thin sheet", 20.0, 24, 14, 3, 5.0, 1,
             [(0.3, box(6, 17, 11, 12, 4, 4))], 103),
        Case("T4-opposite", "opposite signs side by side", 20.0, 24, 14, 3, 2.0, 1,
             [(-0.2, box(4, 9, 9, 14, 3, 6)), (0.4, box(12, 14, 9, 13, 2, 4))], 104),
        Case("T5-deep", "small deep body beside a larger one", 20.0, 24, 14, 3, 2.0, 1,
             [(0.3, box(14, 20, 4, 10, 1, 4)), (-0.4, box(5, 6, 15, 16, 8, 9))], 105),
        Case("T6-borehole", "borehole data", 20.0, 24, 14, 3, 5.0, 1,
             [(-0.3, box(12, 15, 10, 13, 5, 8))], 106, boreholes=[(10, 11, range(1, 13)), (17, 12, range(2, 13))]),
        Case("T7-under", "deep block under a thin sheet", 20.0, 22, 14, 3, 3.0, 1,
             [(0.35, box(9, 14, 5, 11, 9, 10)), (-0.3, box(3, 18, 14, 15, 2, 2))], 107),
        Case("T8-pair", "opposite signs side by side, 150-300 m", 20.0, 22, 16, 3, 4.0, 1,
             [(-0.25, box(2, 7, 6, 13, 8, 13)), (0.35, box(12, 17, 9, 15, 7, 13))], 108),
    ]


def mesh_of(c):
    pads = [c.core * 1.5 ** (p + 1) for p in range(c.pad)]
    dx = np.array(pads[::-1] + [c.core] * c.ncore + pads)
    dz = np.array([c.core] * c.nz)
    x0 = -float(np.sum(pads))
    return dx, dx.copy(), dz, x0, x0, 0.0


def write_case(c, work, binary, threads, weighting="depth", vxweight=None):
    """Writes the case's files into work and runs the programs that make its data and matrix.

    weighting: the vxweight kind and its options, blank-separated (depth by
    default; e.g. "depth beta=3" or "sensitivity")."""
    dx, dy, dz, x0, y0, ztop = mesh_of(c)
    nx, ny, nz = len(dx), len(dy), len(dz)
    with open(os.path.join(work, "mesh.txt"), "w") as f:
        f.write("%d %d %d\n%.3f %.3f %.3f\n" % (nx, ny, nz, x0, y0, ztop))
        for arr in (dx, dy, dz):
            f.write(" ".join("%.3f" % v for v in arr) + "\n")
    model = np.zeros((ny, nx, nz))  # cell order: j outermost, i, k fastest
    for rho, cells in c.bodies:
        for (i, j, k) in cells:
            model[j + c.pad, i + c.pad, k] = rho
    with open(os.path.join(work, "true_model.den"), "w") as f:
        f.write("".join("%.5f\n" % v for v in model.ravel()))
    # stations over the core, cell centres, then the boreholes
    xs = x0 + np.cumsum(dx) - dx / 2
    pts = []
    for j in range(c.pad, c.pad + c.ncore, c.spacing):
        for i in range(c.pad, c.pad + c.ncore, c.spacing):
            pts.append((xs[i], xs[j], ztop + c.height))
    nsurf = len(pts)
    for (i, j, depths) in c.boreholes:
        for k in depths:
            pts.append((xs[i + c.pad] + 0.25 * c.core, xs[j + c.pad] + 0.25 * c.core, ztop - (k + 0.5) * c.core))
    with open(os.path.join(work, "obs.loc"), "w") as f:
        f.write("! %d surface data %.1f m above the ground, then %d borehole data\n%d\n" % (
            nsurf, c.height, len(pts) - nsurf, len(pts)))
        f.write("".join("%12.3f %12.3f %12.3f\n" % p for p in pts))
    run([binary("vxfield"), "mesh.txt", "obs.loc", "true_model.den"], work)
    run([binary("vxsurvey"), "noise", "vxfield.grv", "obs.grv", "seed=%d" % c.seed], work)
    run([vxweight or binary("vxweight"), "mesh.txt", "obs.loc", "null"] + weighting.split() + ["out=weights.txt"], work)
    with open(os.path.join(work, "vxmatrx.inp"), "w") as f:
        f.write("mesh.txt\nobs.grv\nnull\nweights.txt\ndaub2\nnull\n0\n")
    run([binary("vxmatrx"), "vxmatrx.inp", str(threads)], work)
    b = bound_of(c)
    with open(os.path.join(work, "vxrecov.inp"), "w") as f:
        f.write("1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.0\nVALUE 0.0\nnull\nVALUE %.4f\nVALUE %.4f\nnull\n"
                "SMOOTH_MOD\nnull\nSPARSE 0 0 0 0\n" % (-b, b))


def bound_of(c):
    """The bounds a user with a density table gives: 1.5 times the largest true |density|."""
    return 1.5 * max(abs(rho) for rho, _ in c.bodies)


def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise SystemExit("failed: %s in %s\n%s" % (" ".join(cmd), cwd, r.stdout[-3000:]))
    return r.stdout
