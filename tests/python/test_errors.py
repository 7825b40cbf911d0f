"""Bad input raises an exception carrying the message the programs print."""

import numpy as np
import pytest

import vorlex
from conftest import FIELD, SURVEY, run_program

MESH = vorlex.read_mesh(FIELD / "mesh.txt")
LOC = vorlex.read_locations(FIELD / "obs.loc")


def write(tmp, name, text):
    p = tmp / name
    p.write_text(text)
    return p


# (case, call(tmp) -> None, exception, message (with {tmp} for the folder),
#  vxfield arguments that stop with the same message, or None)
CASES = [
    ("missing mesh", lambda t: vorlex.read_mesh(t / "nope.txt"), OSError,
     "ERROR: mesh file not found: {tmp}/nope.txt", ["nope.txt", "obs.loc", "VALUE 0.1"]),
    ("short mesh", lambda t: vorlex.read_mesh(write(t, "m.txt", "3 3 3\n0 0 0\n1 1 1\n1 1\n")), ValueError,
     "ERROR reading mesh file: {tmp}/m.txt", ["m.txt", "obs.loc", "VALUE 0.1"]),
    ("constant", lambda t: vorlex.read_model("VALUE abc", MESH), ValueError,
     "ERROR reading constant value for model\nVALUE abc", ["mesh.txt", "obs.loc", "VALUE abc"]),
    ("model too long", lambda t: vorlex.read_model(write(t, "m.den", "0.1\n" * (MESH.n_cells + 1)), MESH),
     ValueError, "ERROR: too many values in model file {tmp}/m.den", ["mesh.txt", "obs.loc", "m.den"]),
    ("missing data", lambda t: vorlex.read_observations(t / "obs.grv"), OSError,
     "ERROR: data file not found: {tmp}/obs.grv", None),
    ("zero sd", lambda t: vorlex.read_observations(write(t, "o.grv", "1\n1 2 3 0.5 0\n")), ValueError,
     "ERROR: standard deviation should be greater than 0.\n1 2 3 0.5 0", None),
    ("borehole datum on a node", lambda t: vorlex.forward(MESH, [[50.0, 50.0, 950.0]], np.zeros(MESH.n_cells)),
     ValueError, "Error: there are data points on cell nodes.", None),
    ("model length", lambda t: vorlex.forward(MESH, LOC, np.zeros(5)), ValueError,
     "model: expected a 1-D array of 960 values in cell order (k fastest, top down; then i; then j), or with "
     "order=\"discretize\" a 1-D array of 960 values in discretize's order or an (nx, ny, nz) = (12, 10, 8) array, "
     "or with order=\"cells\" an (ny, nx, nz) = (10, 12, 8) array; got shape (5,)", None),
    ("locations shape", lambda t: vorlex.forward(MESH, np.zeros((4, 2)), 0.1), ValueError,
     "locations: expected an (n, 3) array of x, y, elevation with n >= 1", None),
    ("negative width", lambda t: vorlex.Mesh(origin=(0, 0, 0), dx=[1, -1], dy=[1], dz=[1]), ValueError,
     "widths along east (dx): every width must be a finite number > 0", None),
    # Finite but huge coordinates would give NaN in the kernels: refused where read.
    ("datum at x = 1e200", lambda t: vorlex.forward(MESH, [[1e200, 50.0, 1001.0]], np.zeros(MESH.n_cells)),
     ValueError, "locations: row 0 lies beyond +-1e8 m; coordinates must lie within it", None),
    ("datum at x = 1e200 in a file", lambda t: vorlex.read_locations(write(t, "far.loc", "1\n1e200 5 101\n")),
     ValueError, "ERROR reading data file {tmp}/far.loc\n1e200 5 101\nline 2: value 1 (x) = 1e+200; coordinates "
     "must lie within +-1e8 m", ["mesh.txt", "far.loc", "VALUE 0.1"]),
    ("origin at 1e200", lambda t: vorlex.Mesh(origin=(0, 1e200, 0), dx=[1], dy=[1], dz=[1]), ValueError,
     "origin: coordinates must lie within +-1e8 m", None),
    ("widths that end beyond 1e8 m", lambda t: vorlex.Mesh(origin=(9e7, 0, 0), dx=[6e6, 6e6], dy=[1], dz=[1]),
     ValueError, "mesh: the easting nodes run from 9e+07 to 1.02e+08; coordinates must lie within +-1e8 m", None),
    ("topography off the mesh", lambda t: vorlex.air_cells(MESH, [[1e6, 1e6, 0], [1e6 + 1, 1e6, 0],
                                                                  [1e6, 1e6 + 1, 0]]),
     ValueError, "Error: Topography is outside the mesh.", None),
    ("threshold", lambda t: vorlex.Sensitivity.compute(MESH, LOC, accuracy=0.0), ValueError,
     "ERROR: the required relative accuracy must lie strictly between 0 and 1 when itol = 1; found: 1 0.0", None),
    ("alphas", lambda t: vorlex.invert(SURVEY / "obs.grv", t.matrix, alphas=(-1, 1, 1, 1)), ValueError,
     "Error:  alpha's cannot be negative.\n-1.0 1.0 1.0 1.0", None),
    ("target", lambda t: vorlex.invert(SURVEY / "obs.grv", t.matrix, chifact=1e6), ValueError,
     "Target misfit is too large to be meaningful.\nPlease change chifact or data errors.\nProgram is terminated.",
     None),
    ("data count", lambda t: vorlex.invert(FIELD / "obs.loc", t.matrix), ValueError,
     "ERROR: Number of data is inconsistent in obs and mtx files.\n"
     "74 data in {src}/examples/field/obs.loc, 405 rows in the matrix file.", None),
    ("bounds", lambda t: vorlex.invert(SURVEY / "obs.grv", t.matrix, lower=1.0, upper=-1.0), ValueError, None, None),
    # Arguments refused where they are given, naming themselves.
    ("alpha that is NaN", lambda t: vorlex.invert(SURVEY / "obs.grv", t.matrix, alphas=(1e-4, float("nan"), 1, 1)),
     ValueError, "alphas: four values (S, E, N, Z), each a finite number; got 0.0001, nan, 1.0, 1.0", None),
    ("length scale that is infinite",
     lambda t: vorlex.invert(SURVEY / "obs.grv", t.matrix, length_scales=(50, float("inf"), 50)), ValueError,
     "length_scales: three values (easting, northing, vertical), each a finite number; got 50.0, inf, 50.0", None),
    ("discretize origin of two values", lambda t: vorlex.Mesh.from_discretize(_TM([[1.0] * 3] * 3, [0.0, 0.0])),
     ValueError, "tensor_mesh: origin: expected three values (x0, y0, z0 of the bottom south-west corner); got "
     "[0.0, 0.0]", None),
    ("no component", lambda t: vorlex.forward(MESH, LOC, 0.1, components=[]), ValueError,
     "components: at least one component name (None: gz alone)", None),
    ("NaN to write as a datum", lambda t: vorlex.write_observations(
        t / "w.grv", LOC, np.where(np.arange(len(LOC)) == 3, np.nan, 0.5), np.full(len(LOC), 0.01)), ValueError,
     "gz: datum 3 is nan; observation files hold finite numbers", None),
    ("infinite elevation to write", lambda t: vorlex.write_observations(t / "w.loc", [[0, 0, np.inf]]), ValueError,
     "elevation: datum 0 is inf; observation files hold finite numbers", None),
    ("zero sd to write", lambda t: vorlex.write_observations(t / "w.grv", LOC[:2], [0.5, 0.5], [0.01, 0.0]),
     ValueError, "sd: datum 1 is 0.0; standard deviations must be greater than 0", None),
]


