"""Gravity forward modelling, sensitivity and inversion on rectilinear tensor meshes.

The same library code as the programs vxfield, vxmatrx, vxrecov and vxsynth,
with numpy arrays in and out.

Units and axes: metres; x easting, y northing, z ELEVATION (positive up) for
data and topography; the mesh's vertical axis is DEPTH below its top `ztop`
(positive down).  Density contrast in g/cm3, gz in mGal, positive for a
positive density below the point.

Cell order (every cell-valued array): the depth index k fastest (top layer
first), then the easting index i, then the northing index j, so
``values.reshape(mesh.array_shape)[j, i, k]`` is cell (i, j, k).  Functions
that take cell values accept a 1-D array in that order, or with
``order="discretize"`` a 1-D array in discretize's order (x fastest, z
upwards) or an (nx, ny, nz) array indexed [i, j, k_up]; any other shape
raises ValueError.

Inputs are files only when given as file names: arrays go to the library in
memory, and no call writes a file it was not asked to write.

Output: every computing call reports through Python's channels.  Lines of
the programs' logs go to the logger "vorlex" (level INFO); every WARNING of
the programs is a ``vorlex.VorlexWarning`` (``warnings`` module) and a
WARNING record of that logger; with ``verbose=True`` the console text of the
programs (progress percentages included) is written to ``sys.stdout``.

Every computing call releases the GIL, runs on ``threads`` threads (default:
one per processor; at most what the programs accept), and stops on Ctrl-C
(KeyboardInterrupt) when called from the main thread.  Bad input raises
ValueError, unreadable or missing files OSError, with the messages of the
programs.
"""

import logging
import math
import numbers
import os
import sys
import warnings
import weakref

import numpy as np

# The library's threads wait between the passes of a solve.  Spinning there
# costs dearly on a shared machine (three times the CPU of an inversion on two
# cores while other work runs), so, as the programs do, the OpenMP runtime is
# asked for passive waits unless the user chose a policy.  The runtime reads
# the choice once, when it loads with the extension below; the process's
# environment is left as it was found.
_wait_policy_set = "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ
if _wait_policy_set:
    os.environ["OMP_WAIT_POLICY"] = "passive"
try:
    from . import _vorlex
finally:
    if _wait_policy_set:
        del os.environ["OMP_WAIT_POLICY"]
from ._vorlex import Mesh, grav_factor

__all__ = [
    "Mesh", "read_mesh", "write_mesh", "to_discretize_order", "from_discretize_order",
    "read_locations", "read_observations", "write_observations", "read_predicted", "write_predicted",
    "read_model", "write_model", "read_topography", "write_topography", "air_cells", "ground_elevation",
    "read_active", "write_active", "read_weights", "write_weights", "forward", "Sensitivity", "invert",
    "InversionResult", "Ensemble", "ensemble", "grav_factor", "VorlexWarning", "Observations",
]

logger = logging.getLogger("vorlex")
# A library's logger: silent until the application configures logging (the
# warnings themselves reach the user through the warnings module).
logger.addHandler(logging.NullHandler())


class VorlexWarning(UserWarning):
    """A WARNING of the programs (its text without the "WARNING:" label)."""


def _warning_text(text):
    lines = [line.strip() for line in text.strip("\n").splitlines()]
    msg = "\n".join(line for line in lines if line)
    for label in ("WARNING:", "Warning:"):
        if msg.startswith(label):
            msg = msg[len(label):].strip()
    return msg


