"""Arrays go to the library in memory: shapes and orders, the discretize
conversions, the refusals of bad arguments, and a whole run from numpy
arrays that creates no file."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import vorlex

MESH = vorlex.Mesh(origin=(100.0, 200.0, 50.0), dx=[10.0, 12.0, 14.0, 16.0], dy=[20.0, 22.0, 24.0],
                   dz=[5.0, 6.0, 7.0, 8.0, 9.0])


class FakeTensorMesh:
    """What the conversions read and write of a discretize.TensorMesh: h, origin
    (bottom south-west corner, z up) and the cell centres in discretize's order."""

    def __init__(self, h, origin=None):
        self.h = [np.asarray(a, dtype=float) for a in h]
        self.origin = np.asarray(origin, dtype=float)

    @property
    def cell_centers(self):
        c = [o + np.cumsum(a) - a / 2 for o, a in zip(self.origin, self.h)]
        x, y, z = np.meshgrid(*c, indexing="ij")
        return np.column_stack([x.ravel(order="F"), y.ravel(order="F"), z.ravel(order="F")])


def test_discretize_order_is_x_fastest_and_z_up():
    tm = MESH.to_discretize(tensor_mesh=FakeTensorMesh)
    np.testing.assert_allclose(tm.origin, [100.0, 200.0, 50.0 - 35.0])
    np.testing.assert_array_equal(tm.h[2], [9.0, 8.0, 7.0, 6.0, 5.0])
    # The cell centres in both orders are the same points.
    ours = MESH.cell_centers
    np.testing.assert_allclose(vorlex.to_discretize_order(MESH, ours[:, 2]), tm.cell_centers[:, 2])
    np.testing.assert_allclose(vorlex.to_discretize_order(MESH, ours[:, 0]), tm.cell_centers[:, 0])
    np.testing.assert_allclose(vorlex.to_discretize_order(MESH, ours[:, 1]), tm.cell_centers[:, 1])
    # Back: the 1-D discretize vector and the (nx, ny, nz) array (Fortran order) give our order.
    v = tm.cell_centers[:, 2]
    np.testing.assert_array_equal(vorlex.from_discretize_order(MESH, v), ours[:, 2])
    a3 = v.reshape((MESH.nx, MESH.ny, MESH.nz), order="F")
    np.testing.assert_array_equal(vorlex.from_discretize_order(MESH, a3), ours[:, 2])
    # The round trip of the mesh gives the same nodes.
    back = vorlex.Mesh.from_discretize(tm)
    for a in ("xn", "yn", "zn"):
        np.testing.assert_allclose(getattr(back, a), getattr(MESH, a), rtol=0, atol=1e-9)
    assert back.ztop == pytest.approx(MESH.ztop)


def test_cell_volumes_in_cell_order():
    v = MESH.cell_volumes
    assert v.shape == (MESH.n_cells,)
    assert v[MESH.cell_index(1, 2, 3)] == 12.0 * 24.0 * 8.0
    assert v.sum() == pytest.approx(52.0 * 66.0 * 35.0)


def test_a_model_held_as_a_discretize_array_gives_the_same_data():
    rng = np.random.default_rng(3)
    model = rng.uniform(-0.5, 0.5, MESH.n_cells)
    loc = np.array([[120.0, 230.0, 51.0], [140.0, 250.0, 60.0]])
    gz = vorlex.forward(MESH, loc, model, threads=1)
    a3 = vorlex.to_discretize_order(MESH, model).reshape((MESH.nx, MESH.ny, MESH.nz), order="F")
    np.testing.assert_array_equal(vorlex.forward(MESH, loc, a3, order="discretize", threads=1), gz)
    np.testing.assert_array_equal(
        vorlex.forward(MESH, loc, vorlex.to_discretize_order(MESH, model), order="discretize", threads=1), gz)
    np.testing.assert_array_equal(
        vorlex.forward(MESH, loc, model.reshape(MESH.array_shape), order="cells", threads=1), gz)
    # The same array without an order, or in another shape, is refused.
    for bad in (a3, model.reshape(MESH.nz, -1), model[:-1]):
        with pytest.raises(ValueError, match=r"expected a 1-D array of 60 values in cell order.*got shape"):
            vorlex.forward(MESH, loc, bad, threads=1)


