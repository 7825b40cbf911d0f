// vxvtk: the .vtr file is read back with the real VTK library (Debian's
// python3-vtk9 through /usr/bin/python3) and checked cell by cell: geometry
// with elevation up, values, NaN and the HIDDENCELL ghost flag for air.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

const char* const python = "/usr/bin/python3";

bool have_vtk() {
  const std::string cmd = std::string(python) + " -c 'import vtk' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// 3 x 2 x 4 cells with uneven widths, top at 50 m.  Cell values 0.01*p for
// the 1-based position p; column (i=2, j=1) has its top cell marked air.
struct VtkFixture {
  vxtest::TempDir dir;
  VtkFixture() {
    vxtest::write_file(dir.file("mesh.txt"), "3 2 4\n100 200 50\n10 20 40\n5 15\n1 2 4 8\n");
    std::string model;
    for (int p = 1; p <= 24; ++p) model += (p == 5 ? std::string("-1.00000E+02") : std::to_string(0.01 * p)) + "\n";
    vxtest::write_file(dir.file("model.den"), model);
    // Ground at 48.5 m over the whole mesh: the top cell (1 m) and the
    // second (2 m, cut by the surface) of every column are air.
    vxtest::write_file(dir.file("topo.dat"), "4\n0 0 48.5\n300 0 48.5\n0 400 48.5\n300 400 48.5\n");
  }

  // Checks the file with VTK; `air_layers` top layers of every column are
  // expected hidden besides the -100 cell.  Returns the script's output,
  // which ends with "VTK-CHECK-OK" on success.
  std::string check(const std::string& vtr, const std::string& name, int air_layers) {
    const std::string script = R"PY(
import math, sys, vtk
path, name, air_layers = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = vtk.vtkXMLRectilinearGridReader(); r.SetFileName(path); r.Update()
g = r.GetOutput()
nx, ny, nz = 3, 2, 4
xn = [100, 110, 130, 170]; yn = [200, 205, 220]; zn = [0, 1, 3, 7, 15]; ztop = 50.0
def fail(msg):
    print("VTK-CHECK-FAIL", msg); sys.exit(1)
if g.GetDimensions() != (nx + 1, ny + 1, nz + 1): fail("dimensions %s" % (g.GetDimensions(),))
if g.GetBounds() != (100.0, 170.0, 200.0, 220.0, 35.0, 50.0): fail("bounds %s" % (g.GetBounds(),))
z = g.GetZCoordinates()
zs = [z.GetValue(q) for q in range(z.GetNumberOfTuples())]
if zs != sorted(zs): fail("z not increasing %s" % zs)
vals = g.GetCellData().GetArray(name)
if vals is None: fail("no array " + name)
ghost = g.GetCellData().GetArray("vtkGhostType")
if ghost is None or ghost.GetDataType() != vtk.VTK_UNSIGNED_CHAR: fail("no unsigned-char vtkGhostType")
nhidden = 0
for j in range(ny):
    for i in range(nx):
        for k in range(nz):
            p = 1 + k + i * nz + j * nz * nx
            vid = i + nx * (j + ny * (nz - 1 - k))
            b = g.GetCell(vid).GetBounds()
            want = (xn[i], xn[i + 1], yn[j], yn[j + 1], ztop - zn[k + 1], ztop - zn[k])
            if any(abs(u - w) > 1e-9 for u, w in zip(b, want)): fail("cell %d bounds %s want %s" % (p, b, want))
            hidden = p == 5 or k < air_layers
            v = vals.GetValue(vid)
            if hidden:
                nhidden += 1
                if not math.isnan(v) or ghost.GetValue(vid) != 32 or g.IsCellVisible(vid):
                    fail("cell %d should be hidden: %r %d" % (p, v, ghost.GetValue(vid)))
            else:
                if abs(v - 0.01 * p) > 1e-9 or ghost.GetValue(vid) != 0 or not g.IsCellVisible(vid):
                    fail("cell %d value %r ghost %d" % (p, v, ghost.GetValue(vid)))
print("hidden", nhidden)
print("VTK-CHECK-OK")
)PY";
    vxtest::write_file(dir.file("check.py"), script);
    const std::string out = dir.file("check.out");
    const std::string cmd = std::string(python) + " " + dir.file("check.py") + " " + dir.file(vtr) + " " + name + " " +
                            std::to_string(air_layers) + " >" + out + " 2>&1";
    std::system(cmd.c_str());
    return vxtest::read_file(out);
  }
};

}  // namespace

