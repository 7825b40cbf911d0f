"""The field formats and the mesh design from Python equal the programs'
(vximport, vxmesh): the same library code, the same files."""

import numpy as np
import pytest

import vorlex
from conftest import SURVEY, run_program

TABLE = ("station;lon;lat;elev;gz;err\n"
         "1;15.0;47.0;1000.5;0.52;0.03\n"
         "2;15.0123;47.0061;1010.2;0.61;0.03\n"
         "3;14.9871;46.9950;990.0;-0.13;0.04\n")


def data_lines(path):
    """The lines of a written file after its comment lines (these name the inputs as given)."""
    return [l for l in path.read_text().splitlines() if not l.startswith("!")]


@pytest.mark.skipif(not vorlex._vorlex.projection_available, reason="this build has no PROJ")
def test_import_stations_writes_the_file_of_vximport(tmp_path):
    (tmp_path / "st.csv").write_text(TABLE)
    run_program("vximport", ["stations", "st.csv", "prog.grv", "crs=utm=33N", "lift=0.5"], tmp_path)
    obs = vorlex.import_stations(tmp_path / "st.csv", path=tmp_path / "py.grv", crs="utm=33N", lift=0.5)
    assert data_lines(tmp_path / "py.grv") == data_lines(tmp_path / "prog.grv")
    assert "! coordinates projected from EPSG:4326" in (tmp_path / "py.grv").read_text()
    assert obs.components == ["gz"] * 3
    np.testing.assert_allclose(obs.sd, [0.03, 0.03, 0.04])
    np.testing.assert_allclose(obs.locations[:, 2], [1001.0, 1010.7, 990.5])
    back = vorlex.read_observations(tmp_path / "py.grv")
    np.testing.assert_allclose(back.locations[:, :2], obs.locations[:, :2], atol=1e-4)
    with pytest.raises(ValueError, match="PROJ does not know the CRS crs=EPSG:99999"):
        vorlex.import_stations(tmp_path / "st.csv", crs="EPSG:99999")
    with pytest.raises(ValueError, match=r"line 2, column 1 \(lon\): 500000 is not a longitude"):
        (tmp_path / "bad.csv").write_text("lon,lat,z\n500000,5200000,10\n")
        vorlex.import_stations(tmp_path / "bad.csv", crs="utm=33N")


def test_design_mesh_is_the_mesh_of_vxmesh(tmp_path):
    run_program("vxmesh", [SURVEY / "obs.loc", SURVEY / "topo.dat", "out=prog.txt"], tmp_path)
    mesh, info = vorlex.design_mesh(SURVEY / "obs.loc", topography=SURVEY / "topo.dat", path=tmp_path / "py.txt")
    prog = vorlex.read_mesh(tmp_path / "prog.txt")
    for a in ("xn", "yn", "zn"):
        np.testing.assert_array_equal(getattr(mesh, a), getattr(prog, a))
    assert mesh.ztop == prog.ztop
    assert info["cell"] == 50.0 and info["compression_ratio"] > 1
    assert "from the station spacing" in info["summary"]
    # Options as vxmesh's; a bad value is the program's message.
    mesh2, _ = vorlex.design_mesh(vorlex.read_locations(SURVEY / "obs.loc"), cell=25.0, power_of_two=False)
    assert mesh2.dx[mesh2.shape[0] // 2] == 25.0
    with pytest.raises(ValueError, match="growth= must lie from 1 to 3"):
        vorlex.design_mesh(SURVEY / "obs.loc", growth=0.5)


def test_import_terrain_writes_the_file_of_vximport(tmp_path):
    mesh, _ = vorlex.design_mesh(SURVEY / "obs.loc", path=tmp_path / "mesh.txt")
    pts = np.array([[x, y, 1000.0 + 0.01 * x] for x in (-2000.0, 3000.0) for y in (-2000.0, 3000.0)])
    np.savetxt(tmp_path / "ground.xyz", pts, fmt="%.3f")
    run_program("vximport", ["terrain", "ground.xyz", "mesh.txt", "prog.dat"], tmp_path)
    got = vorlex.import_terrain(tmp_path / "ground.xyz", tmp_path / "mesh.txt", path=tmp_path / "py.dat")
    assert data_lines(tmp_path / "py.dat") == data_lines(tmp_path / "prog.dat")
    assert got.shape == ((2 * mesh.shape[0] + 1) * (2 * mesh.shape[1] + 1), 3)
    np.testing.assert_allclose(got[:, 2], 1000.0 + 0.01 * got[:, 0], atol=1e-6)
