// Mesh file: one table of faulty files with the message each one stops with,
// and the free-format rules a good file may use.
#include <gtest/gtest.h>

#include <string>

#include "frame_mod.h"
#include "mesh_mod.h"
#include "test_support.h"

using namespace vx;
using vxtest::TempDir;

// Counts and groups may be followed by ignored words, use n*v repeats and run over lines: dx = 10,
// 10, 10 from x0 = -10 gives nodes 0, 10, 20; dy = 4 and 6 on two lines from y0 = 5 give 9 and 15;
// dz = 5, 5 gives 0, 5, 10.
TEST(MeshFile, GroupsMayUseRepeatsAndSpanLines) {
  TempDir dir;
  const std::string f = dir.file("mesh.txt");
  vxtest::write_file(f, "3 2 2  extra words\n-10 5 100 ignored\n3*10.\n4\n6\n2*5 \n");
  const Mesh m = read_mesh(f);
  EXPECT_EQ(m.xn, (std::vector<double>{-10, 0, 10, 20}));
  EXPECT_EQ(m.yn, (std::vector<double>{5, 9, 15}));
  EXPECT_EQ(m.zn, (std::vector<double>{0, 5, 10}));
  EXPECT_EQ(m.ztop, 100.0);
}

// The cases share one file, rewritten each time; ADD_FAILURE, unlike FAIL, lets the loop go on to
// the later cases.
TEST(MeshFile, FaultyFilesStopWithTheReadErrorAndWhere) {
  TempDir dir;
  const std::string f = dir.file("mesh.txt");
  // Read errors open with a blank line and the file name, then name the line, or the lines of a
  // group spread over several, holding the fault.
  const std::string head = "\nERROR reading mesh file: " + f + "\n";
  struct Case {
    const char* what;
    std::string text;
    std::string console;  // the whole console text of the stop
  };
  // Range example: y0 = 9e7 plus dy(1) = 5e6 and dy(2) = 6e6 ends at 1.01e8, beyond 1e8, so dy(2)
  // is named; count errors use their own message, and 2147483647 x 2 already exceeds the limit, as
  // does a product too large for 64 bits.
  const Case cases[] = {
      {"count not an integer", "2 2 x\n", head + "line 1: the cell counts nx ny nz expected (finite numbers)\n"},
      {"origin overflows", "1 1 1\n0 1e400 0\n1\n1\n1\n", head + "line 2: x0 y0 ztop expected (finite numbers)\n"},
      {"origin nan", "1 1 1\nnan 0 0\n1\n1\n1\n", head + "line 2: x0 y0 ztop expected (finite numbers)\n"},
      {"width Infinity", "2 1 1\n0 0 0\n10 Infinity\n1\n1\n",
       head + "line 3: 2 cell widths along x expected (finite numbers)\n"},
      {"zero thickness", "1 1 3\n0 0 0\n1\n1\n0 0 100\n",
       head + "line 5: dz(1) = 0; every cell width must be greater than 0\n"},
      {"negative width on a second line", "3 1 1\n0 0 0\n10\n10 -10\n1\n1\n",
       head + "lines 3-4: dx(3) = -10; every cell width must be greater than 0\n"},
      {"file ends inside group 5", "1 1 3\n0 0 0\n1\n1\n1 1\n",
       head + "the file ends before all 3 cell thicknesses were read\n"},
      {"huge header, short file", "200000000 1 1\n0 0 0\n1 2 3\n",
       head + "the file ends before all 200000000 cell widths along x were read\n"},
      {"width far beyond the range of coordinates", "2 1 1\n0 0 0\n1.5e308 1.5e308\n1\n1\n",
       head + "line 3: dx(1) = 1.5e+308 ends the mesh at easting 1.5e+308; coordinates and widths must lie within "
              "+-1e8 m\n"},
      // Finite but huge coordinates and widths would give NaN in the kernels.
      {"origin beyond 1e8 m", "1 1 1\n0 1e200 0\n1\n1\n1\n",
       head + "line 2: y0 = 1e+200; coordinates and widths must lie within +-1e8 m\n"},
      {"top elevation beyond 1e8 m", "1 1 1\n0 0 -2e8\n1\n1\n1\n",
       head + "line 2: ztop = -2e+08; coordinates and widths must lie within +-1e8 m\n"},
      {"widths that carry the last node beyond 1e8 m", "1 3 1\n0 9e7 0\n1\n5e6 6e6 1\n1\n",
       head + "line 4: dy(2) = 6e+06 ends the mesh at northing 1.01e+08; coordinates and widths must lie within +-1e8 m\n"},
      {"thicknesses that carry the bottom beyond 1e8 m", "1 1 2\n0 0 0\n1\n1\n6e7\n6e7\n",
       head + "lines 5-6: dz(2) = 6e+07 ends the mesh at elevation -1.2e+08; coordinates and widths must lie within "
              "+-1e8 m\n"},
      {"zero count", "0 1 1\n", "\nERROR: cell counts in mesh file " + f + " must be at least 1 (nx, ny, nz = 0, 1, 1).\n"},
      {"cell count beyond 32 bits", "2147483647 2 1\n",
       "\nERROR: mesh in " + f + " has too many cells (2147483647 x 2 x 1); at most 2147483647 are supported.\n"},
      {"product overflows 64 bits", "2147483647 2147483647 2147483647\n",
       "\nERROR: mesh in " + f +
           " has too many cells (2147483647 x 2147483647 x 2147483647); at most 2147483647 are supported.\n"},
  };
  for (const Case& c : cases) {
    vxtest::write_file(f, c.text);
    try {
      // read_mesh reports a faulty file by throwing Stop, caught below.
      read_mesh(f);
      ADD_FAILURE() << c.what << ": no stop";
    } catch (const Stop& s) {
      // The stop carries the same text for the console and for the log.
      EXPECT_EQ(s.console, c.console) << c.what;
      EXPECT_EQ(s.log, c.console) << c.what;
    }
  }
}
