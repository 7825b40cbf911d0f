#!/usr/bin/env python3
"""The bundled survey (examples/survey) end to end from Python.

Sensitivity matrix, inversion to the target misfit, and figures of the
observed data, the predicted data, the normalised residuals, a plan view and
a section of the recovered model next to the true one.

    PYTHONPATH=build/python python3 examples/python/survey_example.py --out survey-py

Writes data.png, predicted.png, residual.png, plan.png, section.png and
summary.txt into the output folder.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vorlex  # noqa: E402

HERE = Path(__file__).resolve().parent
SURVEY = HERE.parent / "survey"


def data_map(path, loc, values, title, label, cmap="viridis", symmetric=False):
    surface = np.arange(loc.shape[0]) < 400  # the 5 borehole data close the file
    fig, ax = plt.subplots(figsize=(6, 5))
    kw = {}
    if symmetric:
        v = np.abs(values[surface]).max()
        kw = dict(vmin=-v, vmax=v)
    sc = ax.scatter(loc[surface, 0], loc[surface, 1], c=values[surface], s=28, cmap=cmap, **kw)
    fig.colorbar(sc, ax=ax, label=label)
    ax.set(title=title, xlabel="easting (m)", ylabel="northing (m)", aspect="equal")
    fig.savefig(path, dpi=90, bbox_inches="tight")
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="survey-python", help="output folder")
    ap.add_argument("--threads", type=int, default=None, help="threads (default: one per processor)")
    args = ap.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    mesh = vorlex.read_mesh(SURVEY / "mesh.txt")
    loc, gz, sd = vorlex.read_observations(SURVEY / "obs.grv")
    true_model = vorlex.read_model(SURVEY / "true_model.den", mesh)
    print(mesh, "with", loc.shape[0], "data")

    t0 = time.monotonic()
    sens = vorlex.Sensitivity.compute(mesh, loc, topography=SURVEY / "topo.dat", weights=SURVEY / "weights.txt",
                                      wavelet="daub2", accuracy=0.02, threads=args.threads)
    print(sens, "achieved relative error %.4f" % sens.achieved_error)

    def progress(info):
        print("  iteration %2d  beta %10.4e  misfit %10.4e  CG %4d" % (
            info["iteration"], info["beta"], info["misfit"], info["cg_iterations"]))

    result = vorlex.invert((loc, gz, sd), sens, chifact=1.0, lower=-1.0, upper=1.0, callback=progress,
                           threads=args.threads)
    elapsed = time.monotonic() - t0
    print(result, "in %.1f s" % elapsed)

    model = result.model  # NaN above the ground
    residual = (gz - result.predicted) / sd
    data_map(out / "data.png", loc, gz, "Observed gz", "gz (mGal)")
    data_map(out / "predicted.png", loc, result.predicted, "Predicted gz", "gz (mGal)")
    data_map(out / "residual.png", loc, residual, "Normalised residual (obs - pred) / sd", "residual",
             cmap="RdBu_r", symmetric=True)

    # Plan view at the layer with the largest recovered density, and an
    # east-west section through its column.
    vol = model.reshape(mesh.array_shape)  # [j, i, k]
    tru = np.where(np.isnan(model), np.nan, true_model).reshape(mesh.array_shape)
    j, i, k = np.unravel_index(np.nanargmax(vol), vol.shape)
    xn, yn = mesh.xn, mesh.yn
    elev = mesh.ztop - mesh.zn
    vmax = max(np.nanmax(np.abs(vol)), np.nanmax(np.abs(tru)))
    kw = dict(cmap="RdBu_r", vmin=-vmax, vmax=vmax)

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.8), constrained_layout=True)
    for ax, v, name in zip(axes, (vol, tru), ("recovered", "true")):
        pc = ax.pcolormesh(xn, yn, v[:, :, k], **kw)
        ax.set(title="%s, depth %.0f-%.0f m" % (name, mesh.zn[k], mesh.zn[k + 1]), xlabel="easting (m)",
               ylabel="northing (m)", aspect="equal")
    fig.colorbar(pc, ax=axes, label="density contrast (g/cm3)")
    fig.savefig(out / "plan.png", dpi=90)
    plt.close(fig)

    fig, axes = plt.subplots(2, 1, figsize=(8, 7), constrained_layout=True)
    for ax, v, name in zip(axes, (vol, tru), ("recovered", "true")):
        pc = ax.pcolormesh(xn, elev, v[j, :, :].T, **kw)
        ax.set(title="%s, section at northing %.0f m" % (name, 0.5 * (yn[j] + yn[j + 1])), xlabel="easting (m)",
               ylabel="elevation (m)")
    fig.colorbar(pc, ax=axes, label="density contrast (g/cm3)")
    fig.savefig(out / "section.png", dpi=90)
    plt.close(fig)

    t = result.table
    with open(out / "summary.txt", "w") as f:
        f.write("data %d, cells %d, compression ratio %.2f, achieved error %.4f\n" % (
            loc.shape[0], mesh.n_cells, sens.compression_ratio, sens.achieved_error))
        f.write("iterations %d, final misfit %.4e (target %.4e), %s\n" % (
            result.iterations, t["misfit"][-1], result.target, result.message))
        f.write("rms normalised residual %.3f\n" % np.sqrt(np.mean(residual ** 2)))
    print("figures and summary in", os.fspath(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
