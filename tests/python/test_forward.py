"""Forward modelling from Python against vxfield."""

import numpy as np
import pytest

import vorlex
from conftest import FIELD, printed, run_program


@pytest.mark.parametrize("case", ["survey", "field"])
def test_forward_equals_vxfield_to_the_printed_digits(case, survey, tmp_path):
    if case == "survey":
        d = survey
        files = ["mesh.txt", "obs.loc", "true_model.den", "topo.dat"]
    else:
        d = tmp_path
        for f in ["mesh.txt", "obs.loc", "model.den", "topo.dat"]:
            (d / f).write_bytes((FIELD / f).read_bytes())
        files = ["mesh.txt", "obs.loc", "model.den", "topo.dat"]
    run_program("vxfield", files, d)
    loc_f, gz_f = vorlex.read_predicted(d / "vxfield.grv")

    mesh = vorlex.read_mesh(d / files[0])
    loc = vorlex.read_locations(d / files[1])
    model = vorlex.read_model(d / files[2], mesh)
    gz = vorlex.forward(mesh, loc, model, topography=d / files[3], threads=2)
    assert printed(gz) == printed(gz_f)
    np.testing.assert_array_equal(printed(loc.ravel(), "%17.9E"), printed(loc_f.ravel(), "%17.9E"))
    # Topography given as points instead of a file, one thread: the same numbers.
    gz1 = vorlex.forward(mesh, loc, model, topography=vorlex.read_topography(d / files[3]), threads=1)
    np.testing.assert_array_equal(gz1, gz)


def test_written_predicted_file_is_the_programs_file(survey):
    run_program("vxfield", ["mesh.txt", "obs.loc", "true_model.den"], survey)
    loc, gz = vorlex.read_predicted(survey / "vxfield.grv")
    vorlex.write_predicted(survey / "again.grv", loc, gz)
    mesh = vorlex.read_mesh(survey / "mesh.txt")
    gz_py = vorlex.forward(mesh, loc, vorlex.read_model(survey / "true_model.den", mesh))
    vorlex.write_predicted(survey / "python.grv", loc, gz_py)
    assert (survey / "python.grv").read_text() == (survey / "vxfield.grv").read_text()


def test_a_point_mass_like_block_has_positive_gz_above_it():
    # One dense cell in the middle of a 5 x 5 x 5 mesh of 10 m cells: gz is
    # positive and largest straight above it, and drops with height.
    mesh = vorlex.Mesh(origin=(0, 0, 100), dx=[10] * 5, dy=[10] * 5, dz=[10] * 5)
    model = np.zeros(mesh.n_cells)
    model[mesh.cell_index(2, 2, 2)] = 1.0
    loc = np.array([[25, 25, 101], [25, 25, 200], [5, 5, 101]])
    gz = vorlex.forward(mesh, loc, model)
    assert gz[0] > gz[1] > 0 and gz[0] > gz[2] > 0


def test_calls_from_several_python_threads_give_the_serial_results(survey):
    from concurrent.futures import ThreadPoolExecutor

    mesh = vorlex.read_mesh(survey / "mesh.txt")
    loc = vorlex.read_locations(survey / "obs.loc")
    models = [vorlex.read_model(survey / "true_model.den", mesh) * f for f in (1.0, -0.5, 2.0, 0.25)]
    serial = [vorlex.forward(mesh, loc, m, topography=survey / "topo.dat", threads=1) for m in models]
    with ThreadPoolExecutor(4) as ex:
        par = list(ex.map(lambda m: vorlex.forward(mesh, loc, m, topography=survey / "topo.dat", threads=1),
                          models))
    for a, b in zip(serial, par):
        np.testing.assert_array_equal(a, b)


def test_ctrl_c_interrupts_a_long_forward_run():
    # The signal comes from a timer thread, which can only run while the
    # call has released the GIL.
    import os
    import signal
    import threading
    import time

    mesh = vorlex.Mesh(origin=(0, 0, 0), dx=[10] * 60, dy=[10] * 60, dz=[10] * 40)
    # 14,400 data: the whole run takes about 15 s on two cores, so a run
    # that ignored the signal would finish long after the bound below.
    g = np.linspace(5, 595, 120)
    loc = np.column_stack([np.repeat(g, 120), np.tile(g, 120), np.full(14400, 1.0)])
    model = np.full(mesh.n_cells, 0.1)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    t0 = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        vorlex.forward(mesh, loc, model, threads=2)
    timer.join()
    # A KeyboardInterrupt alone proves nothing: Python also raises it after a
    # run that ignored the signal and finished.  The time tells them apart.
    assert time.monotonic() - t0 < 5.0
    # The module works normally afterwards.
    assert vorlex.forward(mesh, loc[:1], model, threads=1)[0] > 0


def test_components_equal_vxfield_components(tmp_path):
    for f in ["mesh.txt", "obs.loc", "model.den", "topo.dat"]:
        (tmp_path / f).write_bytes((FIELD / f).read_bytes())
    run_program("vxfield", ["mesh.txt", "obs.loc", "model.den", "topo.dat", "components=gzz,gz,gx"], tmp_path)
    mesh = vorlex.read_mesh(tmp_path / "mesh.txt")
    loc = vorlex.read_locations(tmp_path / "obs.loc")
    model = vorlex.read_model(tmp_path / "model.den", mesh)
    v = vorlex.forward(mesh, loc, model, topography=tmp_path / "topo.dat", threads=2, components=["gzz", "gz", "gx"])
    assert v.shape == (len(loc), 3)
    for q, c in enumerate(["gzz", "gz", "gx"]):
        _, f = vorlex.read_predicted(tmp_path / ("vxfield_%s.grv" % c))
        assert printed(v[:, q]) == printed(f)
    # gz alone is the plain forward.
    np.testing.assert_array_equal(v[:, 1], vorlex.forward(mesh, loc, model, topography=tmp_path / "topo.dat"))
    with pytest.raises(Exception, match="unknown gravity component: gzx"):
        vorlex.forward(mesh, loc, model, components=["gzx"])
    # Names in any case, as in data files and on the command line.
    np.testing.assert_array_equal(vorlex.forward(mesh, loc, model, topography=tmp_path / "topo.dat", threads=2,
                                                 components=["GZZ", "Gz", "gX"]), v)
