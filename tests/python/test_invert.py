"""The inversion from Python against vxrecov on the same inputs."""

import numpy as np
import pytest

import vorlex
from conftest import printed, run_program


def out_lines(path):
    """The iteration lines of vxrecov.out."""
    return [l.rstrip("\n") for l in open(path) if l.strip() and not l.startswith("!")]


def table_lines(t, sparse=None):
    cols = ["beta", "misfit", "norm_s", "norm_e", "norm_n", "norm_z", "model_norm"]
    lines = []
    for r in range(t["iteration"].size):
        s = "%6d" % t["iteration"][r] + "".join("%14.6E" % t[c][r] for c in cols)
        s += "  %14.6E     %9d     %9d" % (t["objective"][r], t["cg_iterations"][r], t["truncated"][r])
        if t["stage"][r] == "sparse":
            s += "  ! IRLS p=" + "".join("%5.2f" % p for p in sparse) + " eps=%10.3E" % t["eps"][r]
        else:
            assert np.isnan(t["eps"][r])
        lines.append(s)
    return lines


CONTROL_MODE2 = """2
{beta}  0.02
obs.grv
vxrecov.mtx
VALUE 0.0
ref.den
active.txt
VALUE -0.5
VALUE 0.8
50 50 25
SMOOTH_MOD_DIF
null
"""


@pytest.mark.parametrize("case", ["target misfit", "fixed beta"])
def test_invert_reproduces_the_iteration_table_of_vxrecov(case, survey):
    d = survey
    run_program("vxmatrx", ["vxmatrx.inp", 2], d)
    s = vorlex.Sensitivity.load(d / "vxrecov.mtx", threads=2)
    mesh = s.mesh
    if case == "target misfit":
        kwargs = dict(chifact=1.0, initial=0.0, reference=0.0, lower=-1.0, upper=1.0)
    else:
        # Reference as an array, a few active cells switched off, length scales.
        ref = np.where(s.below_ground(), 0.05, 0.0)
        vorlex.write_model(d / "ref.den", ref, digits=8)
        active = np.ones(mesh.n_cells, dtype=int)
        active[: mesh.nz * 40] = 0
        vorlex.write_active(d / "active.txt", active)
        (d / "vxrecov.inp").write_text(CONTROL_MODE2.format(beta=20.0))
        kwargs = dict(beta=20.0, initial=0.0, reference=vorlex.read_model(d / "ref.den", mesh), active=active,
                      lower=-0.5, upper=0.8, length_scales=(50, 50, 25), smooth_mod_dif=True)
    run_program("vxrecov", ["vxrecov.inp", 2], d)
    seen = []
    r = vorlex.invert(d / "obs.grv", s, threads=2, callback=lambda info: seen.append(info["iteration"]), **kwargs)
    assert table_lines(r.table) == out_lines(d / "vxrecov.out")
    assert seen == list(range(1, r.iterations + 1))
    last = "vxrecov_%03d" % r.iterations
    den = [l.strip() for l in open(d / (last + ".den")) if not l.startswith("!")]
    assert [("%12.5E" % v).strip() for v in np.where(np.isnan(r.model), -100.0, r.model)] == den
    _, pre = vorlex.read_predicted(d / (last + ".pre"))
    assert printed(r.predicted) == printed(pre)
    if case == "target misfit":
        assert r.message == "Target misfit reached." and r.table["misfit"][-1] <= 1.05 * r.target


def test_data_and_models_as_arrays_give_the_same_run(survey):
    d = survey
    run_program("vxmatrx", ["vxmatrx.inp", 2], d)
    s = vorlex.Sensitivity.load(d / "vxrecov.mtx", threads=1)
    a = vorlex.invert(d / "obs.grv", s, beta=50.0, threads=1)
    loc, gz, sd = vorlex.read_observations(d / "obs.grv")
    b = vorlex.invert((loc, gz, sd), s, beta=50.0, threads=1, lower=np.full(s.mesh.n_cells, -1.0), upper=1.0)
    assert a.iterations == b.iterations and a.message == "Objective function has plateaued."
    np.testing.assert_array_equal(a.table["misfit"], b.table["misfit"])
    np.testing.assert_array_equal(a.model, b.model)


CONTROL_SPARSE = """1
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
"""


@pytest.fixture
def block(block_case):
    """A compact block under 100 stations on a 10 x 10 x 5 mesh: the matrix
    file, the observations and vxrecov's control file with a SPARSE line."""
    return block_case(CONTROL_SPARSE)


