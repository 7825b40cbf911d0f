#!/usr/bin/python3
"""Figures of a recovered model against the true one (bench/sparse_bench.py).

Per body (a connected set of cells of one density): each cell of the mesh is
given to the nearest body (distance between cell centres); within its cells
  peak     the largest value of the body's sign over the true density
  inside   the share (by volume) of its half-peak region (cells of its
           sign at or above half the peak) that lies inside the body
  pinned   whether a cell of its region sits on the bound of its sign
Over the model:
  off      the volume of the cells whose |value| is at least half the
           smallest true |density| and that lie more than one cell (26
           neighbours) from every body, over the true volume of the bodies
"""
import numpy as np


def tokens(path):
    out = []
    with open(path) as f:
        for line in f:
            out += line.split("!")[0].replace(",", " ").split()
    return out


def expand(toks):
    """Free-format values, "n*v" standing for n copies of v."""
    vals = []
    for t in toks:
        if "*" in t:
            n, v = t.split("*")
            vals += [float(v)] * int(n)
        else:
            vals.append(float(t))
    return vals


def read_model(path):
    return np.array(expand(tokens(path)))


def read_mesh(path):
    v = expand(tokens(path))
    nx, ny, nz = int(v[0]), int(v[1]), int(v[2])
    dx = np.array(v[6:6 + nx])
    dy = np.array(v[6 + nx:6 + nx + ny])
    dz = np.array(v[6 + nx + ny:6 + nx + ny + nz])
    return nx, ny, nz, dx, dy, dz


def read_data(path):
    lines = [l.split("!")[0].split() for l in open(path)]
    lines = [l for l in lines if l]
    n = int(float(lines[0][0]))
    return np.array([list(map(float, l)) for l in lines[1:1 + n]])


def evaluate(mesh_path, true_path, model_path, lower=-1.0, upper=1.0):
    nx, ny, nz, dx, dy, dz = read_mesh(mesh_path)
    shape = (ny, nx, nz)  # j outermost, then i, k fastest
    true = read_model(true_path).reshape(shape)
    m = read_model(model_path).reshape(shape)
    vol = np.einsum("j,i,k->jik", dy, dx, dz)
    xc = np.cumsum(dx) - dx / 2
    yc = np.cumsum(dy) - dy / 2
    zc = np.cumsum(dz) - dz / 2
    Y, X, Z = np.meshgrid(yc, xc, zc, indexing="ij")
    # bodies: connected cells (6 neighbours) of one density
    label = np.zeros(shape, dtype=int)
    bodies = []
    for idx in zip(*np.nonzero(true)):
        if label[idx]:
            continue
        rho = true[idx]
        n = len(bodies) + 1
        stack = [idx]
        label[idx] = n
        cells = []
        while stack:
            c = stack.pop()
            cells.append(c)
            for d in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)):
                q = (c[0] + d[0], c[1] + d[1], c[2] + d[2])
                if all(0 <= q[a] < shape[a] for a in range(3)) and not label[q] and true[q] == rho:
                    label[q] = n
                    stack.append(q)
        bodies.append((rho, cells))
    # nearest body of every cell
    dist = np.full(shape, np.inf)
    owner = np.zeros(shape, dtype=int)
    for b, (rho, cells) in enumerate(bodies):
        pts = np.array([(Y[c], X[c], Z[c]) for c in cells])
        d = np.full(shape, np.inf)
        for p in pts:
            d = np.minimum(d, (Y - p[0]) ** 2 + (X - p[1]) ** 2 + (Z - p[2]) ** 2)
        closer = d < dist
        owner[closer] = b
        dist[closer] = d[closer]
    true_volume = np.sum(vol[true != 0])
    results = []
    for b, (rho, cells) in enumerate(bodies):
        s = np.sign(rho)
        mine = owner == b
        inside = label == b + 1
        peak = np.max(np.where(mine, s * m, -np.inf))
        region = mine & (s * m >= 0.5 * peak) if peak > 0 else np.zeros(shape, bool)
        share = np.sum(vol[region & inside]) / np.sum(vol[region]) if np.any(region) else 0.0
        bound = upper if s > 0 else -lower
        pinned = bool(np.any(mine & (s * m >= bound * (1 - 1e-4))))
        results.append({"rho": rho, "cells": len(cells), "volume": float(np.sum(vol[inside])),
                        "peak": peak / abs(rho), "inside": share, "pinned": pinned})
    # off-body anomaly
    near = np.zeros(shape, bool)
    nz_ = true != 0
    for dj in (-1, 0, 1):
        for di in (-1, 0, 1):
            for dk in (-1, 0, 1):
                near |= np.roll(np.roll(np.roll(nz_, dj, 0), di, 1), dk, 2) & _valid_shift(shape, dj, di, dk)
    cut = 0.5 * np.min(np.abs(true[nz_]))
    off = np.sum(vol[(np.abs(m) >= cut) & ~near]) / true_volume
    return results, off


def _valid_shift(shape, dj, di, dk):
    """Mask that drops the cells np.roll wrapped around an edge."""
    v = np.ones(shape, bool)
    for axis, d in ((0, dj), (1, di), (2, dk)):
        if d == 1:
            idx = [slice(None)] * 3
            idx[axis] = 0
            v[tuple(idx)] = False
        elif d == -1:
            idx = [slice(None)] * 3
            idx[axis] = -1
            v[tuple(idx)] = False
    return v


def chi2(pred_path, obs_path):
    pred = read_data(pred_path)
    obs = read_data(obs_path)
    return float(np.sum(((pred[:, 3] - obs[:, 3]) / obs[:, 4]) ** 2)), len(obs)