BAD = [
    ("2-D widths", lambda: vorlex.Mesh(origin=(0, 0, 0), dx=[[1.0, 2.0]], dy=[1.0], dz=[1.0]), ValueError,
     "dx: expected a one-dimensional array of widths"),
    ("cell index below 0", lambda: MESH.cell_index(-1, 0, 0), IndexError, r"cell \(-1, 0, 0\) lies outside"),
    ("cell index beyond nz", lambda: MESH.cell_index(0, 0, 5), IndexError, "0 <= k < 5"),
    ("too many threads", lambda: vorlex.forward(MESH, [[110.0, 210.0, 60.0]], 0.1, threads=100000), ValueError,
     "threads: 100000 asked for; at most"),
    ("negative threads", lambda: vorlex.forward(MESH, [[110.0, 210.0, 60.0]], 0.1, threads=-1), ValueError,
     "threads must be positive"),
    ("NaN in a model", lambda: vorlex.write_model(os.devnull, np.array([0.1, np.nan])), ValueError,
     "cell 1 is nan"),
    ("topography shape", lambda: vorlex.air_cells(MESH, np.zeros((4, 2))), ValueError,
     r"topography: expected an \(m, 3\) array"),
    ("active flags", lambda: vorlex.read_active(np.full(MESH.n_cells, 2), MESH), ValueError,
     "active: values should be -1, 0 or 1; element 0 holds 2"),
]


@pytest.mark.parametrize("case,call,exc,match", BAD, ids=[b[0] for b in BAD])
def test_bad_arguments_are_refused(case, call, exc, match):
    with pytest.raises(exc, match=match):
        call()


@pytest.fixture(scope="module")
def small():
    loc = np.array([[x, y, 51.0] for x in (110.0, 125.0, 140.0) for y in (215.0, 240.0, 260.0)])
    sens = vorlex.Sensitivity.compute(MESH, loc, wavelet="none", threads=1)
    gz = sens.predict(np.where(np.arange(MESH.n_cells) % 7 == 0, 0.3, 0.0))
    return loc, sens, gz


def test_messages_name_the_argument_and_the_datum_or_cell(small):
    loc, sens, gz = small
    sd = np.full(gz.size, 0.01)
    bad_sd = sd.copy()
    bad_sd[4] = 0.0
    with pytest.raises(ValueError, match="data: the standard deviation of datum 4 should be greater than 0"):
        vorlex.invert((loc, gz, bad_sd), sens, threads=1)
    init = np.zeros(MESH.n_cells)
    init[17] = np.nan
    with pytest.raises(ValueError, match=r"initial: the value of cell 17 \(i, j, k\) = \(3, 0, 2\) is not a finite"):
        vorlex.invert((loc, gz, sd), sens, initial=init, threads=1)
    with pytest.raises(ValueError, match="weights: easting"):
        vorlex.invert((loc, gz, sd), sens, weights=(np.ones(60), np.ones(3), np.ones(40), np.ones(48)), threads=1)


def test_chifact_with_a_fixed_beta_and_a_failed_save(small, tmp_path):
    loc, sens, gz = small
    with pytest.raises(ValueError, match="with a fixed beta .mode 2. it has no effect"):
        vorlex.invert((loc, gz, np.full(gz.size, 0.01)), sens, beta=1.0, chifact=2.0, threads=1)
    with pytest.raises(OSError):
        sens.save(tmp_path / "no such folder" / "vxrecov.mtx")


SCRIPT = textwrap.dedent("""
    import numpy as np
    import vorlex

    # Mesh, topography, data and model as numpy arrays.
    mesh = vorlex.Mesh(origin=(0.0, 0.0, 100.0), dx=np.full(8, 25.0), dy=np.full(7, 25.0), dz=np.full(6, 20.0))
    topo = np.array([[x, y, 95.0 - 0.05 * x] for x in np.linspace(-20, 220, 9) for y in np.linspace(-20, 195, 8)])
    loc = np.array([[x, y, 101.0] for x in np.linspace(10, 190, 7) for y in np.linspace(10, 165, 6)])
    true = np.zeros((mesh.nx, mesh.ny, mesh.nz))
    true[3:5, 3:5, 2:4] = 0.4                       # discretize's habit: [i, j, k_up]
    gz = vorlex.forward(mesh, loc, true, topography=topo, order="discretize", threads=2)
    sd = np.full(gz.size, 0.02 * np.abs(gz).max() + 1e-3)
    w = vorlex.depth_weighting(mesh, loc, topography=topo)
    s = vorlex.Sensitivity.compute(mesh, loc, topography=topo, weights=w, threads=2)
    n = mesh.nx * mesh.ny * mesh.nz
    blocks = {"smallness": np.ones(n), "easting": np.ones(mesh.nz * (mesh.nx - 1) * mesh.ny),
              "northing": np.ones(mesh.nz * mesh.nx * (mesh.ny - 1)),
              "vertical": np.ones((mesh.nz - 1) * mesh.nx * mesh.ny)}
    active = np.ones(n, dtype=int)
    r = vorlex.invert((loc, gz, sd), s, lower=np.full(n, -1.0), upper=1.0, active=active, weights=blocks,
                      threads=2)
    model = vorlex.to_discretize_order(mesh, r.model)
    assert np.isfinite(r.table["misfit"]).all() and r.iterations >= 1
    print("misfit", r.table["misfit"][-1], "of", gz.size, "data; largest density", np.nanmax(model))
""")


