#!/usr/bin/env python3
"""The survey-import example from Python: the same steps as run.sh through the
vorlex module (the same library code as vximport, vxmesh, vxweight, vxmatrx
and vxrecov), in a scratch folder.

    PYTHONPATH=build/python /usr/bin/python3 examples/field/survey_import/run.py [--out folder]
"""

import argparse
import os
import sys
import tempfile

import numpy as np

import vorlex

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import make_data  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="folder for the files (default: a new temporary folder)")
    args = ap.parse_args()
    out = os.path.abspath(args.out or tempfile.mkdtemp(prefix="vx-survey-import-py."))
    if out == here:
        sys.exit("ERROR: run the example in another folder than its source")
    make_data.main(out)
    os.chdir(out)

    # Stations projected to UTM 33N with PROJ, sd = 0.02 mGal + 2 %, the meter 0.5 m up.
    obs = vorlex.import_stations("stations.csv", path="obs.grv", crs="utm=33N", floor=0.02, rel=0.02, lift=0.5)
    print(" %d stations, gz from %.3f to %.3f mGal" % (len(obs.values), obs.values.min(), obs.values.max()))
    # The mesh from the stations and the terrain, then the terrain at its top.
    mesh, info = vorlex.design_mesh(obs, topography="dem.tif", crs="utm=33N", accuracy=0.02, path="mesh.txt")
    print(" " + info["summary"])
    print(info["estimate"], end="")
    topo = vorlex.import_terrain("dem.tif", mesh, crs="utm=33N", path="topo.dat")
    # Distance weighting, the compressed matrix, the inversion (mode 1).
    w = vorlex.distance_weighting(mesh, obs.locations, topography=topo)
    S = vorlex.Sensitivity.compute(mesh, obs.locations, topography=topo, weights=w, wavelet="daub2", accuracy=0.02,
                                   threads=2)
    print(" matrix: %d data x %d cells, compression ratio %.1f (estimated %.0f)"
          % (S.shape[0], S.shape[1], S.compression_ratio, info["compression_ratio"]))
    r = vorlex.invert(obs, S, chifact=1.0, lower=-1.0, upper=1.0, threads=2)
    print(" %d iterations, misfit %.1f for %d data: %s" % (r.iterations, r.table["misfit"][-1], len(obs.values),
                                                        r.message))
    vorlex.write_model("model.den", r.model, air=-100)
    print(" density from %.3f to %.3f g/cm3 written to %s" % (np.nanmin(r.model), np.nanmax(r.model),
                                                             os.path.join(out, "model.den")))


if __name__ == "__main__":
    main()