def test_sparse_stage_and_iteration_limit_as_in_vxrecov(block):
    d = block
    kwargs = dict(chifact=1.0, lower=-1.0, upper=1.0, length_scales=(50, 50, 50), threads=2)
    run_program("vxrecov", ["ctl.inp", 2], d)
    stages = []
    r = vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse=(0, 0, 0, 0),
                      callback=lambda info: stages.append(info["stage"]), **kwargs)
    assert table_lines(r.table, (0, 0, 0, 0)) == out_lines(d / "vxrecov.out")
    assert "sparse" in stages and stages == list(r.table["stage"])
    assert stages == sorted(stages, key=lambda s: s == "sparse")
    last = "vxrecov_%03d" % r.iterations
    den = [l.strip() for l in open(d / (last + ".den")) if not l.startswith("!")]
    assert [("%12.5E" % v).strip() for v in np.where(np.isnan(r.model), -100.0, r.model)] == den
    assert r.sparse_norms == (0, 0, 0, 0)

    # Two iterations do not reach the target: the same error as vxrecov's.
    status, console = run_program("vxrecov", ["ctl.inp", 2, 2], d, ok=False)
    assert status == 1
    with pytest.raises(ValueError) as e:
        vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse=(0, 0, 0, 0), max_iterations=2, **kwargs)
    assert str(e.value).startswith("ERROR: iteration limit of 2 reached before the target misfit.\nBest data misfit ")
    assert console.rstrip().endswith(str(e.value))

    for bad in (dict(sparse=(0, 0, 3, 0)), dict(sparse=(0, 0, 0)), dict(sparse=()), dict(sparse=(0, 0, float("nan"), 0)), dict(sparse=(0, 0, "x", 0)),
                dict(max_iterations=0), dict(max_iterations=2.5)):
        with pytest.raises(ValueError):
            vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", **dict(kwargs, **bad))


def test_sparse_controls_as_on_the_sparse_line(block):
    """sparse_controls are the options of the SPARSE line: the same rows as
    vxrecov with them, and the same refusals."""
    d = block
    kwargs = dict(chifact=1.0, lower=-1.0, upper=1.0, length_scales=(50, 50, 50), threads=2)
    text = open(d / "ctl.inp").read().replace("SPARSE 0 0 0 0", "SPARSE 0 0 0 0 steps=3 cooling=2.5 eps_floor=0.3 cg_budget=5 irls=density "
                                                      "cell_weights=terms beta_rule=band scaling=gradient scales=2")
    (d / "ctl3.inp").write_text(text)
    run_program("vxrecov", ["ctl3.inp", 2], d)
    r = vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse=(0, 0, 0, 0),
                      sparse_controls={"steps": 3, "cooling": 2.5, "eps_floor": 0.3, "cg_budget": 5,
                                       "irls": "density", "cell_weights": "terms", "beta_rule": "band",
                                       "scaling": "gradient", "scales": 2}, **kwargs)
    assert table_lines(r.table, (0, 0, 0, 0)) == out_lines(d / "vxrecov.out")
    assert 1 <= list(r.table["stage"]).count("sparse") <= 3

    # Each refusal names the option as vxrecov's message does.
    for controls, says in (({"steps": 0}, "steps= needs"), ({"steps": 2.5}, "steps= needs"),
                           ({"steps": True}, "steps= needs"), ({"eps_floor": 0.0}, "eps_floor= needs"),
                           ({"eps_floor": 1e-300}, "eps_floor= needs"), ({"eps_floor": float("nan")}, "eps_floor= needs"), ({"cooling": 1.0}, "cooling= needs"),
                           ({"cooling": "fast"}, "cooling= needs"), ({"cg_budget": 0}, "cg_budget= needs"),
                           ({"cg_budget": float("inf")}, "cg_budget= needs"), ({"irls": 1}, "irls= needs"),
                           ({"irls": "physical"}, "irls= needs"), ({"floor": 0.1}, "is not a SPARSE option"),
                           ({"cell_weights": "density"}, "cell_weights= needs terms or model"),
                           ({"beta_rule": 1}, "beta_rule= needs"), ({"scaling": True}, "scaling= needs"),
                           ({"scales": 20}, "scales= needs"), ({"scales": "2"}, "scales= needs"),
                           ({"hybrid_steps": "all"}, "hybrid_steps= needs one or solve"),
                           ({"hybrid_steps": 1}, "hybrid_steps= needs"),
                           ([("steps", 3)], "a dict")):
        with pytest.raises(ValueError, match=says):
            vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse=(0, 0, 0, 0), sparse_controls=controls, **kwargs)
    with pytest.raises(ValueError, match="a sparse stage"):
        vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse_controls={"steps": 3}, **kwargs)


