/*
 * Tests get_active_cells and set_inactive_values on a 2 x 2 x 3 mesh. Calls that may stop run
 * through run_child, so each test checks the exit code, console text and log text of a child
 * process. The cases are the null file, flags with air columns, bad or missing files, no active
 * cell, and inactive value lists.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "active_mod.h"
#include "frame_mod.h"
#include "test_support.h"

using namespace vx;
using vxtest::TempDir;

namespace {

using Outcome = vxtest::ChildOutcome;
using vxtest::run_child;

// 2 x 2 x 3 mesh (nx, ny, nz).
Mesh small_mesh() { return make_mesh(2, 2, 3, 0.0, 0.0, 0.0, {1, 1}, {1, 1}, {1, 1, 1}); }

}  // namespace

TEST(ActiveCells, NullMakesEveryCellActiveAndReports) {
  TempDir dir;
  const Mesh mesh = small_mesh();
  const Outcome o = run_child(dir, [&] {
    const ActiveCells act = get_active_cells("null", mesh, ColumnCounts(4, 0));
    // With "null" and no air cells, all 12 cells are active and numbered 1 to 12 in cell order.
    // Each failed check exits with its own code.
    if (act.ncell != 12 || act.ninf != 0) _exit(3);
    for (int c = 0; c < 12; ++c)
      if (act.index[c] != c + 1) _exit(4);
  });
  EXPECT_EQ(o.code, 0);
  // The summary goes to the log only; the console stays empty.
  EXPECT_EQ(o.console, "");
  EXPECT_EQ(o.log,
            "                   # of cells: 2 x 2 x 3\n"
            "             total # of cells:      12\n"
            "        # of cells below topo:      12\n"
            "\n");
}

TEST(ActiveCells, FileFlagsTopographyAndNumbering) {
  TempDir dir;
  const Mesh mesh = small_mesh();
  // Column (0,0) has one air cell whose flag is 1; -1 cells in two columns.
  ColumnCounts above(4, 0);
  // Air counts per column: (0,0) has one air cell and (1,1) has all three.
  above[column_index(mesh, 0, 0)] = 1;
  above[column_index(mesh, 1, 1)] = 3;
  // Flags per column (k down): (0,0) 1 -1 1 with the 1 in the air; (1,0) 0 1 1;
  // (0,1) -1 1 -1; (1,1) 1 1 1, all in the air.  Free format with repeats.
  vxtest::write_file(dir.file("act.txt"), "1 -1 1\n0 2*1, -1\n\n1 -1 3*1\n");
  const Outcome o = run_child(dir, [&] {
    const ActiveCells act = get_active_cells(dir.file("act.txt"), mesh, above);
    // Traced per column: (0,0) air, -1, 1 gives 0, -1, 1; (1,0) 0, 1, 1 gives 0, 2, 3; (0,1) -1,
    // 1, -1 gives -2, 4, -3; (1,1) all air gives zeros. Active cells count up from 1 and -1 flags
    // count down from -1. Air cells and 0 flags get 0 whatever their flag.
    const std::vector<int> expect = {0, -1, 1, 0, 2, 3, -2, 4, -3, 0, 0, 0};
    if (act.index != expect) _exit(3);
    if (act.ncell != 4 || act.ninf != 3) _exit(4);
  });
  EXPECT_EQ(o.code, 0);
  // Here 5 inactive equals 12 cells less 4 active less 3 inf, and 8 below topo equals 12 less the
  // 4 air cells.
  EXPECT_EQ(o.log,
            "active cells were read from file: " + dir.file("act.txt") + "\n"
            "                   # of cells: 2 x 2 x 3\n"
            "             total # of cells:      12\n"
            "            # of active cells:       4\n"
            "        # of cells below topo:       8\n"
            "    # of inactive cells (inf):       3\n"
            "          # of inactive cells:       5\n"
            "\n");
}

TEST(ActiveCells, BadFilesStopWithTheirMessage) {
  TempDir dir;
  const Mesh mesh = small_mesh();
  const std::string name = dir.file("act.txt");
  struct Case { std::string text, message; };
  const std::string twelve = "12 values expected (one per cell: 2 x 2 x 3)";
  // Values past the twelfth on the last line read are ignored, but a value on any later line is an
  // error. Value positions in the messages count from 1.
  const Case cases[] = {
      {"12*1\n", ""},  // reference: reads fine
      {"11*1\n", "\nERROR: end reached reading active cell file " + name + "\nthe file ends after 11 values; " + twelve +
                     "\n"},
      {"5*1 x 6*1\n",
       "\nERROR reading active cell file " + name + "\nline 1: value 6 is not an integer (-1, 0 or 1)\n"},
      {"12*1\n1\n", "\nERROR: too many values in active cell file " + name + "\n" + twelve +
                        "; a further value stands on line 2\n"},
      {"12*1 1 1\n", ""},  // extra numbers on the last line used are not seen
      {"11*1 2\n", "\nERROR: values in the active cell file should be -1, 0 or 1.\n" + name + "\nvalue 12 is 2\n"},
      {"1 1 1 -2 8*1\n", "\nERROR: values in the active cell file should be -1, 0 or 1.\n" + name + "\nvalue 4 is -2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vxtest::write_file(name, c.text);
    const Outcome o = run_child(dir, [&] { get_active_cells(name, mesh, ColumnCounts(4, 0)); });
    // A stop exits with code 1 and shows the message on the console.
    EXPECT_EQ(o.code, c.message.empty() ? 0 : 1);
    EXPECT_EQ(o.console, c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(o.log, c.message);  // the stop comes before the report
    }
  }
  // A missing file stops with its own message.
  const Outcome missing = run_child(dir, [&] { get_active_cells(dir.file("nofile.txt"), mesh, ColumnCounts(4, 0)); });
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.console, "\n ERROR: active cells file not found: " + dir.file("nofile.txt") + "\n");
}

TEST(ActiveCells, AllInactiveStopsAfterTheReport) {
  TempDir dir;
  const Mesh mesh = small_mesh();
  vxtest::write_file(dir.file("act.txt"), "12*0\n");
  // Twelve 0 flags: the report is written first and the stop follows, so the log ends with the
  // error.
  const Outcome o = run_child(dir, [&] { get_active_cells(dir.file("act.txt"), mesh, ColumnCounts(4, 0)); });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.console, "\nERROR: all cells are inactive.\n");
  EXPECT_EQ(o.log,
            "active cells were read from file: " + dir.file("act.txt") + "\n"
            "                   # of cells: 2 x 2 x 3\n"
            "             total # of cells:      12\n"
            "            # of active cells:       0\n"
            "        # of cells below topo:      12\n"
            "          # of inactive cells:      12\n"
            "\n"
            "\nERROR: all cells are inactive.\n");
}

TEST(ActiveCells, InactiveValueLists) {
  const Mesh mesh = small_mesh();
  ColumnCounts above(4, 0);
  above[column_index(mesh, 0, 0)] = 1;
  ActiveCells act;
  act.index = {0, -1, 1, 0, 2, 3, -2, 4, 0, 5, 6, 7};  // cell 0 air; cells 3 and 8 marked 0
  act.ncell = 7;
  act.ninf = 2;
  std::vector<double> ref(12);
  for (int c = 0; c < 12; ++c) ref[c] = 10.0 + c;
  // Traced: inactive_values has one entry per index-0 cell, in cell order: 0.0 for air cell 0,
  // then the reference values of cells 3 and 8 (13, 18). m_inf takes the reference values at the
  // -1 and -2 cells 1 and 6 (11, 16).
  set_inactive_values(act, mesh, above, ref);
  EXPECT_EQ(act.inactive_values, (std::vector<double>{0.0, 13.0, 18.0}));
  EXPECT_EQ(act.m_inf, (std::vector<double>{11.0, 16.0}));
}
