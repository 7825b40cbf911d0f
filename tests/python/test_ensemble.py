"""The prior ensemble from Python: the same members, statistics and bodies as
vxrecov's ENSEMBLE line on the same inputs, and its refusals."""

import numpy as np
import pytest

import vorlex
from conftest import run_program

CONTROL = """1
1.0  0.02
obs.grv
vxrecov.mtx
VALUE 0.0
VALUE 0.0
null
VALUE -1.0
VALUE 1.0
50 50 50
SMOOTH_MOD
null
SPARSE 0 0 0 0
ENSEMBLE depth=3 scales=0.5 sensitivity
"""


def model_file(path):
    return np.array([float(l) for l in open(path) if not l.startswith("!")])


@pytest.fixture
def block(block_case):
    """A compact block under 100 stations on a 10 x 10 x 5 mesh, its matrix and data."""
    return block_case(CONTROL)


def test_ensemble_arrays_are_those_of_vxrecov(block):
    d = block
    run_program("vxrecov", ["ctl.inp", 2], d)
    kwargs = dict(chifact=1.0, lower=-1.0, upper=1.0, length_scales=(50, 50, 50), threads=2)
    members = ["depth=3", "scales=0.5", "sensitivity"]
    e = vorlex.ensemble(d / "obs.grv", d / "vxrecov.mtx", members=members, **kwargs)
    assert isinstance(e, vorlex.Ensemble)
    assert list(e.member_info) == ["depth3", "scales0.5", "sensitivity"]
    for name, m in e.members.items():
        np.testing.assert_allclose(m, model_file(d / ("vxrecov_ens_%s.den" % name)), rtol=1e-5, atol=1e-9)
    for attr, f in (("mean", "mean"), ("spread", "spread"), ("sign_agreement", "sign"), ("body_agreement", "body")):
        np.testing.assert_allclose(getattr(e, attr), model_file(d / ("vxrecov_ens_%s.den" % f)), rtol=1e-5,
                                   atol=1e-9)
    stack = np.array(list(e.members.values()))
    np.testing.assert_allclose(e.mean, stack.mean(axis=0), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(e.spread, stack.std(axis=0), rtol=1e-9, atol=1e-12)
    assert e.table.splitlines()[1:] == open(d / "vxrecov_ensemble.txt").read().splitlines()[2:]
    assert all(set(b["members"]) == set(e.member_info) for b in e.bodies)
    assert all(isinstance(b["decided"], bool) for b in e.bodies)
    # The same ensemble as an argument of invert, with the run's own model beside it.
    r = vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse=(0, 0, 0, 0), ensemble=members, **kwargs)
    np.testing.assert_array_equal(r.ensemble.mean, e.mean)
    assert vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse=(0, 0, 0, 0), **kwargs).ensemble is None


def test_ensemble_refusals(block):
    d = block
    kwargs = dict(chifact=1.0, threads=1)
    for bad, says in ((dict(ensemble=["depth=2"]), "at least two members"),
                      (dict(ensemble=["depth=2", "depth=2"]), "given twice"),
                      (dict(ensemble=["depth=x", "sensitivity"]), "is not a number"),
                      (dict(ensemble=["colour", "sensitivity"]), "is not an ENSEMBLE member"),
                      (dict(ensemble=[2, 3]), "list of members"),
                      (dict(ensemble=True, sparse=None), "a sparse stage"),
                      (dict(ensemble=True, sparse=(2, 2, 2, 2)), "a sparse stage")):
        args = dict(dict(sparse=(0, 0, 0, 0)), **bad)
        with pytest.raises(ValueError, match=says):
            vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", **args, **kwargs)