def test_a_run_from_arrays_creates_no_file(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, TMPDIR=str(work), TEMP=str(work), TMP=str(work), PYTHONDONTWRITEBYTECODE="1",
               MPLCONFIGDIR=str(work), PYTHONPATH=str(Path(vorlex.__file__).resolve().parent.parent))
    cmd = [sys.executable, "-c", SCRIPT]
    trace = tmp_path / "trace.txt"
    strace = shutil.which("strace")
    if strace:
        cmd = [strace, "-f", "-qq", "-e", "trace=open,openat,creat", "-o", str(trace)] + cmd
    p = subprocess.run(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stdout
    assert "misfit" in p.stdout
    assert list(work.iterdir()) == []
    if strace:
        # No file opened for writing or created, anywhere (devices aside).
        written = []
        for line in trace.read_text().splitlines():
            if "creat(" in line or any(f in line for f in ("O_WRONLY", "O_RDWR", "O_CREAT")):
                path = line.split('"')[1] if '"' in line else line
                if not path.startswith("/dev/"):
                    written.append(line)
        assert written == []


@pytest.mark.parametrize("method", ["schedule", "hybrid"])
def test_a_sparse_stage_started_from_a_smooth_result_equals_the_whole_run(small, method):
    # After a hybrid solve the sparse steps continue its Krylov basis, in one
    # run or from the kept result alike.
    loc, sens, gz = small
    data = (loc, gz, np.full(gz.size, 0.002))
    whole = vorlex.invert(data, sens, sparse=(0, 1, 1, 1), threads=1, method=method)
    smooth = vorlex.invert(data, sens, threads=1, method=method)
    calls = []
    later = vorlex.invert(data, sens, sparse=(0, 1, 1, 1), start=smooth, threads=1, method=method,
                          callback=lambda info: calls.append(info["stage"]))
    assert set(calls) == {"sparse"}  # no smooth step again
    n_smooth = smooth.iterations
    assert list(whole.table["stage"][:n_smooth]) == ["smooth"] * n_smooth
    for key in ("iteration", "beta", "misfit", "model_norm", "cg_iterations", "eps"):
        np.testing.assert_array_equal(later.table[key], whole.table[key][n_smooth:])
    np.testing.assert_array_equal(later.model, whole.model)
    assert later.initial_misfit == smooth.initial_misfit
    with pytest.raises(ValueError, match="start: give the norms"):
        vorlex.invert(data, sens, start=smooth, threads=1)


# A sparse stage started from a result of another problem: refused, naming
# what differs from the smooth run of that result.  (change of the call, what
# the message names)
OTHER_PROBLEM = [
    ("other data", lambda d: dict(data=(d[0], d[1] * 1.5, d[2])), "data"),
    ("other sd", lambda d: dict(data=(d[0], d[1], d[2] * 2.0)), "standard deviations"),
    ("other chifact", lambda d: dict(chifact=2.0), "chifact (1 there, 2 here)"),
    ("other bounds", lambda d: dict(lower=-0.5), "bounds"),
    ("other alphas", lambda d: dict(alphas=(1e-3, 1, 1, 1)), "alphas (0.0001 1 1 1 there, 0.001 1 1 1 here)"),
    ("other reference", lambda d: dict(reference=0.01), "reference model"),
    ("other weights", lambda d: dict(weights=dict(W_BLOCKS, smallness=W_BLOCKS["smallness"] * 2)), "weights"),
    ("other method", lambda d: dict(method="hybrid"), "method (schedule there, hybrid here)"),
    ("a fixed beta", lambda d: dict(beta=1.0), "mode (1 there, 2 here)"),
    ("other sd and bounds", lambda d: dict(data=(d[0], d[1], d[2] * 2.0), upper=0.5), "standard deviations, bounds"),
]
_N = MESH.nx * MESH.ny * MESH.nz
W_BLOCKS = {"smallness": np.ones(_N), "easting": np.ones(MESH.nz * (MESH.nx - 1) * MESH.ny),
            "northing": np.ones(MESH.nz * MESH.nx * (MESH.ny - 1)),
            "vertical": np.ones((MESH.nz - 1) * MESH.nx * MESH.ny)}


@pytest.fixture(scope="module")
def smooth_result(small):
    loc, sens, gz = small
    data = (loc, gz, np.full(gz.size, 0.002))
    return data, vorlex.invert(data, sens, weights=W_BLOCKS, threads=1)


@pytest.mark.parametrize("case,change,says", OTHER_PROBLEM, ids=[c[0] for c in OTHER_PROBLEM])
def test_a_start_from_another_problem_is_refused_naming_the_difference(small, smooth_result, case, change, says):
    loc, sens, gz = small
    data, smooth = smooth_result
    kwargs = dict(data=data, weights=W_BLOCKS)
    kwargs.update(change(data))
    with pytest.raises(ValueError) as e:
        vorlex.invert(kwargs.pop("data"), sens, sparse=(0, 1, 1, 1), start=smooth, threads=1, **kwargs)
    assert str(e.value).splitlines()[0] == "start: the result was made on another problem; what differs: " + says + "."


def test_a_start_from_the_same_problem_given_as_files_or_arrays_is_taken(small, smooth_result, tmp_path):
    # The same values through other channels (a file instead of the arrays,
    # a constant as an array) are the same problem.
    loc, sens, gz = small
    data, smooth = smooth_result
    vorlex.write_observations(tmp_path / "obs.grv", data[0], data[1], data[2])
    vorlex.write_weights(tmp_path / "w.txt", **W_BLOCKS)
    r = vorlex.invert(tmp_path / "obs.grv", sens, sparse=(0, 1, 1, 1), start=smooth, weights=tmp_path / "w.txt",
                      lower=np.full(_N, -1.0), threads=1)
    assert set(r.table["stage"]) == {"sparse"}


def test_a_mesh_from_discretize_needs_the_order_of_a_1d_array():
    # Nothing in a 1-D array tells discretize's order from this suite's: on a
    # mesh that came from discretize (and the matrices computed on it) it must
    # say which it is.  The two orders give the same data when said.
    tm = MESH.to_discretize(tensor_mesh=FakeTensorMesh)
    mesh = vorlex.Mesh.from_discretize(tm)
    model = np.zeros(MESH.n_cells)
    model[MESH.cell_index(1, 1, 1)] = 0.5
    loc = np.array([[122.0, 231.0, 51.0], [150.0, 250.0, 60.0]])
    expected = vorlex.forward(MESH, loc, model, threads=1)
    in_discretize = vorlex.to_discretize_order(MESH, model)
    np.testing.assert_array_equal(vorlex.forward(mesh, loc, in_discretize, order="discretize", threads=1), expected)
    np.testing.assert_array_equal(vorlex.forward(mesh, loc, model, order="cells", threads=1), expected)
    np.testing.assert_array_equal(vorlex.forward(MESH, loc, model, threads=1), expected)  # a mesh of our own
    sens = vorlex.Sensitivity.compute(mesh, loc, wavelet="none", threads=1)
    np.testing.assert_allclose(sens.predict(in_discretize, order="discretize"), expected, rtol=1e-6)
    refused = [
        lambda: vorlex.forward(mesh, loc, in_discretize, threads=1),
        lambda: vorlex.Sensitivity.compute(mesh, loc, weights=np.ones(MESH.n_cells), threads=1),
        lambda: vorlex.read_active(np.ones(MESH.n_cells, dtype=int), mesh),
        lambda: sens.predict(in_discretize),
        lambda: vorlex.invert((loc, expected, np.full(2, 0.01)), sens, initial=np.zeros(MESH.n_cells), threads=1),
    ]
    for call in refused:
        with pytest.raises(ValueError, match=r"made from a discretize TensorMesh, so a 1-D array may be in either "
                                             r"order: give order=\"discretize\""):
            call()
    # Numbers and files carry no order.
    np.testing.assert_allclose(vorlex.forward(mesh, loc, 0.2, threads=1), vorlex.forward(MESH, loc, 0.2, threads=1))