def test_hybrid_method_as_in_vxrecov(block):
    """method="hybrid" is the control file's METHOD hybrid line: the same rows
    (beta found in one run, misfit on the target), with and without SPARSE."""
    d = block
    kwargs = dict(chifact=1.0, lower=-1.0, upper=1.0, length_scales=(50, 50, 50), threads=2, method="hybrid")
    text = open(d / "ctl.inp").read()
    twelve = "\n".join(l for l in text.splitlines() if not l.startswith("SPARSE")) + "\n"
    for sparse, tail in ((None, "METHOD hybrid\n"), ((0, 0, 0, 0), "METHOD hybrid\nSPARSE 0 0 0 0\n")):
        (d / "hyb.inp").write_text(twelve + tail)
        run_program("vxrecov", ["hyb.inp", 2], d)
        r = vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", sparse=sparse, **kwargs)
        assert table_lines(r.table, sparse) == out_lines(d / "vxrecov.out")
        assert abs(r.table["misfit"][0] / r.target - 1.0) < 0.02
    with pytest.raises(ValueError):
        vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", **dict(kwargs, method="fast"))
    # Weights of zeros leave no model objective: refused before any
    # iteration, by either method, as vxrecov does.
    n = 10 * 10 * 5
    zeros = (np.zeros(n), np.zeros(9 * 10 * 5), np.zeros(10 * 9 * 5), np.zeros(10 * 10 * 4))
    for method in ("hybrid", "schedule"):
        with pytest.raises(ValueError, match="the model objective is empty"):
            vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", weights=zeros, **dict(kwargs, method=method))


@pytest.mark.parametrize("kwargs, says", [
    (dict(method="fast"), 'method must be "schedule" or "hybrid"'),
    (dict(max_iterations=0), "max_iterations must be a positive integer (at most 1000000)"),
    (dict(max_iterations=True), "max_iterations must be a positive integer"),
    (dict(sparse=(0, 0, 3, 0)), "sparse: four norms (S, E, N, Z), each from 0 to 2"),
    (dict(mode=3), "mode must be 1 (target misfit) or 2 (fixed beta)"),
    (dict(mode=2), "mode 2 needs beta"),
    (dict(chifact=-1.0), "chifact = -1; the target misfit factor must be greater than 0 in mode 1"),
    (dict(chifact="many"), "chifact: a number; got 'many'"),
    (dict(beta=0.0), "beta must be a finite number > 0"),
    (dict(alphas=(1, 1, 1, 1), length_scales=(1, 1, 1)), "give alphas or length_scales, not both"),
    (dict(length_scales=(0, 0, 0)), "Error: length scales cannot be all equal to 0\n0.0 0.0 0.0"),
    (dict(sparse_controls={"steps": 3}), "sparse_controls: a sparse stage (sparse=...) is needed"),
])
def test_settings_are_refused_before_any_input_is_read(tmp_path, kwargs, says):
    """Each setting is checked once, before the data or the matrix are read:
    the refusal names the setting even when the inputs do not exist."""
    with pytest.raises(ValueError) as e:
        vorlex.invert(tmp_path / "no.grv", tmp_path / "no.mtx", **kwargs)
    assert str(e.value) == says or str(e.value).startswith(says)


def test_resolution_as_an_array_and_as_the_file_of_vxrecov(block):
    """resolution=True is the RESOLUTION line: the same values as
    vxrecov_resolution.den (to its five digits), one per cell, in [0, 1],
    None when not asked for."""
    d = block
    text = open(d / "ctl.inp").read()
    twelve = "\n".join(l for l in text.splitlines() if not l.startswith("SPARSE")) + "\n"
    (d / "res.inp").write_text(twelve + "METHOD hybrid\nRESOLUTION\n")
    run_program("vxrecov", ["res.inp", 2], d)
    kwargs = dict(chifact=1.0, lower=-1.0, upper=1.0, length_scales=(50, 50, 50), threads=2, method="hybrid")
    r = vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", resolution=True, **kwargs)
    assert isinstance(r.resolution, np.ndarray) and r.resolution.shape == (10 * 10 * 5,)
    written = np.loadtxt(d / "vxrecov_resolution.den", comments="!")
    assert np.allclose(r.resolution, written, rtol=1e-4, atol=1e-5)
    assert r.resolution.min() > -0.05 and r.resolution.max() < 1.05 and r.resolution.sum() > 1.0
    info = r.resolution_info
    assert info["converged"] and info["method"] == "local" and info["tiles"] > 0 and info["basis"] == 0
    assert vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", **kwargs).resolution is None
    with pytest.raises(ValueError, match="resolution must be True or False"):
        vorlex.invert(d / "obs.grv", d / "vxrecov.mtx", resolution="yes", **kwargs)