class _TM:
    """A tensor mesh as discretize gives one: h = [hx, hy, hz], origin."""

    def __init__(self, h, origin):
        self.h, self.origin = h, origin


@pytest.fixture(scope="module")
def matrix():
    mesh = vorlex.read_mesh(SURVEY / "mesh.txt")
    s = vorlex.Sensitivity.compute(mesh, vorlex.read_locations(SURVEY / "obs.grv"), topography=SURVEY / "topo.dat",
                                   threads=2)
    return s


@pytest.mark.parametrize("case,call,exc,message,program", CASES, ids=[c[0] for c in CASES])
def test_bad_input_raises_the_programs_message(case, call, exc, message, program, tmp_path, matrix):
    from conftest import SOURCE

    t = _Tmp(tmp_path, matrix)
    with pytest.raises(exc) as e:
        call(t)
    if message is not None:
        # The programs' message, and possibly lines of detail after it.
        expected = message.format(tmp=tmp_path, src=SOURCE)
        assert str(e.value) == expected or str(e.value).startswith(expected + "\n")
    assert str(e.value) == str(e.value).strip()
    if program:
        for f in ["mesh.txt", "obs.loc"]:
            (tmp_path / f).write_bytes((FIELD / f).read_bytes())
        status, console = run_program("vxfield", program, tmp_path, ok=False)
        assert status == 1 and str(e.value).replace(str(tmp_path) + "/", "") in console
    # A writer that refuses leaves no file.
    assert not list(tmp_path.glob("w.*"))


class _Tmp:
    """The scratch folder (t / name) and the survey's matrix (t.matrix)."""

    def __init__(self, path, matrix):
        self.path = path
        self.matrix = matrix

    def __truediv__(self, name):
        return self.path / name
