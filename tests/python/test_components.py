"""Data of several components from Python arrays, as the files hold them: a
component per datum (or blocks), written and read back, through
Sensitivity.compute and invert, equal to the run from the files."""

import numpy as np
import pytest

import vorlex
from conftest import FIELD


@pytest.fixture
def joint(tmp_path):
    """The field example's stations holding gz and gzz: blocks of arrays and
    the observation file of the same data."""
    mesh = vorlex.read_mesh(FIELD / "mesh.txt")
    loc = vorlex.read_locations(FIELD / "obs.loc")
    model = vorlex.read_model(FIELD / "model.den", mesh)
    v = vorlex.forward(mesh, loc, model, topography=FIELD / "topo.dat", components=["gz", "gzz"])
    rng = np.random.default_rng(3)
    sd_gz = 0.01 + 0.02 * np.abs(v[:, 0])
    sd_gzz = 1.0 + 0.02 * np.abs(v[:, 1])
    blocks = [("gz", loc, v[:, 0] + sd_gz * rng.standard_normal(len(loc)), sd_gz),
              ("gzz", loc, v[:, 1] + sd_gzz * rng.standard_normal(len(loc)), sd_gzz)]
    vorlex.write_observations(tmp_path / "obs.grv", blocks)
    return tmp_path, mesh, loc, model, blocks


def test_blocks_written_and_read_back_with_their_components(joint):
    d, _, loc, _, blocks = joint
    text = (d / "obs.grv").read_text().splitlines()
    n = len(loc)
    assert text[0] == "component gz" and text[n + 2] == "component gzz"
    obs = vorlex.read_observations(d / "obs.grv")
    got_loc, values, sd = obs                      # unpacks as a plain file's triple
    assert obs.components == ["gz"] * n + ["gzz"] * n
    np.testing.assert_allclose(values, np.concatenate([blocks[0][2], blocks[1][2]]), rtol=1e-9)
    np.testing.assert_allclose(got_loc, np.vstack([loc, loc]), rtol=1e-10)
    # The same file from a component per datum, and a plain file for gz alone.
    vorlex.write_observations(d / "again.grv", got_loc, values, sd, component=obs.components)
    assert (d / "again.grv").read_bytes() == (d / "obs.grv").read_bytes()
    vorlex.write_observations(d / "gz.grv", loc, blocks[0][2], blocks[0][3], component="GZ")
    assert vorlex.read_observations(d / "gz.grv").components == ["gz"] * n
    assert (d / "gz.grv").read_text().splitlines()[0].strip() == str(n)


def test_matrix_and_inversion_from_arrays_equal_those_from_the_file(joint):
    d, mesh, loc, model, blocks = joint
    topo = FIELD / "topo.dat"
    from_file = vorlex.Sensitivity.compute(mesh, d / "obs.grv", topography=topo, wavelet="none", threads=2)
    obs = vorlex.read_observations(d / "obs.grv")
    per_datum = vorlex.Sensitivity.compute(mesh, obs.locations, topography=topo, wavelet="none", threads=2,
                                           component=obs.components)
    from_blocks = vorlex.Sensitivity.compute(mesh, blocks, topography=topo, wavelet="none", threads=2)
    n = len(loc)
    for s in (per_datum, from_blocks):
        assert s.components == from_file.components == ["gz"] * n + ["gzz"] * n
        np.testing.assert_array_equal(s.predict(model), from_file.predict(model))
    kw = dict(lower=-1.0, upper=1.0, threads=2, max_iterations=30)
    r_file = vorlex.invert(d / "obs.grv", from_file, **kw)
    r_blocks = vorlex.invert(blocks, from_file, **kw)
    r_tuple = vorlex.invert((obs.locations, obs.values, obs.sd, obs.components), from_file, **kw)
    r_obs = vorlex.invert(obs, from_file, **kw)
    # The file's data as read are the same numbers whatever form carries them;
    # the blocks hold the unrounded values of the file's ten digits.
    for r in (r_tuple, r_obs):
        np.testing.assert_array_equal(r.table["misfit"], r_file.table["misfit"])
        np.testing.assert_array_equal(r.model, r_file.model)
    assert len(r_blocks.table["misfit"]) == len(r_file.table["misfit"])
    np.testing.assert_allclose(r_blocks.table["misfit"], r_file.table["misfit"], rtol=1e-5)
    np.testing.assert_allclose(r_blocks.model, r_file.model, rtol=0, atol=1e-5)


@pytest.mark.parametrize("call, message", [
    (lambda loc, v, sd: vorlex.invert((loc, v, sd, ["gz"] * (len(loc) - 1)), "none.mtx"),
     "one component name per datum"),
    (lambda loc, v, sd: vorlex.write_observations("x.grv", loc, v, sd, component="gzx"),
     "the component of datum 0, 'gzx', is none of"),
    (lambda loc, v, sd: vorlex.write_observations("x.grv", [("gz", loc, v, sd), ("gzz", loc)]),
     "every block"),
    (lambda loc, v, sd: vorlex.Sensitivity.compute(vorlex.read_mesh(FIELD / "mesh.txt"), loc, component="gz",
                                                   components=["gz", "gzz"]),
     "not both"),
])
def test_bad_components_are_refused(tmp_path, monkeypatch, call, message):
    monkeypatch.chdir(tmp_path)
    loc = vorlex.read_locations(FIELD / "obs.loc")
    v, sd = np.zeros(len(loc)), np.ones(len(loc))
    with pytest.raises(ValueError, match=message):
        call(loc, v, sd)
    assert not (tmp_path / "x.grv").exists()


def test_joint_data_against_a_gz_matrix_names_the_datum(joint):
    d, mesh, loc, _, blocks = joint
    s = vorlex.Sensitivity.compute(mesh, np.vstack([loc, loc]), topography=FIELD / "topo.dat", wavelet="none")
    with pytest.raises(ValueError, match="gzz in the data, gz in the matrix file"):
        vorlex.invert(blocks, s, max_iterations=5)
