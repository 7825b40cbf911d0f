"""Meshes from files and arrays, cell order and the discretize conversion."""

import numpy as np

import vorlex
from conftest import SURVEY


def test_mesh_from_arrays_matches_the_mesh_file(tmp_path):
    m = vorlex.read_mesh(SURVEY / "mesh.txt")
    a = vorlex.Mesh(origin=m.origin, dx=m.dx, dy=m.dy, dz=m.dz)
    for name in ["xn", "yn", "zn", "dx", "dy", "dz"]:
        np.testing.assert_array_equal(getattr(a, name), getattr(m, name))
    assert a.shape == (30, 30, 15) and a.array_shape == (30, 30, 15) and a.ztop == m.ztop
    vorlex.write_mesh(tmp_path / "m.txt", a)
    b = vorlex.read_mesh(tmp_path / "m.txt")
    np.testing.assert_array_equal(b.zn, m.zn)


def test_cell_order_and_centres():
    m = vorlex.Mesh(origin=(100.0, 200.0, 50.0), dx=[1, 2, 3], dy=[10, 20], dz=[5, 5, 10, 10])
    # depth fastest, then east, then north
    assert m.cell_index(1, 0, 0) == m.nz and m.cell_index(0, 1, 0) == m.nz * m.nx
    c = m.cell_centers
    p = m.cell_index(2, 1, 3)
    np.testing.assert_allclose(c[p], [100 + 1 + 2 + 1.5, 200 + 10 + 10, 50 - 25])
    v = np.arange(m.n_cells)
    assert v.reshape(m.array_shape)[1, 2, 3] == p


def test_discretize_order_round_trip_and_orientation():
    m = vorlex.Mesh(origin=(0, 0, 100), dx=[1, 1, 1], dy=[2, 2], dz=[1, 2, 3, 4])
    v = np.arange(m.n_cells, dtype=float)
    d = vorlex.to_discretize_order(m, v)
    np.testing.assert_array_equal(vorlex.from_discretize_order(m, d), v)
    # discretize: x fastest, then y, then z counted UP from the bottom layer.
    i, j, k = 2, 1, 0  # top layer
    kk = m.nz - 1 - k
    assert d[i + m.nx * (j + m.ny * kk)] == v[m.cell_index(i, j, k)]
    h, origin = m.discretize_args()
    np.testing.assert_array_equal(h[2], [4, 3, 2, 1])
    np.testing.assert_array_equal(origin, [0, 0, 100 - 10])
