"""The sensitivity matrix from Python against vxmatrx and vxsynth."""

import numpy as np
import pytest

import vorlex
from conftest import FIELD, printed, run_program


@pytest.fixture
def survey_matrix(survey):
    """vxmatrx's matrix of the survey and the module's own, both on 2 threads."""
    run_program("vxmatrx", ["vxmatrx.inp", 2], survey)
    mesh = vorlex.read_mesh(survey / "mesh.txt")
    loc = vorlex.read_locations(survey / "obs.grv")
    s = vorlex.Sensitivity.compute(mesh, loc, topography=survey / "topo.dat", weights=survey / "weights.txt",
                                   wavelet="daub2", accuracy=0.02, threads=2)
    s.save(survey / "python.mtx")
    return survey, s


def test_computed_matrix_is_the_file_vxmatrx_writes(survey_matrix):
    d, s = survey_matrix
    assert (d / "python.mtx").read_bytes() == (d / "vxrecov.mtx").read_bytes()
    log = (d / "vxmatrx.log").read_text()
    ratio = float(log.split("Compression   ratio:")[1].split()[0])
    error = float(log.split("achieved relative error:")[1].split()[0])
    assert s.compression_ratio == pytest.approx(ratio, rel=1e-3)
    assert s.achieved_error == pytest.approx(error, rel=1e-3)
    assert s.shape == (405, int(np.count_nonzero(s.below_ground())))


def test_products_equal_vxsynth_through_the_same_matrix_file(survey_matrix):
    d, s = survey_matrix
    run_program("vxsynth", ["python.mtx", "obs.grv", "true_model.den"], d)
    _, gz_synth = vorlex.read_predicted(d / "vxsynth.grv")
    loaded = vorlex.Sensitivity.load(d / "python.mtx", threads=2)
    for op in (s, loaded):
        gz = op.predict(d / "true_model.den")
        assert printed(gz) == printed(gz_synth)
    m = vorlex.read_model(d / "true_model.den", s.mesh)
    x = s.columns(m) * s.cell_weight
    np.testing.assert_array_equal(s @ x, loaded.matvec(x))
    np.testing.assert_array_equal(s.rmatvec(gz_synth), loaded.rmatvec(gz_synth))
    np.testing.assert_array_equal(s.diagonal(), loaded.diagonal())


@pytest.mark.parametrize("wavelet", ["daub2", "none"])
def test_transpose_and_normal_products_are_consistent(wavelet, tmp_path):
    mesh = vorlex.read_mesh(FIELD / "mesh.txt")
    loc = vorlex.read_locations(FIELD / "obs.loc")
    s = vorlex.Sensitivity.compute(mesh, loc, topography=FIELD / "topo.dat", wavelet=wavelet, threads=2)
    rng = np.random.default_rng(7)
    x = rng.standard_normal(s.shape[1])
    v = rng.standard_normal(s.shape[0])
    ax = s @ x
    # <v, A x> = <A^T v, x> and A^T A x = A^T (A x)
    assert v @ ax == pytest.approx(s.rmatvec(v) @ x, rel=1e-10)
    np.testing.assert_allclose(s.normal(x), s.rmatvec(ax), rtol=1e-9, atol=1e-12 * np.abs(s.normal(x)).max())
    if wavelet == "none":
        assert not s.compressed and s.compression_ratio == 1.0 and s.achieved_error is None
        dense = np.column_stack([s.rmatvec(e) for e in np.eye(s.shape[0])]).T
        np.testing.assert_allclose((dense ** 2).sum(axis=0), s.diagonal(), rtol=1e-6)
        # The uncompressed rows are G itself (unit weights): the forward sum of vxfield.
        m = rng.uniform(-0.5, 0.5, mesh.n_cells)
        gz = vorlex.forward(mesh, loc, m, topography=FIELD / "topo.dat")
        np.testing.assert_allclose(s.predict(m), gz, rtol=1e-5, atol=1e-6 * np.abs(gz).max())
    op = s.aslinearoperator()
    np.testing.assert_array_equal(op @ x, ax)
    np.testing.assert_array_equal(op.H @ v, s.rmatvec(v))
    s.save(tmp_path / "m.mtx")
    assert vorlex.Sensitivity.load(tmp_path / "m.mtx").compressed == (wavelet != "none")


