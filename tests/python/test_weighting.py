"""Cell weighting from Python against vxweight, and the sensitivity weighting
from the data locations against the one from a matrix's stored diagonal."""

import numpy as np
import pytest

import vorlex
from conftest import FIELD, run_program


def vxweight(kind, args, cwd):
    run_program("vxweight", [FIELD / "mesh.txt", FIELD / "obs.loc", FIELD / "topo.dat", kind, "out=w.txt"] + args, cwd)
    return np.loadtxt(cwd / "w.txt")


@pytest.mark.parametrize("kind,kwargs,args", [
    ("depth", {}, []),
    ("depth", {"beta": 3.0, "z0": 12.0}, ["beta=3", "z0=12"]),
    ("distance", {}, []),
    ("distance", {"component": "gzz"}, ["component=gzz"]),
    ("distance", {"component": "gx", "alpha": 2.5}, ["component=gx", "alpha=2.5"]),
    ("sensitivity", {}, []),
    ("sensitivity", {"power": 1.0, "floor": 0.02}, ["power=1", "floor=0.02"]),
])
def test_weightings_equal_vxweight(kind, kwargs, args, tmp_path):
    mesh = vorlex.read_mesh(FIELD / "mesh.txt")
    loc = vorlex.read_locations(FIELD / "obs.loc")
    function = getattr(vorlex, kind + "_weighting")
    w = function(mesh, loc, topography=FIELD / "topo.dat", **kwargs)
    assert w.shape == (mesh.n_cells,)
    # vxweight writes 7 significant digits.
    np.testing.assert_allclose(w, vxweight(kind, args, tmp_path), rtol=6e-7)


def test_sensitivity_weighting_from_a_matrix_equals_the_computed_one():
    mesh = vorlex.read_mesh(FIELD / "mesh.txt")
    loc = vorlex.read_locations(FIELD / "obs.loc")
    direct = vorlex.sensitivity_weighting(mesh, loc, topography=FIELD / "topo.dat", threads=2)
    below = vorlex.air_cells(mesh, FIELD / "topo.dat")
    assert direct.max() == 1.0 and direct.min() >= 1e-3
    # A matrix with other weights: its stored diagonal times the weights squared.
    depth = vorlex.depth_weighting(mesh, loc, topography=FIELD / "topo.dat")
    s = vorlex.Sensitivity.compute(mesh, loc, topography=FIELD / "topo.dat", weights=depth, wavelet="none", threads=2)
    from_matrix = vorlex.sensitivity_weighting(mesh, sensitivity=s)
    np.testing.assert_allclose(from_matrix, direct, rtol=1e-6)
    assert below.shape == (mesh.nx, mesh.ny)
    with pytest.raises(ValueError, match="floor must be greater than 0"):
        vorlex.sensitivity_weighting(mesh, loc, floor=0.0)
    with pytest.raises(ValueError, match="power must be greater than 0"):
        vorlex.sensitivity_weighting(mesh, loc, power=-1.0)


def test_distance_weighting_refuses_an_unknown_component():
    mesh = vorlex.read_mesh(FIELD / "mesh.txt")
    loc = vorlex.read_locations(FIELD / "obs.loc")
    with pytest.raises(ValueError, match="component: one of gx gy gz"):
        vorlex.distance_weighting(mesh, loc, component="gqq")
    np.testing.assert_array_equal(vorlex.distance_weighting(mesh, loc, component="Gzz"),
                                  vorlex.distance_weighting(mesh, loc, component="gzz"))


def test_depth_weighting_warns_about_borehole_data():
    mesh = vorlex.read_mesh(FIELD / "mesh.txt")
    loc = vorlex.read_locations(FIELD / "obs.loc")
    top = mesh.origin[2]
    inside = np.array([[loc[0][0], loc[0][1], top - 1.5 * mesh.dz[0]]])
    with pytest.warns(vorlex.VorlexWarning, match="depth weighting is meant for surface data"):
        vorlex.depth_weighting(mesh, np.vstack([loc, inside]), topography=FIELD / "topo.dat")