def _emit(kind, text, done, total, verbose):
    """The library's output of a call (called by the compiled part on the calling thread)."""
    if kind == "progress":
        if verbose:
            sys.stdout.write("%3d" % (5 * (20 * done // total)) if done < total else " 100.\n")
            sys.stdout.flush()
    elif kind == "console":
        if verbose:
            sys.stdout.write(text)
    elif kind == "warning":
        if verbose:
            sys.stdout.write(text)
        msg = _warning_text(text)
        logger.warning(msg)
        warnings.warn(msg, VorlexWarning, stacklevel=3)
    else:
        # Log lines; a WARNING written with the log (the end of a stage) is a warning too.
        for line in text.splitlines():
            if line.strip():
                logger.info(line.rstrip())
        if "WARNING:" in text:
            warn = text[text.index("WARNING:"):]
            msg = _warning_text(warn)
            warnings.warn(msg, VorlexWarning, stacklevel=3)


def _threads(threads):
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise ValueError("threads must be a whole number (0 or None: one per processor)")
    return int(threads)


def _order(order):
    if order not in (None, "cells", "discretize"):
        raise ValueError('order: None or "cells" (this suite\'s cell order) or "discretize"')
    return order


# Meshes made from a discretize TensorMesh, and those of the matrices computed
# on one.  A 1-D array on such a mesh may be in either order and nothing in
# its values tells which: it must come with order= ("discretize" or "cells").
_DISCRETIZE_MESHES = weakref.WeakSet()


def _cells(mesh, values, what, order=None, dtype=float):
    """A cell-valued input as a 1-D array in cell order (see the module help)."""
    _order(order)
    v = np.asarray(values, dtype=dtype)
    nx, ny, nz = mesh.nx, mesh.ny, mesh.nz
    n = nx * ny * nz
    if v.ndim == 1 and v.size == n and order is None and mesh in _DISCRETIZE_MESHES:
        raise ValueError(
            "%s: the mesh was made from a discretize TensorMesh, so a 1-D array may be in either order: give "
            "order=\"discretize\" for discretize's order (x fastest, z upwards) or order=\"cells\" for this "
            "suite's cell order (k fastest, top down; then i; then j)" % what)
    if v.ndim == 1 and v.size == n:
        if order == "discretize":
            return np.ascontiguousarray(v.reshape(nz, ny, nx)[::-1].transpose(1, 2, 0)).ravel()
        return np.ascontiguousarray(v)
    if v.ndim == 3 and order == "discretize" and v.shape == (nx, ny, nz):
        # a[i, j, k_up]: k = nz - 1 - k_up counts from the top down.
        return np.ascontiguousarray(v[:, :, ::-1].transpose(1, 0, 2)).ravel()
    if v.ndim == 3 and order == "cells" and v.shape == (ny, nx, nz):
        return np.ascontiguousarray(v).ravel()
    raise ValueError(
        "%s: expected a 1-D array of %d values in cell order (k fastest, top down; then i; then j), "
        "or with order=\"discretize\" a 1-D array of %d values in discretize's order or an (nx, ny, nz) = "
        "(%d, %d, %d) array, or with order=\"cells\" an (ny, nx, nz) = (%d, %d, %d) array; got shape %r"
        % (what, n, n, nx, ny, nz, ny, nx, nz, v.shape))


def _model(mesh, value, what, order=None):
    """A model input: a file name or "VALUE c" (str), a number, or cell values."""
    if isinstance(value, (str, os.PathLike)):
        return os.fspath(value)
    if isinstance(value, numbers.Real):
        if not math.isfinite(value):
            raise ValueError("%s: value must be a finite number" % what)
        return np.full(mesh.n_cells, float(value))
    return _cells(mesh, value, what, order)


def _topography(value):
    if value is None or isinstance(value, (str, os.PathLike)):
        return None if value is None else os.fspath(value)
    p = np.asarray(value, dtype=float)
    if p.ndim != 2 or p.shape[1] != 3:
        raise ValueError("topography: expected an (m, 3) array of x, y, ground elevation; got shape %r" % (p.shape,))
    return p


# ---- writing files ----------------------------------------------------------------------

class _AtomicWrite:
    """Opens `<path>.<pid>.part` in the folder of `path` and renames it to
    `path` when the block ends without an error, so a file is either whole
    or not there (an older file stays until the new one is complete)."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self.part = "%s.%d.part" % (self.path, os.getpid())

    def __enter__(self):
        self.f = open(self.part, "w")
        return self.f

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None:
                self.f.flush()
                os.fsync(self.f.fileno())
            self.f.close()
            if exc_type is None:
                os.replace(self.part, self.path)
        finally:
            if os.path.exists(self.part):
                os.remove(self.part)
        return False


# ---- mesh -----------------------------------------------------------------------------

def _mesh_shape(self):
    """Cell counts (nx, ny, nz)."""
    return (self.nx, self.ny, self.nz)


def _mesh_array_shape(self):
    """Shape (ny, nx, nz) of a C-ordered numpy view of a cell-valued array: a[j, i, k]."""
    return (self.ny, self.nx, self.nz)


def _mesh_origin(self):
    """(x0, y0, ztop): the first easting and northing nodes and the elevation of the top."""
    return (float(self.xn[0]), float(self.yn[0]), float(self.ztop))


def _mesh_discretize(self):
    """Arguments of a discretize TensorMesh for this mesh: (h, origin).

    discretize counts z upwards from the bottom of the mesh, so the layer
    thicknesses are reversed and the origin is the bottom south-west corner::

        h, origin = mesh.discretize_args()
        tm = discretize.TensorMesh(h, origin=origin)
        tm_values = vorlex.to_discretize_order(mesh, values)
    """
    return ([self.dx, self.dy, self.dz[::-1].copy()],
            np.array([self.xn[0], self.yn[0], self.ztop - self.zn[-1]]))


def _mesh_cell_volumes(self):
    """Cell volumes (m^3), a 1-D array in cell order."""
    return (self.dy[:, None, None] * self.dx[None, :, None] * self.dz[None, None, :]).ravel()


def _mesh_to_discretize(self, tensor_mesh=None):
    """This mesh as a discretize.TensorMesh (discretize imported only here).

    discretize counts z upwards from the bottom: hz is dz reversed and the
    origin is the bottom south-west corner.  Cell values convert with
    ``to_discretize_order``.  tensor_mesh: the class to build (default
    discretize.TensorMesh).
    """
    if tensor_mesh is None:
        from discretize import TensorMesh as tensor_mesh
    h, origin = self.discretize_args()
    return tensor_mesh(h, origin=origin)


def _mesh_from_discretize(tensor_mesh):
    """A Mesh of a discretize.TensorMesh (or any object with h = [hx, hy, hz]
    and origin (or x0) = bottom south-west corner, z up)."""
    h = getattr(tensor_mesh, "h", None)
    if h is None or len(h) != 3:
        raise ValueError("tensor_mesh: a three-dimensional TensorMesh (h = [hx, hy, hz]) is needed")
    origin = getattr(tensor_mesh, "origin", None)
    if origin is None:
        origin = getattr(tensor_mesh, "x0")
    hx, hy, hz = (np.asarray(a, dtype=float) for a in h)
    origin = np.asarray(origin, dtype=float)
    if origin.shape != (3,):
        raise ValueError("tensor_mesh: origin: expected three values (x0, y0, z0 of the bottom south-west corner); "
                         "got %r" % (origin.tolist(),))
    # The top of the mesh: the bottom plus the thicknesses, added from the top
    # down as the mesh adds them, so that the round trip gives the same nodes.
    ztop = float(origin[2] + hz.sum())
    mesh = Mesh(origin=(float(origin[0]), float(origin[1]), ztop), dx=hx, dy=hy, dz=hz[::-1].copy())
    _DISCRETIZE_MESHES.add(mesh)
    return mesh


def _mesh_repr(self):
    return "Mesh(nx=%d, ny=%d, nz=%d, origin=%r)" % (self.nx, self.ny, self.nz, self.origin)


Mesh.shape = property(_mesh_shape)
Mesh.array_shape = property(_mesh_array_shape)
Mesh.origin = property(_mesh_origin)
Mesh.discretize_args = _mesh_discretize
Mesh.__repr__ = _mesh_repr
Mesh.cell_volumes = property(_mesh_cell_volumes)
Mesh.to_discretize = _mesh_to_discretize
Mesh.from_discretize = staticmethod(_mesh_from_discretize)


def read_mesh(path):
    """Reads a mesh file (nx ny nz / x0 y0 ztop / dx / dy / dz)."""
    return Mesh.read(os.fspath(path))


def _fmt(v):
    return repr(float(v))


def write_mesh(path, mesh):
    """Writes the mesh file of `mesh`."""
    with _AtomicWrite(path) as f:
        f.write("%d %d %d\n" % (mesh.nx, mesh.ny, mesh.nz))
        f.write("%s %s %s\n" % tuple(_fmt(v) for v in mesh.origin))
        for w in (mesh.dx, mesh.dy, mesh.dz):
            f.write(" ".join(_fmt(v) for v in w) + "\n")


def to_discretize_order(mesh, values):
    """Cell values in this suite's order -> discretize's order (x fastest, then y, then z upwards)."""
    v = np.asarray(values).reshape(mesh.ny, mesh.nx, mesh.nz)
    return np.ascontiguousarray(v[:, :, ::-1].transpose(2, 0, 1)).ravel()


def from_discretize_order(mesh, values):
    """Cell values in discretize's order (a 1-D array, x fastest, z upwards, or an
    (nx, ny, nz) array) -> this suite's order."""
    return _cells(mesh, values, "values", "discretize", dtype=np.asarray(values).dtype)


# ---- data files ------------------------------------------------------------------------

def read_locations(path):
    """Locations of an observation or locations file: an (n, 3) array of x, y, elevation."""
    return _vorlex.read_locations(os.fspath(path))


def read_observations(path):
    """An observation file with values: (locations (n, 3), values, sd), an
    `Observations` tuple whose ``components`` names the component of every
    datum (files of component blocks; gz, mGal, for a plain file)."""
    loc, values, sd, names = _vorlex.read_observation_components(os.fspath(path), True)
    return Observations(loc, values, sd, names)


def write_observations(path, locations, gz=None, sd=None, comment=None, component=None):
    """Writes an observation file: "x y z" per point, with "value sd" when both are given.

    component: None (gz), one name for every datum, or a name per datum; the
    file then holds a block per run of one component (its line "component
    <name>", the count, the data), as the programs read it.  `locations` may
    also be data as `invert` takes them: an `Observations`, a tuple
    (locations, values, sd[, components]) or a list of (component,
    locations[, values, sd]) blocks.
    """
    if _is_blocks(locations) or isinstance(locations, Observations):
        if gz is not None or sd is not None or component is not None:
            raise ValueError("locations: data blocks carry their values and components; give no gz, sd or component")
        loc, gz, sd, names = _data_blocks(locations, "locations", with_values=None)
    else:
        loc = np.asarray(locations, dtype=float).reshape(-1, 3)
        names = _datum_components(component, loc.shape[0], "component")
    if (gz is None) != (sd is None):
        raise ValueError("give both gz and sd, or neither")
    cols = [loc[:, 0], loc[:, 1], loc[:, 2]]
    if gz is not None:
        cols += [np.asarray(gz, dtype=float).ravel(), np.asarray(sd, dtype=float).ravel()]
        if cols[3].size != loc.shape[0] or cols[4].size != loc.shape[0]:
            raise ValueError("gz and sd need one value per location")
    # What the readers would refuse is not written.
    for name, col in zip(("x", "y", "elevation", "gz", "sd"), cols):
        bad = np.flatnonzero(~np.isfinite(col))
        if bad.size:
            raise ValueError("%s: datum %d is %r; observation files hold finite numbers"
                             % (name, bad[0], float(col[bad[0]])))
    if gz is not None and np.any(cols[4] <= 0):
        bad = np.flatnonzero(cols[4] <= 0)[0]
        raise ValueError("sd: datum %d is %r; standard deviations must be greater than 0" % (bad, float(cols[4][bad])))
    rows = list(zip(*cols))
    # Runs of one component, each a block of the file (a plain file for gz alone).
    runs = [(None, 0, len(rows))]
    if names is not None:
        runs, first = [], 0
        for n in range(1, len(rows) + 1):
            if n == len(rows) or names[n] != names[first]:
                runs.append((names[first], first, n))
                first = n
    with _AtomicWrite(path) as f:
        if comment:
            for line in str(comment).splitlines():
                f.write("! " + line + "\n")
        for name, first, last in runs:
            if name is not None:
                f.write("component %s\n" % name)
            f.write("%d\n" % (last - first))
            for row in rows[first:last]:
                f.write(" ".join("%.10E" % v for v in row) + "\n")


# ---- data with a component per datum -------------------------------------------------

_COMPONENT_NAMES = ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")


class Observations(tuple):
    """Data as read from an observation file: a tuple (locations, values, sd)
    that unpacks as before, with ``components``, the component of every datum
    (a list of names: "gz" for every datum of a plain file).  `invert`,
    `Sensitivity.compute` and `write_observations` take it as it is."""

    def __new__(cls, locations, values, sd, components):
        self = super().__new__(cls, (locations, values, sd))
        self.components = [str(c) for c in components]
        return self

    locations = property(lambda self: self[0])
    values = property(lambda self: self[1])
    sd = property(lambda self: self[2])

    def __repr__(self):
        present = list(dict.fromkeys(self.components))
        return "Observations(%d data, components %s)" % (len(self.components), ", ".join(present))


def _datum_components(component, n, what):
    """A name per datum (lower case) from None, one name or a sequence of n
    names; None when every datum is gz (the plain form)."""
    if component is None:
        return None
    if isinstance(component, str):
        names = [component] * n
    else:
        names = [str(c) for c in np.asarray(component).ravel()]
        if len(names) != n:
            raise ValueError("%s: one component name per datum (%d data, %d names)" % (what, n, len(names)))
    names = [c.lower() for c in names]
    for k, c in enumerate(names):
        if c not in _COMPONENT_NAMES:
            raise ValueError("%s: the component of datum %d, %r, is none of %s" % (what, k, c, " ".join(_COMPONENT_NAMES)))
    return None if all(c == "gz" for c in names) else names


def _is_blocks(data):
    """True for a list of (component, locations[, values, sd]) blocks."""
    return (isinstance(data, (list, tuple)) and len(data) > 0 and not isinstance(data, Observations)
            and all(isinstance(b, (list, tuple)) and len(b) in (2, 4) and isinstance(b[0], str) for b in data))


def _data_blocks(data, what="data", with_values=True):
    """Data in any of the forms the functions take -> (locations (n, 3),
    values, sd, names per datum or None for gz alone).

    Forms: an `Observations`; a tuple (locations, values, sd) of gz; a tuple
    (locations, values, sd, components) with one name or a name per datum; a
    list of (component, locations, values, sd) blocks (or (component,
    locations) blocks when with_values is False).  with_values None takes
    either (values None when the blocks hold none)."""
    if isinstance(data, Observations):
        loc, values, sd = (np.asarray(a, dtype=float) for a in data)
        return loc.reshape(-1, 3), values, sd, _datum_components(data.components, loc.shape[0], what)
    if _is_blocks(data):
        sizes = set(len(b) for b in data)
        if len(sizes) != 1:
            raise ValueError("%s: every block (component, locations, values, sd), or every block "
                             "(component, locations)" % what)
        has_values = sizes == {4}
        if with_values is True and not has_values:
            raise ValueError("%s: blocks (component, locations, values, sd) expected" % what)
        if with_values is False and has_values:
            data = [b[:2] for b in data]
            has_values = False
        locs, vals, sds, names = [], [], [], []
        for k, b in enumerate(data):
            loc = np.asarray(b[1], dtype=float)
            if loc.ndim != 2 or loc.shape[1] != 3:
                raise ValueError("%s: block %d: locations must be an (n, 3) array" % (what, k))
            locs.append(loc)
            names += [b[0]] * loc.shape[0]
            if has_values:
                v, s = np.asarray(b[2], dtype=float).ravel(), np.asarray(b[3], dtype=float).ravel()
                if v.size != loc.shape[0] or s.size != loc.shape[0]:
                    raise ValueError("%s: block %d: one value and one sd per location" % (what, k))
                vals.append(v)
                sds.append(s)
        loc = np.concatenate(locs)
        names = _datum_components(names, loc.shape[0], what)
        if not has_values:
            return loc, None, None, names
        return loc, np.concatenate(vals), np.concatenate(sds), names
    try:
        parts = tuple(data)
    except TypeError:
        parts = ()
    if len(parts) not in (3, 4):
        raise ValueError("%s: an observation file name, a tuple (locations, values, sd[, components]) or a list of "
                         "(component, locations, values, sd) blocks" % what)
    loc = np.asarray(parts[0], dtype=float)
    values, sd = np.asarray(parts[1], dtype=float), np.asarray(parts[2], dtype=float)
    n = loc.shape[0] if loc.ndim == 2 else -1
    names = _datum_components(parts[3], n, what) if len(parts) == 4 else None
    return loc, values, sd, names


def read_predicted(path):
    """A predicted-data file (vxfield.grv, vxsynth.grv, vxrecov_NNN.pre): (locations, gz)."""
    return _vorlex.read_predicted(os.fspath(path))


def write_predicted(path, locations, values):
    """Writes a predicted-data file in the programs' format."""
    _vorlex.write_predicted(os.fspath(path), np.asarray(locations, dtype=float), np.asarray(values, dtype=float))


# ---- models ----------------------------------------------------------------------------

def read_model(source, mesh, air=None):
    """A model file (or "VALUE c") as a full array in cell order.

    Models written by vxrecov hold -100 in air cells; ``air=np.nan`` turns
    those values into NaN.
    """
    m = _vorlex.read_model(source if isinstance(source, str) else os.fspath(source), mesh)
    if air is not None:
        m[m == -100.0] = air
    return m


def write_model(path, values, digits=5, air=None):
    """Writes one value per line in scientific notation (vxrecov writes digits=5).

    values: cell values in cell order (from_discretize_order converts).  NaN
    and infinite values are refused (ValueError) unless `air` is given: then
    NaN cells (the air of an InversionResult) are written as `air` (vxrecov
    writes -100).
    """
    v = np.asarray(values, dtype=float)
    if v.ndim != 1:
        raise ValueError("values: expected a 1-D array in cell order; got shape %r" % (v.shape,))
    if air is not None:
        if not math.isfinite(air):
            raise ValueError("air must be a finite number")
        v = np.where(np.isnan(v), float(air), v)
    bad = np.flatnonzero(~np.isfinite(v))
    if bad.size:
        raise ValueError("values: cell %d is %r; model files hold finite numbers (air=-100 writes NaN cells as air)"
                         % (bad[0], float(v[bad[0]])))
    with _AtomicWrite(path) as f:
        np.savetxt(f, v, fmt="%%.%dE" % digits)


# ---- topography, active cells, weights -------------------------------------------------

def read_topography(path):
    """A topography file: an (n, 3) array of x, y, ground elevation."""
    rows = []
    count = None
    with open(path) as f:
        for line in f:
            s = line.strip()
            if not s or line.startswith("!"):
                continue
            if count is None:
                count = int(s.split()[0])
                continue
            rows.append([float(t) for t in s.replace(",", " ").split()[:3]])
            if len(rows) == count:
                break
    if count is None or len(rows) != count:
        raise ValueError("topography file %s: expected %s points" % (path, count))
    return np.array(rows, dtype=float).reshape(-1, 3)


def write_topography(path, points):
    """Writes a topography file from an (n, 3) array of x, y, elevation."""
    p = np.asarray(points, dtype=float).reshape(-1, 3)
    with _AtomicWrite(path) as f:
        f.write("%d\n" % p.shape[0])
        for row in p:
            f.write("%.10E %.10E %.10E\n" % tuple(row))


def air_cells(mesh, topography=None):
    """Number of air cells at the top of every column, an (nx, ny) integer array.

    topography: None, a topography file name or an (m, 3) array of x, y, ground elevation."""
    return _vorlex.air_cells(mesh, _topography(topography))


def ground_elevation(mesh, topography, x, y):
    """Ground elevation of the topography surface at the points (x, y), as the programs interpolate it."""
    return _vorlex.ground_elevation(mesh, _topography(topography), np.asarray(x, dtype=float).ravel(),
                                    np.asarray(y, dtype=float).ravel())


def _active(mesh, value, order=None):
    if value is None or isinstance(value, (str, os.PathLike)):
        return None if value is None else os.fspath(value)
    v = np.asarray(value)
    if v.size and not np.all(np.isin(v, (-1, 0, 1))):
        bad = np.flatnonzero(~np.isin(np.asarray(value).ravel(), (-1, 0, 1)))[0]
        raise ValueError("active: values should be -1, 0 or 1; element %d holds %r" % (bad, v.ravel()[bad]))
    return _cells(mesh, v, "active", order, dtype=np.int32)


def read_active(source, mesh, topography=None, order=None):
    """Active index of every cell (cell order): a > 0 active (its place among the
    active cells, 1-based), 0 inactive, -b inactive with influence.

    source: None (every cell below the ground), an active-cell file, or cell
    flags (1 active, 0 inactive, -1 inactive with influence)."""
    return _vorlex.active_index(mesh, _active(mesh, source, order), _topography(topography))


def write_active(path, values):
    """Writes an active-cell file: one integer per cell (1 active, 0 inactive, -1 inactive with influence)."""
    with _AtomicWrite(path) as f:
        np.savetxt(f, np.asarray(values).astype(int).ravel(), fmt="%d")


def read_weights(path, mesh):
    """A 3-D weighting file: dict of the cell weights and the easting, northing
    and vertical pair weights (each in cell order of its own grid)."""
    ws, we, wn, wz = _vorlex.read_weights(os.fspath(path), mesh)
    return {"smallness": ws, "easting": we, "northing": wn, "vertical": wz}


def write_weights(path, smallness, easting, northing, vertical):
    """Writes a 3-D weighting file: nz*nx*ny cell weights, then nz*(nx-1)*ny
    easting, nz*nx*(ny-1) northing and (nz-1)*nx*ny vertical pair weights."""
    with _AtomicWrite(path) as f:
        for block in (smallness, easting, northing, vertical):
            b = np.asarray(block, dtype=float).ravel()
            f.write("\n".join(repr(float(v)) for v in b) + "\n")


# ---- forward modelling ---------------------------------------------------------------------

def forward(mesh, locations, model, topography=None, threads=None, verbose=False, order=None, components=None):
    """gz (mGal) of a density model (g/cm3) at an (n, 3) array of x, y, elevation.

    model: cell values (1-D in cell order, or see `order` in the module
    help), a number (every cell), or a model file name / "VALUE c".
    topography: None, a topography file name or an (m, 3) array of x, y,
    elevation; cells above the ground carry no density.
    components: None (gz, an (n,) array), or a list of names of "gx", "gy",
    "gz" (mGal) and "gxx", "gxy", "gxz", "gyy", "gyz", "gzz" (Eotvos; x east,
    y north, z down): an (n, k) array, column q the component components[q].
    """
    # Read by the library as vxfield reads its model (a density beyond any
    # rock gives vxfield's warning).
    model = _model(mesh, model, "model", order)
    if components is not None:
        if isinstance(components, str):
            components = [components]
        return _vorlex.forward_components(mesh, np.asarray(locations, dtype=float), model, _topography(topography),
                                          [str(c) for c in components], _threads(threads), verbose)
    return _vorlex.forward(mesh, np.asarray(locations, dtype=float), model, _topography(topography),
                           _threads(threads), verbose)


# ---- cell weighting (vxweight) -------------------------------------------------------------
#
# The weights w of the fourth line of the vxmatrx input (the `weights` of
# Sensitivity.compute): the matrix stores G(i,k)/w(k) and the inversion
# regularises w*m.  Each function returns a full array in cell order; air
# cells take the value of the first cell below the ground of their column.

__all__ += ["depth_weighting", "distance_weighting", "sensitivity_weighting"]


def _locations(locations):
    if isinstance(locations, (str, os.PathLike)):
        return read_locations(locations)
    return np.asarray(locations, dtype=float).reshape(-1, 3)


def depth_weighting(mesh, locations, topography=None, beta=2.0, z0=None):
    """Depth weighting w = (z + z0)^(-beta/2), z the depth of the cell centre below
    the ground of its column (surface data), as ``vxweight ... depth``.

    locations: an (n, 3) array of x, y, elevation or a data file; z0 (metres)
    defaults to the mean height of the surface data above the ground.
    """
    if beta < 0 or not math.isfinite(beta):
        raise ValueError("beta must not be negative")
    if z0 is not None and not z0 > 0:
        raise ValueError("z0 must be greater than 0")
    return _vorlex.depth_weighting(mesh, _locations(locations), _topography(topography), float(beta),
                                   0.0 if z0 is None else float(z0))


def distance_weighting(mesh, locations, topography=None, alpha=None, r0=None, threads=None, verbose=False,
                       component=None):
    """Distance weighting w = (sum over data of mean_cell(1/(R + r0)^alpha)^2)^(1/4),
    largest value 1 (any data, boreholes too), as ``vxweight ... distance``.

    alpha defaults to the decay of the component's field, as vxweight's
    ``component=``: 2 for gx, gy and gz (the default component), 3 for the
    tensor components gxx ... gzz.  An alpha given explicitly wins.
    r0 (metres) defaults to a tenth of the smallest cell width.
    """
    if component is not None:
        # Names in any case, blanks around them ignored: the rule of the
        # data files, the programs and forward().
        name = str(component).strip().lower()
        if name not in ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz"):
            raise ValueError("component: one of gx gy gz gxx gxy gxz gyy gyz gzz, not %r" % (component,))
        if alpha is None:
            alpha = 2.0 if name in ("gx", "gy", "gz") else 3.0
    if alpha is None:
        alpha = 2.0
    if not alpha > 0:
        raise ValueError("alpha must be greater than 0")
    if r0 is not None and not r0 > 0:
        raise ValueError("r0 must be greater than 0")
    return _vorlex.distance_weighting(mesh, _locations(locations), _topography(topography), float(alpha),
                                      0.0 if r0 is None else float(r0), _threads(threads), verbose)


def sensitivity_weighting(mesh, locations=None, topography=None, power=0.5, floor=1e-3, sensitivity=None,
                          threads=None, verbose=False):
    """Sensitivity weighting, as ``vxweight ... sensitivity``:

        s(k) = sqrt(D(k)) / V(k),   w(k) = max((s(k) / max s)^power, floor),

    D(k) = sum over the data of G(i,k)^2, the diagonal of G^T G of the plain
    sensitivities (gz in mGal per g/cm3; data standard deviations do not
    enter), V(k) the cell volume.  With power 1/2 the smallness term of a
    cell, V w^2 m^2, carries sqrt(D)/V normalised by its maximum: SimPEG's
    sensitivity weights.

    D is summed over `locations` (an (n, 3) array or a data file) from the
    same rows vxmatrx computes, before any matrix exists; or, with
    `sensitivity` (a Sensitivity or a matrix file name), taken from the
    stored diagonal of that matrix times its cell weights squared (then
    `locations` and `topography` are not needed: the matrix's own mesh
    columns and air cells are used, and `mesh` must be its mesh).
    """
    if not power > 0 or not math.isfinite(power):
        raise ValueError("power must be greater than 0")
    if not 0 < floor <= 1:
        raise ValueError("floor must be greater than 0 and at most 1")
    if sensitivity is not None:
        if not isinstance(sensitivity, Sensitivity):
            sensitivity = Sensitivity.load(sensitivity, threads=threads)
        sm = sensitivity.mesh
        if (sm.nx, sm.ny, sm.nz) != (mesh.nx, mesh.ny, mesh.nz) or not all(
                np.allclose(getattr(sm, a), getattr(mesh, a), rtol=1e-9, atol=1e-6) for a in ("xn", "yn", "zn")):
            raise ValueError("sensitivity: the matrix was computed on another mesh")
        air = np.ascontiguousarray(sensitivity.air_cells, dtype=np.int32).ravel()
        diag = np.zeros(mesh.n_cells)
        diag[sensitivity.below_ground()] = sensitivity.diagonal() * sensitivity.cell_weight ** 2
    else:
        if locations is None:
            raise ValueError("give the data locations or a sensitivity matrix")
        air = np.ascontiguousarray(air_cells(mesh, topography), dtype=np.int32).ravel()
        diag = _vorlex.sensitivity_diagonal(mesh, _locations(locations), _topography(topography),
                                            _threads(threads), verbose)
    return _vorlex.sensitivity_weighting(mesh, air, diag, float(power), float(floor))


# ---- sensitivity ----------------------------------------------------------------------------

def _sensitivity_rows(locations, component):
    """The rows of a matrix: (locations (n, 3), a component name per row or
    [] for gz alone) from locations with `component`, data with components,
    or a data file."""
    if isinstance(locations, (str, os.PathLike)):
        if component is not None:
            raise ValueError("component: a data file names its components itself")
        loc, _, _, names = _vorlex.read_observation_components(os.fspath(locations), False)
        return loc, ([] if all(c == "gz" for c in names) else list(names))
    if _is_blocks(locations) or isinstance(locations, Observations):
        if component is not None:
            raise ValueError("component: data blocks name their components themselves")
        loc, _, _, names = _data_blocks(locations, "locations", with_values=None)
        return loc, (names or [])
    loc = np.asarray(locations, dtype=float)
    names = _datum_components(component, loc.shape[0] if loc.ndim == 2 else -1, "component")
    return loc, (names or [])


class Sensitivity:
    """The stored sensitivity matrix A = G W^-1 (shape: data x cells below the ground).

    G holds gz in mGal per g/cm3 of every cell below the ground (matrix
    columns: columns of the mesh in cell order, each from its first cell below
    the ground down); W = diag(cell_weight).  ``A @ x`` takes a model in the
    weighted form (density times cell weight) over the matrix columns;
    ``predict`` takes a density on the full mesh, as vxsynth does.
    """

    def __init__(self, handle, discretize_mesh=False):
        self._s = handle
        self._discretize_mesh = discretize_mesh  # computed on a mesh made from discretize

    @classmethod
    def compute(cls, mesh, locations, topography=None, weights=None, wavelet="daub2", accuracy=0.05,
                threshold=None, threads=None, verbose=False, exact_rows=None, order=None, components=None,
                component=None):
        """Computes the matrix as vxmatrx does.

        weights: cell weights (None: 1; a number, a weight file, or cell values,
        see `order` in the module help, e.g. from depth_weighting).
        wavelet: "daub1".."daub6", "symm4".."symm6", or "none" (full float32 matrix).
        accuracy: relative accuracy of every compressed row (threshold found per
        data type), or threshold: a fixed relative threshold instead.
        exact_rows: True keeps the closed form of the prism in every cell of
        compressed rows instead of the far field beyond 32 cell sizes (None:
        as vxmatrx, from VX_EXACT_ROWS in the environment).
        components: None (gz rows), or a list of component names (see
        ``forward``): one row per location for each component, component by
        component (the order of observation files joined by " + "); each
        component gets its own compression threshold.  ``components`` of the
        result names the component of every row.
        component: the component of every location instead (one name, or a
        name per location): one row per datum, as an observation file of
        component blocks gives them.  `locations` may also be data as
        `invert` takes them (an `Observations`, a list of (component,
        locations[, values, sd]) blocks) or a data file name: one row per
        datum, of its component.
        """
        if isinstance(components, str):
            components = [components]
        names = [] if components is None else [str(c) for c in components]
        loc, per_datum = _sensitivity_rows(locations, component)
        if (per_datum or component is not None) and names:
            raise ValueError("give components (every location) or a component per datum, not both")
        w = None if weights is None else _model(mesh, weights, "weights", order)
        h = _vorlex._Sensitivity.compute(mesh, loc, _topography(topography), w,
                                         str(wavelet), None if threshold is None else float(threshold),
                                         float(accuracy), _threads(threads), verbose,
                                         None if exact_rows is None else bool(exact_rows), names, per_datum)
        return cls(h, mesh in _DISCRETIZE_MESHES)

    @classmethod
    def load(cls, path, threads=None, verbose=False):
        """Reads a matrix file (vxrecov.mtx)."""
        return cls(_vorlex._Sensitivity.load(os.fspath(path), _threads(threads), verbose))

    def save(self, path, verbose=False):
        """Writes the matrix file that vxrecov and vxsynth read."""
        self._s.save(os.fspath(path), verbose)

    shape = property(lambda self: self._s.shape)
    dtype = np.dtype(float)
    compression_ratio = property(lambda self: self._s.compression_ratio,
                                 doc="values of the full matrix over the stored ones")
    achieved_error = property(lambda self: self._s.achieved_error,
                              doc="mean relative error of the test data of the compressed rows (None: not measured)")
    compressed = property(lambda self: self._s.compressed)
    @property
    def mesh(self):
        m = self._s.mesh
        if self._discretize_mesh:
            _DISCRETIZE_MESHES.add(m)
        return m

    components = property(lambda self: self._s.components, doc="the component of every row (list of names)")
    air_cells = property(lambda self: self._s.air_cells)
    cell_weight = property(lambda self: self._s.cell_weight)
    average_sensitivity = property(lambda self: self._s.average_sensitivity)

    def diagonal(self):
        """Diagonal of A^T A (one value per matrix column)."""
        return self._s.diagonal

    def matvec(self, x, threads=None):
        return self._s.matvec(np.asarray(x, dtype=float), _threads(threads))

    def rmatvec(self, v, threads=None):
        return self._s.rmatvec(np.asarray(v, dtype=float), _threads(threads))

    def normal(self, x, threads=None):
        """A^T A x."""
        return self._s.normal(np.asarray(x, dtype=float), _threads(threads))

    def __matmul__(self, x):
        x = np.asarray(x, dtype=float)
        if x.ndim == 2:
            return np.column_stack([self.matvec(c) for c in x.T])
        return self.matvec(x)

    def below_ground(self):
        """Boolean full array: True for the cells below the ground (the matrix columns)."""
        m = self.mesh
        k = np.arange(m.nz)
        return (k[None, None, :] >= self.air_cells.T[:, :, None]).ravel()

    def columns(self, full):
        """A full-mesh array restricted to the matrix columns."""
        return np.asarray(full, dtype=float).ravel()[self.below_ground()]

    def full(self, columns, air=np.nan):
        """Matrix-column values spread on the full mesh, `air` above the ground."""
        out = np.full(self.mesh.n_cells, air, dtype=float)
        out[self.below_ground()] = columns
        return out

    def predict(self, density, threads=None, order=None):
        """gz (mGal) of a full-mesh density (g/cm3) through the matrix, as vxsynth computes it.

        density: cell values (see `order` in the module help; cells above the
        ground are ignored), a number, or a model file name / "VALUE c".
        """
        if isinstance(density, (str, os.PathLike)):
            density = os.fspath(density)
        else:
            density = _model(self.mesh, density, "density", order)
        return self._s.predict(density, _threads(threads))

    def aslinearoperator(self):
        """The matrix as a scipy.sparse.linalg.LinearOperator."""
        from scipy.sparse.linalg import LinearOperator
        return LinearOperator(self.shape, matvec=self.matvec, rmatvec=self.rmatvec, dtype=float)

    def __repr__(self):
        return "Sensitivity(shape=%r, compressed=%r, compression_ratio=%.3g)" % (
            self.shape, self.compressed, self.compression_ratio)


# ---- inversion -------------------------------------------------------------------------------

class Ensemble:
    """A prior ensemble of the sparse stage (invert(..., ensemble=...) or
    vorlex.ensemble): the sparse stage run again from the same smooth model
    under other priors.  Arrays on the full mesh (g/cm3 or shares from 0 to
    1, `air` above the ground): mean, spread (standard deviation over the
    members), sign_agreement (share of the members agreeing with the
    majority in sign), body_agreement (share counting the cell part of a
    body: at least half of the member's peak of its sign); members: dict
    name -> density of each member that finished ("depth2", "depth3",
    "sensitivity", "scales0.5", "scales2" by default); member_info: dict name
    -> end ("converged", "not converged (CG budget)", ...), converged, steps,
    cg_iterations, misfit, beta, counted (in the statistics: ran to its end
    with the misfit within 5 % of the target), own_stage (the run's own
    sparse stage, its prior being the run's); bodies: list of dicts (sign, cells, centre
    (x, y, depth below the ground), agreement, members: name -> (peak, depth
    of the centre, volume) or None, peak_range, depth_range, volume_range,
    decided and why: depth_decided, peak_decided, volume_decided); table:
    the text of vxrecov_ensemble.txt."""

    def __init__(self, d):
        self.mean = d["mean"]
        self.spread = d["spread"]
        self.sign_agreement = d["sign_agreement"]
        self.body_agreement = d["body_agreement"]
        self.members = dict(d["members"])
        self.member_info = dict(d["member_info"])
        self.bodies = list(d["bodies"])
        self.table = d["table"]

    def __repr__(self):
        return "Ensemble(members=%r, bodies=%d, decided=%d)" % (
            list(self.member_info), len(self.bodies), sum(1 for b in self.bodies if b["decided"]))


class InversionResult:
    """model: final density (g/cm3, full mesh, `air` above the ground);
    predicted: its gz (mGal); table: dict of per-iteration arrays (iteration,
    stage ("smooth" or "sparse"), beta, misfit, norm_s, norm_e, norm_n,
    norm_z, model_norm, objective, cg_iterations, truncated, eps (the lp
    threshold of sparse rows, NaN on smooth rows)); initial_misfit,
    initial_norms (S, E, N, Z, total), target (NaN in mode 2), sparse_norms
    (None or (S, E, N, Z)), message (why the last stage ended);
    resolution: the diagonal of the model resolution of the smooth stage on
    the full mesh (numpy array; None unless invert(resolution=True)), and
    resolution_info: how it was estimated (dict; None likewise); ensemble: an
    Ensemble when one was asked for (ensemble=...), else None."""

    def __init__(self, d):
        self.model = d["model"]
        self.predicted = d["predicted"]
        self.table = d["table"]
        self.table["stage"] = np.array(self.table["stage"], dtype=str)
        self.sparse_norms = d["sparse_norms"]
        self.initial_misfit = d["initial_misfit"]
        self.initial_norms = d["initial_norms"]
        self.target = d["target"]
        self.message = d["message"]
        self._smooth_end = d["smooth_end"]  # where the smooth stage ended: invert(start=...)
        self.resolution = d.get("resolution")
        self.resolution_info = d.get("resolution_info")
        self.ensemble = Ensemble(d["ensemble"]) if d.get("ensemble") is not None else None

    @property
    def iterations(self):
        return int(self.table["iteration"].size)

    def __repr__(self):
        return "InversionResult(iterations=%d, misfit=%.4g, message=%r)" % (
            self.iterations, self.table["misfit"][-1], self.message)


def _ensemble_members(ensemble):
    """The members of an ensemble argument as option words (None: no ensemble; []: the defaults)."""
    if ensemble is None or ensemble is False:
        return None
    if ensemble is True:
        return []
    if isinstance(ensemble, str):
        ensemble = [ensemble]
    try:
        words = list(ensemble)
    except TypeError:
        raise ValueError("ensemble: True or a list of members, e.g. [\"depth=2\", \"sensitivity\"]") from None
    if not words or not all(isinstance(w, str) for w in words):
        raise ValueError("ensemble: True or a list of members, e.g. [\"depth=2\", \"sensitivity\"]")
    return words


def invert(data, sensitivity, mode=None, chifact=None, beta=None, initial=0.0, reference=0.0, lower=-1.0, upper=1.0,
           alphas=None, length_scales=None, active=None, weights=None, smooth_mod_dif=False, max_iterations=50,
           callback=None, air=np.nan, sparse=None, threads=None, verbose=False, order=None, start=None,
           method="schedule", sparse_controls=None, ensemble=None, resolution=False):
    """Recovers a density model as vxrecov does.

    data: an observation file (x y z value sd, in component blocks or
    not), a tuple (locations, gz, sd), a tuple (locations, values, sd,
    components) with a component name per datum (or one for all), a list of
    (component, locations, values, sd) blocks, or an `Observations` from
    read_observations.  The data must be those of the matrix's rows, datum
    by datum, component included.
    sensitivity: a Sensitivity or a matrix file name.
    mode 1 lowers beta until the misfit reaches chifact x number of data
    (chifact default 1; the first beta from the traces of G^T G and W^T W,
    or `beta` when given); mode 2 keeps `beta` fixed.  Default: mode 2 when
    beta is given, else mode 1.  chifact given with mode 2 (a fixed beta)
    raises ValueError: it would have no effect.
    initial, reference, lower, upper: g/cm3, each a number, cell values
    (1-D in cell order, or see `order` in the module help) or a model file.  alphas=(S, E, N, Z) or length_scales=(Le, Ln, Lz) (metres);
    default alphas (0.0001, 1, 1, 1), a sparse stage then taking two core
    cell widths as its length scales (as vxrecov with line 10 null).
    active: None (every cell below the
    ground), a file, or cell flags (1, 0, -1).  weights: None, a 3-D
    weighting file, or a dict or tuple of 1-D arrays (smallness, easting,
    northing, vertical; the blocks of read_weights).
    smooth_mod_dif: the reference model enters the derivative terms too.
    sparse=(ps, pe, pn, pz): lp norms (each from 0 to 2) of the smallness,
    easting, northing and vertical terms for a sparse stage after the
    smooth run (the SPARSE line of the control file); (2, 2, 2, 2) adds no
    stage.  sparse_controls: the options of the SPARSE line as a dict, e.g.
    {"steps": 40, "cg_budget": 6} (defaults steps 20, eps_floor 0.1,
    cooling 1.5, cg_budget 2: the stage's CG passes at most twice the smooth
    stage's, irls "weighted" or "density": what the IRLS weights measure,
    cell_weights "model" or "terms", beta_rule "power" or "band", scaling
    "value" or "gradient", scales 1: a factor of the length scales,
    hybrid_steps "one" or "solve" with method="hybrid": each step one IRLS
    step in one growing subspace, or a hybrid solve; the user guide's
    Section 6.6).
    callback(info): called after every iteration with a dict (iteration,
    stage, beta, misfit, model_norm, objective, cg_iterations, truncated,
    eps, model, predicted).  max_iterations: limit on the iterations of the
    smooth stage (default 50, as vxrecov); reaching it without a stop test
    raises ValueError with vxrecov's message naming the best misfit.
    start: an InversionResult of the same problem (same data, matrix, models,
    bounds, alphas, weights and settings of the smooth stage; another raises
    ValueError naming what differs): only the sparse stage given by `sparse` runs,
    from where the smooth stage of that result ended, as if it had been asked
    for in that call (the smooth stage is not run again).  The result's table
    then holds the sparse rows only; its initial misfit and norms are those of
    `start`.  After method="hybrid" the sparse steps continue that solve's
    Krylov basis, as in one call.
    method: "schedule" (the beta schedule, default) or "hybrid" (mode 1:
    beta found by the discrepancy principle inside one Krylov run per solve,
    the METHOD hybrid line of the control file).
    resolution: True computes the diagonal of the model resolution of the
    smooth stage at its last beta (the RESOLUTION line of the control file):
    result.resolution, one value per cell (0 to 1; 0 on cells held at a bound
    and on inactive cells, `air` above the ground), and
    result.resolution_info (beta, basis, passes, accuracy, trace, converged,
    held).
    ensemble: a prior ensemble of the sparse stage after it (the ENSEMBLE
    line): True for the default members (depth weighting beta 2 and 3,
    sensitivity weighting, the length scales halved and doubled), or a list
    of members as the line names them, e.g. ["depth=2", "depth=3",
    "distance", "scales=0.5"]; the result's `ensemble` holds it (Ensemble).
    """
    # Every setting is checked once, in the module, as vxrecov checks its
    # control file; the inputs are read after.
    settings = _vorlex._inversion_settings(
        mode=mode, chifact=chifact, beta=beta, alphas=alphas, length_scales=length_scales,
        smooth_mod_dif=smooth_mod_dif, max_iterations=max_iterations, sparse=sparse,
        sparse_controls=sparse_controls, method=method, ensemble=_ensemble_members(ensemble),
        resolution=resolution)
    if not isinstance(data, (str, os.PathLike)):
        loc, gz, sd, names = _data_blocks(data, "data")
        data = (loc, gz, sd) if names is None else (loc, gz, sd, names)
    else:
        data = os.fspath(data)
    if not isinstance(sensitivity, Sensitivity):
        sensitivity = Sensitivity.load(sensitivity, threads=threads)
    mesh = sensitivity.mesh
    if weights is not None and not isinstance(weights, (str, os.PathLike, dict)):
        weights = tuple(weights)
    elif isinstance(weights, os.PathLike):
        weights = os.fspath(weights)
    smooth_end = None
    if start is not None:
        if not isinstance(start, InversionResult):
            raise ValueError("start: an InversionResult of an earlier call")
        smooth_end = start._smooth_end
        if smooth_end is None:
            raise ValueError("start: this result ran no smooth stage (it was itself started from another)")
    d = sensitivity._s._invert(data, settings=settings, initial=_model(mesh, initial, "initial", order),
                               reference=_model(mesh, reference, "reference", order),
                               active=_active(mesh, active, order), lower=_model(mesh, lower, "lower", order),
                               upper=_model(mesh, upper, "upper", order), weights=weights, air=float(air),
                               callback=callback, threads=_threads(threads), verbose=verbose, start=smooth_end)
    if start is not None:
        d["initial_misfit"], d["initial_norms"] = start.initial_misfit, start.initial_norms
    return InversionResult(d)


def ensemble(data, sensitivity, members=True, sparse=(0, 0, 0, 0), **kwargs):
    """The prior ensemble of a sparse inversion: invert(data, sensitivity,
    sparse=sparse, ensemble=members, **kwargs).ensemble (an Ensemble).
    members: True for the default members, or a list such as
    ["depth=2", "depth=3", "sensitivity", "scales=0.5", "scales=2"]."""
    return invert(data, sensitivity, sparse=sparse, ensemble=members, **kwargs).ensemble


# ---- field formats and a mesh designed from the data (vximport, vxmesh) ---------------

def design_mesh(locations, topography=None, cell=None, margin=1.0, growth=1.4, pad=1.0, top=None,
                layer_growth=1.15, depth=1.0, ztop=None, power_of_two=True, accuracy=0.05, cores=2, path=None,
                crs=None):
    """A mesh designed from the stations (and the ground), as vxmesh designs it.

    locations: an (n, 3) array, a data file, or data as `invert` takes them.
    topography: None, a topography file, an (m, 3) array of x, y, ground,
    or a terrain model (a raster GDAL reads, .tif .asc ..., or .xyz points;
    crs: the stations' CRS when the raster is in another one).
    cell: core cell width (None: from the station spacing); margin: core cells
    beyond the stations; growth, pad: growth factor and reach (survey widths)
    of the horizontal padding; top, layer_growth, depth: first layer (None:
    the core cell width), its growth with depth, bottom in survey widths below
    the lowest ground; ztop: None for the highest ground (or below the lowest
    station without topography); power_of_two: fit each count at or just below
    a power of two; accuracy, cores: for the estimate of the run.  path: the
    mesh file to write (None: none).

    Returns (mesh, info): info holds "summary" (vxmesh's line), "notes" (per
    axis), "cell", "core", "padding", "estimate" (text) and the estimate's
    numbers ("compression_ratio", "matrix_bytes", "vxmatrx_seconds",
    "vxrecov_seconds", "vxmatrx_memory", "vxrecov_memory", "cells_below").
    """
    if cell is not None and not float(cell) > 0:
        raise ValueError("cell: a width in metres above 0")
    if isinstance(locations, (str, os.PathLike)):
        loc = read_locations(locations)
    elif _is_blocks(locations) or isinstance(locations, Observations):
        loc = _data_blocks(locations, "locations", with_values=None)[0]
    else:
        loc = np.asarray(locations, dtype=float)
    mesh, info = _vorlex._design_mesh(loc, _topography(topography), 0.0 if cell is None else float(cell),
                                      float(margin), float(growth), float(pad), 0.0 if top is None else float(top),
                                      float(layer_growth), float(depth), None if ztop is None else float(ztop),
                                      bool(power_of_two), float(accuracy), int(cores),
                                      "" if crs is None else str(crs))
    if path is not None:
        write_mesh(path, mesh)
    return mesh, info


def import_stations(table, path=None, crs=None, from_crs=None, floor=0.02, rel=0.02, lift=0.0, component="gz",
                    terrain=None, **columns):
    """A station table (CSV, ';' or tab separated, or whitespace text with a
    header naming the columns) as vximport reads it.

    columns: x=, y=, lon=, lat=, z=, value=, sd= name a column (header name or
    1-based number); otherwise the common names are recognised (see
    vximport --help).  crs: the metric CRS of the mesh ("utm=33N",
    "EPSG:32633", a PROJ string), needed for longitude and latitude, which
    PROJ projects; from_crs: the table's CRS (default EPSG:4326 for lon/lat).
    floor, rel: sd = floor + rel*|value| when there is no error column.  lift:
    metres added to the elevations; terrain: a raster or .xyz file giving the
    elevation when the table has none.  path: the observation (or locations)
    file to write, as vximport writes it.

    Returns an `Observations` (locations, values, sd, components) when the
    table has an anomaly column, else the (n, 3) locations.
    """
    loc, values, sd, names, _ = _vorlex._import_stations(
        os.fspath(table), None if path is None else os.fspath(path), dict(columns), "" if crs is None else str(crs),
        "" if from_crs is None else str(from_crs), float(floor), float(rel), float(lift), str(component),
        "" if terrain is None else os.fspath(terrain))
    if values is None:
        return loc
    return Observations(loc, values, sd, names)


def import_terrain(terrain, mesh, crs=None, path=None):
    """The ground of a terrain model (any raster GDAL reads, or an .xyz text
    file of scattered points) at the nodes and cell centres of the mesh top,
    as ``vximport terrain`` resamples it: an (m, 3) array of x, y, elevation,
    written as a topography file when `path` is given.  crs: the mesh's CRS
    when the raster is in another one."""
    if isinstance(mesh, (str, os.PathLike)):
        mesh = read_mesh(mesh)
    pts, _ = _vorlex._import_terrain(os.fspath(terrain), mesh, "" if crs is None else str(crs),
                                     None if path is None else os.fspath(path))
    return pts


__all__ += ["design_mesh", "import_stations", "import_terrain"]