def test_exact_rows_switch_agrees_with_the_far_field(monkeypatch):
    # A wide mesh of 10 m cells: beyond 320 m from a datum the cells are far.
    mesh = vorlex.Mesh(origin=(0.0, 0.0, 0.0), dx=[10.0] * 96, dy=[10.0] * 96, dz=[5.0, 7.5, 10.0])
    loc = np.array([[55.0, 45.0, 1.0], [900.0, 20.0, 2.0]])
    far = vorlex.Sensitivity.compute(mesh, loc, wavelet="daub2", threshold=0.0, threads=1, exact_rows=False)
    exact = vorlex.Sensitivity.compute(mesh, loc, wavelet="daub2", threshold=0.0, threads=1, exact_rows=True)
    x = np.ones(far.shape[1])
    a, b = far @ x, exact @ x
    assert not np.array_equal(a, b)
    np.testing.assert_allclose(a, b, rtol=1e-6)
    # Without exact_rows the environment decides, as for vxmatrx: VX_EXACT_ROWS
    # set to anything but "" or "0" asks for the exact rows.
    for value, expect in [("1", b), ("yes", b), ("0", a), ("", a), (None, a)]:
        if value is None:
            monkeypatch.delenv("VX_EXACT_ROWS", raising=False)
        else:
            monkeypatch.setenv("VX_EXACT_ROWS", value)
        s = vorlex.Sensitivity.compute(mesh, loc, wavelet="daub2", threshold=0.0, threads=1)
        np.testing.assert_array_equal(s @ x, expect, err_msg=repr(value))


def test_predict_takes_a_file_a_number_or_values_and_ignores_the_air():
    mesh = vorlex.read_mesh(FIELD / "mesh.txt")
    s = vorlex.Sensitivity.compute(mesh, vorlex.read_locations(FIELD / "obs.loc"), topography=FIELD / "topo.dat",
                                   threads=2)
    m = vorlex.read_model(FIELD / "model.den", mesh)
    from_file = s.predict(FIELD / "model.den")
    np.testing.assert_array_equal(s.predict(m), from_file)
    # The cells above the ground are no matrix column: NaN there is dropped.
    air = ~s.below_ground()
    assert air.any()
    np.testing.assert_array_equal(s.predict(np.where(air, np.nan, m)), from_file)
    np.testing.assert_array_equal(s.predict(0.1), s.predict(np.full(mesh.n_cells, 0.1)))
    # Below the ground every density must be a finite number.
    bad = np.where(air, 0.0, m)
    k = int(np.flatnonzero(~air)[3])
    bad[k] = np.nan
    with pytest.raises(ValueError, match="density: the value of cell %d " % k):
        s.predict(bad)


def test_rows_of_several_components_predict_their_fields(tmp_path):
    for f in ["mesh.txt", "obs.loc", "model.den", "topo.dat"]:
        (tmp_path / f).write_bytes((FIELD / f).read_bytes())
    mesh = vorlex.read_mesh(tmp_path / "mesh.txt")
    loc = vorlex.read_locations(tmp_path / "obs.loc")
    model = vorlex.read_model(tmp_path / "model.den", mesh)
    s = vorlex.Sensitivity.compute(mesh, loc, topography=tmp_path / "topo.dat", wavelet="none",
                                   components=["gz", "gzz"], threads=2)
    n = len(loc)
    assert s.shape[0] == 2 * n
    assert s.components == ["gz"] * n + ["gzz"] * n
    v = vorlex.forward(mesh, loc, model, topography=tmp_path / "topo.dat", components=["gz", "gzz"])
    p = s.predict(model)
    for q in range(2):
        peak = np.abs(v[:, q]).max()
        np.testing.assert_allclose(p[q * n:(q + 1) * n], v[:, q], rtol=0, atol=1e-6 * peak)
    # The matrix file keeps the components.
    s.save(tmp_path / "joint.mtx")
    assert vorlex.Sensitivity.load(tmp_path / "joint.mtx").components == s.components
    assert set(vorlex.Sensitivity.compute(mesh, loc, topography=tmp_path / "topo.dat").components) == {"gz"}
