"""Every file type written from Python is read back by the library readers
the programs use, and a failed write leaves the older file alone."""

import numpy as np
import pytest

import vorlex
from conftest import SURVEY


def test_writers_and_readers_round_trip(tmp_path):
    mesh = vorlex.read_mesh(SURVEY / "mesh.txt")
    rng = np.random.default_rng(3)
    loc = np.column_stack([rng.uniform(0, 1000, 6), rng.uniform(0, 1000, 6), rng.uniform(1000, 1100, 6)])
    gz, sd = rng.standard_normal(6), rng.uniform(0.01, 0.1, 6)

    vorlex.write_observations(tmp_path / "o.grv", loc, gz, sd, comment="six data\nx y z gz sd")
    l2, gz2, sd2 = vorlex.read_observations(tmp_path / "o.grv")
    np.testing.assert_allclose(l2, loc, rtol=1e-10)
    np.testing.assert_allclose(gz2, gz, rtol=1e-10)
    np.testing.assert_allclose(sd2, sd, rtol=1e-10)
    vorlex.write_observations(tmp_path / "o.loc", loc)
    np.testing.assert_allclose(vorlex.read_locations(tmp_path / "o.loc"), loc, rtol=1e-10)

    m = rng.uniform(-1, 1, mesh.n_cells)
    vorlex.write_model(tmp_path / "m.den", m, digits=12)
    np.testing.assert_allclose(vorlex.read_model(tmp_path / "m.den", mesh), m, rtol=1e-12)
    np.testing.assert_array_equal(vorlex.read_model("VALUE 0.25", mesh), np.full(mesh.n_cells, 0.25))
    m[:3] = np.nan  # air
    with pytest.raises(ValueError, match="cell 0 is nan"):
        vorlex.write_model(tmp_path / "air.den", m)
    m[5] = np.inf
    with pytest.raises(ValueError, match="cell 5 is inf"):
        vorlex.write_model(tmp_path / "air.den", m, air=-100)
    m[5] = 0.0
    vorlex.write_model(tmp_path / "air.den", m, air=-100)
    assert (tmp_path / "air.den").read_text().splitlines()[:3] == ["-1.00000E+02"] * 3
    assert np.isnan(vorlex.read_model(tmp_path / "air.den", mesh, air=np.nan)[:3]).all()

    pts = vorlex.read_topography(SURVEY / "topo.dat")
    vorlex.write_topography(tmp_path / "t.dat", pts)
    np.testing.assert_array_equal(vorlex.air_cells(mesh, tmp_path / "t.dat"), vorlex.air_cells(mesh, pts))
    np.testing.assert_array_equal(vorlex.air_cells(mesh, SURVEY / "topo.dat"), vorlex.air_cells(mesh, pts))
    assert vorlex.air_cells(mesh).sum() == 0

    act = np.ones(mesh.n_cells, dtype=int)
    act[5] = 0
    act[7] = -1
    vorlex.write_active(tmp_path / "a.txt", act)
    idx = vorlex.read_active(tmp_path / "a.txt", mesh)
    assert idx[5] == 0 and idx[7] == -1 and idx[6] == 6 and idx.max() == mesh.n_cells - 2

    nx, ny, nz = mesh.shape
    blocks = [rng.uniform(0.5, 2, n) for n in (nz * nx * ny, nz * (nx - 1) * ny, nz * nx * (ny - 1),
                                               (nz - 1) * nx * ny)]
    vorlex.write_weights(tmp_path / "w.dat", *blocks)
    w = vorlex.read_weights(tmp_path / "w.dat", mesh)
    for name, b in zip(["smallness", "easting", "northing", "vertical"], blocks):
        np.testing.assert_array_equal(w[name], b)


def test_a_failed_write_keeps_the_older_file(tmp_path):
    p = tmp_path / "w.dat"
    p.write_text("old\n")
    with pytest.raises(ValueError):
        vorlex.write_weights(p, [1.0, 2.0], ["x"], [], [])
    assert p.read_text() == "old\n"
    assert [f.name for f in tmp_path.iterdir()] == ["w.dat"]