TEST(VxvtkProgram, ParaViewReadsGeometryValuesAndBlanking) {
  if (!have_vtk()) GTEST_SKIP() << "python3-vtk9 is not installed (tools/setup.sh installs it)";
  VtkFixture f;
  // Model alone: only the -100 cell is hidden; default name and output.
  auto r = vxtest::run_program("vxvtk", {"mesh.txt", "model.den"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(vxtest::file_exists(f.dir.file("model.vtr")));
  std::string res = f.check("model.vtr", "density", 0);
  EXPECT_NE(res.find("VTK-CHECK-OK"), std::string::npos) << res;
  EXPECT_NE(res.find("hidden 1\n"), std::string::npos) << res;

  // With the topography the two top layers are hidden too (the -100 cell
  // lies in the top layer).
  r = vxtest::run_program("vxvtk", {"mesh.txt", "model.den", "topo.dat", "name=sens", "out=t.vtr"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  res = f.check("t.vtr", "sens", 2);
  EXPECT_NE(res.find("VTK-CHECK-OK"), std::string::npos) << res;
  EXPECT_NE(res.find("hidden 12\n"), std::string::npos) << res;
}

TEST(VxvtkProgram, UsageAndInputErrors) {
  VtkFixture f;
  vxtest::write_file(f.dir.file("short.den"), "1\n2\n3\n");
  struct Case { std::vector<std::string> args; const char* text; };
  const Case cases[] = {
      {{"mesh.txt"}, "Usage: vxvtk mesh model [topo|null]"},
      {{"mesh.txt", "model.den", "null", "colour=red"}, "ERROR: unknown argument colour=red"},
      {{"mesh.txt", "model.den", "out="}, "ERROR: empty output file name in out="},
      {{"mesh.txt", "missing.den"}, "ERROR: model file not found: missing.den"},
      {{"mesh.txt", "short.den"}, "ERROR: end reached reading model file short.den"},
      {{"nomesh.txt", "model.den"}, "ERROR: mesh file not found: nomesh.txt"},
      {{"mesh.txt", "model.den", "out=model.den"}, "ERROR: the VTK file would overwrite the input file model.den"},
      {{"mesh.txt", "model.den", "out=../" + f.dir.path().substr(f.dir.path().rfind('/') + 1) + "/mesh.txt"},
       "ERROR: the VTK file would overwrite the input file mesh.txt"},
  };
  const std::string model = vxtest::read_file(f.dir.file("model.den")), mesh = vxtest::read_file(f.dir.file("mesh.txt"));
  for (const auto& c : cases) {
    const auto r = vxtest::run_program("vxvtk", c.args, f.dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
  EXPECT_FALSE(vxtest::file_exists(f.dir.file("model.vtr")));
  EXPECT_EQ(vxtest::read_file(f.dir.file("model.den")), model);
  EXPECT_EQ(vxtest::read_file(f.dir.file("mesh.txt")), mesh);
}

// An output name that is a device is written into (/dev/null stays the
// device, /dev/stdout reaches the console); a symbolic link at the output
// name is refused and left with its target as they were.
TEST(VxvtkProgram, OutputsNamingDevicesAndLinks) {
  VtkFixture f;
  namespace fs = std::filesystem;
  auto r = vxtest::run_program("vxvtk", {"mesh.txt", "model.den", "out=/dev/null"}, f.dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
  r = vxtest::run_program("vxvtk", {"mesh.txt", "model.den", "out=/dev/stdout"}, f.dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("<VTKFile"), std::string::npos);
  EXPECT_FALSE(vxtest::file_exists(f.dir.file("model.vtr")));

  vxtest::write_file(f.dir.file("target.txt"), "kept");
  fs::create_symlink(f.dir.file("target.txt"), f.dir.file("link.vtr"));
  r = vxtest::run_program("vxvtk", {"mesh.txt", "model.den", "out=link.vtr"}, f.dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("\nERROR: cannot write link.vtr\nit is a symbolic link: name the file it points to, or remove "
                       "the link\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_symlink(f.dir.file("link.vtr")));
  EXPECT_EQ(vxtest::read_file(f.dir.file("target.txt")), "kept");
}

// vxrecov's resolution file becomes an array named "resolution" (its
// values are no densities); a name given still wins.
TEST(VxvtkProgram, ResolutionFileArrayName) {
  VtkFixture f;
  vxtest::write_file(f.dir.file("vxrecov_resolution.den"), vxtest::read_file(f.dir.file("model.den")));
  auto r = vxtest::run_program("vxvtk", {"mesh.txt", "vxrecov_resolution.den"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(vxtest::read_file(f.dir.file("vxrecov_resolution.vtr")).find("Name=\"resolution\""), std::string::npos);
  r = vxtest::run_program("vxvtk", {"mesh.txt", "vxrecov_resolution.den", "name=R"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(vxtest::read_file(f.dir.file("vxrecov_resolution.vtr")).find("Name=\"R\""), std::string::npos);
}

// "ensemble" adds the prior ensemble beside the model: the four summaries
// and each member, by name, checked value by value with VTK; without an
// ensemble in the folder it is an ERROR.
TEST(VxvtkProgram, EnsembleArraysBesideTheModel) {
  VtkFixture f;
  const auto none = vxtest::run_program("vxvtk", {"mesh.txt", "model.den", "null", "ensemble"}, f.dir.path());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.out.find("ERROR: no prior ensemble beside model.den"), std::string::npos) << none.out;
  const char* files[] = {"mean", "spread", "sign", "body", "depth3", "scales0.5"};
  for (int q = 0; q < 6; ++q) {
    std::string t = "! run identifier: test\n";
    for (int p = 1; p <= 24; ++p) t += (p == 5 ? std::string("-1.00000E+02") : std::to_string(q + 0.001 * p)) + "\n";
    vxtest::write_file(f.dir.file(std::string("vxrecov_ens_") + files[q] + ".den"), t);
  }
  const auto r = vxtest::run_program("vxvtk", {"mesh.txt", "model.den", "null", "ensemble", "out=e.vtr"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("array \"density\" and 6 of the ensemble written to e.vtr"), std::string::npos) << r.out;
  if (!have_vtk()) GTEST_SKIP() << "python3-vtk9 is not installed (tools/setup.sh installs it)";
  const std::string script = R"PY(
import math, sys, vtk
r = vtk.vtkXMLRectilinearGridReader(); r.SetFileName(sys.argv[1]); r.Update()
cd = r.GetOutput().GetCellData()
names = ["density", "ensemble_mean", "ensemble_spread", "sign_agreement", "body_agreement",
         "member_depth3", "member_scales0.5"]
got = [cd.GetArrayName(q) for q in range(cd.GetNumberOfArrays()) if cd.GetArrayName(q) != "vtkGhostType"]
if got != names: print("VTK-CHECK-FAIL", got); sys.exit(1)
for q, name in enumerate(names[1:]):
    a = cd.GetArray(name)
    # mesh cell (i=0, j=0, k=1) is position 2 of the file; VTK cell i + nx*(j + ny*(nz-1-k))
    if abs(a.GetValue(0 + 3 * (0 + 2 * 2)) - (q + 0.002)) > 1e-9: print("VTK-CHECK-FAIL", name); sys.exit(1)
print("VTK-CHECK-OK")
)PY";
  vxtest::write_file(f.dir.file("ens.py"), script);
  const std::string cmd = std::string(python) + " " + f.dir.file("ens.py") + " " + f.dir.file("e.vtr") + " >" +
                          f.dir.file("ens.out") + " 2>&1";
  std::system(cmd.c_str());
  const std::string out = vxtest::read_file(f.dir.file("ens.out"));
  EXPECT_NE(out.find("VTK-CHECK-OK"), std::string::npos) << out;
}
