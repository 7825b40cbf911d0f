/*
 * Tests reading model values from a file, a VALUE constant or an in-memory source into full-mesh
 * or active-cell vectors, and writing them back out. A read may multiply cells below the ground by
 * weights (CellWeighting pairs the weights with the air counts), and output_model divides them out
 * again, so a written file reads back to the same active values. Tests that must see console and
 * log text or an exit code run the call in a child through run_child; others catch Stop or call
 * directly. One fixture gives a small mesh with air columns, an inactive cell and a cell with
 * influence.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "active_mod.h"
#include "frame_mod.h"
#include "model_io_mod.h"
#include "test_support.h"

using namespace vx;
using vxtest::TempDir;

namespace {

using Outcome = vxtest::ChildOutcome;
using vxtest::run_child;

// 2 x 2 x 3 mesh (nx, ny, nz): 12 cells.  Column (0,0) has one air cell,
// column (1,1) three (all air).  Cell 4 is marked inactive, cell 7 inactive
// with influence.
struct Fixture {
  // Storage is k fastest, then i, then j (cell k + 3*(i + 2*j)), so column (0, 0) holds cells 0-2
  // and column (1, 1) cells 9-11.
  Mesh mesh = make_mesh(2, 2, 3, 0.0, 0.0, 0.0, {1, 1}, {1, 1}, {1, 1, 1});
  ColumnCounts above = ColumnCounts(4, 0);
  ActiveCells act;
  Fixture() {
    above[column_index(mesh, 0, 0)] = 1;
    above[column_index(mesh, 1, 1)] = 3;
    // Active numbers 1..6 go to cells 1, 2, 3, 5, 6, 8; cells 0 and 9-11 are air, cell 4 is
    // flagged 0 and cell 7 is -1.
    act.index = {0, 1, 2, 3, 0, 4, 5, -1, 6, 0, 0, 0};
    act.ncell = 6;
    act.ninf = 1;
  }
  // One weight per cell below the ground (8 of them): 2, 3, ..., 9.
  std::vector<double> weights() const {
    // Weights 2..9 belong to cells 1..8, the cells below the ground in storage order.
    std::vector<double> w(8);
    for (int r = 0; r < 8; ++r) w[r] = 2.0 + r;
    return w;
  }
};

// Writes n values 0.5, 1.0, 1.5, ... per_line to a line, so tests can vary the layout of one set
// of numbers.
std::string values_text(int n, int per_line) {
  std::string s;
  for (int c = 0; c < n; ++c) s += std::to_string(0.5 * (c + 1)) + ((c + 1) % per_line ? "  " : "\n");
  return s;
}

}  // namespace

TEST(ModelFiles, ConstantValueFillsAndLogs) {
  TempDir dir;
  const Fixture fx;
  // The child exits with 3 when a value is wrong, so code 0 shows both reads filled their vectors.
  const Outcome o = run_child(dir, [&] {
    std::vector<double> full, a(6);
    read_model_full("VALUE 0.25", "model", fx.mesh, full);
    read_model_active("VALUE -3", "lower bounds", fx.mesh, fx.act, a);
    if (full != std::vector<double>(12, 0.25) || a != std::vector<double>(6, -3.0)) _exit(3);
  });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.console, "");
  // The kind name is right-aligned so that "name was set to:" fills 30 columns (13 spaces before
  // "model", 6 before "lower bounds"), and the value keeps a sign column.
  EXPECT_EQ(o.log,
            "             model was set to:  2.5000E-01\n"
            "      lower bounds was set to: -3.0000E+00\n");
}

TEST(ModelFiles, FullReaderIsFreeFormat) {
  TempDir dir;
  const Fixture fx;
  vxtest::write_file(dir.file("ten.den"), values_text(12, 10));
  vxtest::write_file(dir.file("one.den"), values_text(12, 1));
  vxtest::write_file(dir.file("rep.den"), "6*0.5\n6*0.5 7 8\n");  // extra numbers on the last line go unseen
  std::vector<double> ten, one, rep;
  read_model_full(dir.file("ten.den"), "model", fx.mesh, ten);
  read_model_full(dir.file("one.den"), "model", fx.mesh, one);
  read_model_full(dir.file("rep.den"), "model", fx.mesh, rep);
  ASSERT_EQ(ten.size(), 12u);
  for (int c = 0; c < 12; ++c) EXPECT_DOUBLE_EQ(ten[c], 0.5 * (c + 1));
  EXPECT_EQ(one, ten);
  EXPECT_EQ(rep, std::vector<double>(12, 0.5));

  const Outcome o = run_child(dir, [&] {
    std::vector<double> full;
    read_model_full(dir.file("ten.den"), "model", fx.mesh, full);
    read_model_full(dir.file("ten.den"), "a kind whose name is longer than forty chars", fx.mesh, full);
  });
  EXPECT_EQ(o.code, 0);
  // "name was read from file: " is right-aligned in 40 columns and cut to 40: 14 spaces plus 26
  // characters for "model", while the long name fills all 40 and the file name follows it
  // directly.
  EXPECT_EQ(o.log, "              model was read from file: " + dir.file("ten.den") + "\n" +
                       "a kind whose name is longer than forty c" + dir.file("ten.den") + "\n");
}

TEST(ModelFiles, ActiveReaderTakesFirstNumberOfEachLine) {
  TempDir dir;
  const Fixture fx;
  std::string text;
  // Line c + 1 holds c + 1 and then 99.
  for (int c = 0; c < 12; ++c) text += std::to_string(c + 1) + " 99\n";
  vxtest::write_file(dir.file("m.den"), text);
  std::vector<double> a(6);
  read_model_active(dir.file("m.den"), "model", fx.mesh, fx.act, a);
  EXPECT_EQ(a, (std::vector<double>{2, 3, 4, 6, 7, 9}));
}

TEST(ModelFiles, WeightsMultiplyCellsBelowTheGround) {
  const Fixture fx;
  const std::vector<double> w = fx.weights();
  const CellWeighting cw{&w, &fx.above};
  std::vector<double> full, a(6);
  read_model_full("VALUE 1", "model", fx.mesh, full, cw);
  // Cells below the ground in cell order: 1, 2, 3, 4, 5, 6, 7, 8 get 2..9.
  EXPECT_EQ(full, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1}));
  read_model_active("VALUE 1", "model", fx.mesh, fx.act, a, cw);
  // Only the active cells remain: cells 1, 2, 3, 5, 6, 8 carry weights 2, 3, 4, 6, 7, 9.
  EXPECT_EQ(a, (std::vector<double>{2, 3, 4, 6, 7, 9}));
}

// Densities beyond any rock (|value| > 10 g/cm3) draw a WARNING naming the
// value and where it stands, before any weighting; the air marker -100,
// cells above the ground, inactive cells and values that are not densities
// do not.  Indented constants are constants.
TEST(ModelFiles, DensitiesBeyondAnyRockAreNamed) {
  TempDir dir;
  const Fixture fx;
  const std::string full_file = dir.file("full.den"), active_file = dir.file("active.den");
  struct Case {
    const char* what;
    std::string text;  // file content, or a VALUE text
    bool active;       // read_model_active (else read_model_full with the air counts)
    ModelValues values;
    std::string warning;  // empty: none
  };
  auto file_of = [](int at, const char* v) {
    std::string t;
    for (int c = 1; c <= 12; ++c) t += c == at ? std::string(v) + "\n" : "0.1\n";
    return t;
  };
  const Case cases[] = {
      {"constant in kg/m3", "  VALUE 2670", true, ModelValues::density,
       "WARNING: model: 2670 g/cm3 (VALUE 2670), beyond any rock (|density| > 10 g/cm3).\n"},
      {"constant in g/cm3", "VALUE 2.67", true, ModelValues::density, ""},
      {"a constant weight", "VALUE 2670", true, ModelValues::any, ""},
      {"one active cell in kg/m3, before its weight", file_of(9, "-2400"), true, ModelValues::density,
       "WARNING: model: -2400 g/cm3 (value 9 of "},
      {"an inactive cell", file_of(5, "2400"), true, ModelValues::density, ""},
      {"the air marker", file_of(2, "-100"), false, ModelValues::density, ""},
      {"a cell above the ground", file_of(12, "2400"), false, ModelValues::density, ""},
      {"a cell below the ground", file_of(7, "11"), false, ModelValues::density, "WARNING: model: 11 g/cm3 (value 7 of "},
  };
  for (const Case& c : cases) {
    // Text holding VALUE goes in as the specification itself; other cases write it to a file and
    // pass the file name.
    const bool constant = c.text.find("VALUE") != std::string::npos;
    const std::string name = c.active ? active_file : full_file;
    if (!constant) vxtest::write_file(name, c.text);
    const Outcome o = run_child(dir, [&] {
      const std::vector<double> w = fx.weights();
      std::vector<double> full, a(6);
      // The full reader gets no weights, only the air counts that tell which cells lie above the
      // ground.
      if (c.active)
        read_model_active(constant ? c.text : name, "model", fx.mesh, fx.act, a, CellWeighting{&w, &fx.above},
                          c.values);
      else
        read_model_full(constant ? c.text : name, "model", fx.mesh, full, CellWeighting{nullptr, &fx.above},
                        c.values);
    });
    EXPECT_EQ(o.code, 0) << c.what << "\n" << o.console;
    if (c.warning.empty()) {
      EXPECT_EQ(o.console.find("WARNING"), std::string::npos) << c.what << "\n" << o.console;
    } else {
      EXPECT_NE(o.console.find(c.warning), std::string::npos) << c.what << "\n" << o.console;
      // A warning goes to both the console and the log.
      EXPECT_NE(o.log.find(c.warning), std::string::npos) << c.what;
    }
  }
}

TEST(ModelFiles, BadSpecificationsAndFilesStop) {
  TempDir dir;
  const Fixture fx;
  const std::string f = dir.file("m.den");
  std::vector<double> full, a(6);
  struct Case {
    std::string text;  // file contents ("" = no file written)
    std::string spec;
    bool active;
    std::string message;
  };
  // The count message names the 12 cells as nx x ny x nz.
  const std::string twelve = "12 values expected (one per cell: 2 x 2 x 3)";
  // A lower-case "value" is no constant and is looked up as a file name; an empty VALUE echoes as
  // "VALUE"; 1e999 and 1e400 overflow and count as not finite; a value beyond the twelfth on a
  // later line counts as too many and names its line.
  const Case cases[] = {
      {"", "VALUE abc", false, "\nERROR reading constant value for model\nVALUE abc\n"},
      {"", "VALUE ", true, "\nERROR reading constant value for model\nVALUE\n"},
      {"", "value 0.25", false, "\n ERROR: model file not found: value 0.25\n"},
      {"", dir.file("none.den"), true, "\n ERROR: model file not found: " + dir.file("none.den") + "\n"},
      {values_text(12, 10) + "\n1\n", f, false,
       "\nERROR: too many values in model file " + f + "\n" + twelve + "; a further value stands on line 3\n"},
      {values_text(12, 1) + "\n5\n", f, true,
       "\nERROR: too many values in model file " + f + "\n" + twelve + "; a further value stands on line 14\n"},
      {values_text(11, 10), f, false,
       "\nERROR: end reached reading model file " + f + "\nthe file ends after 11 values; " + twelve + "\n"},
      {values_text(11, 1), f, true,
       "\nERROR: end reached reading model file " + f + "\nthe file ends after 11 values; " + twelve + "\n"},
      {"1 2 3 x\n", f, false, "\nERROR reading model file " + f + "\nline 1: value 4 is not a finite number\n"},
      {"1 2 3 1e999 8*1\n", f, false, "\nERROR reading model file " + f + "\nline 1: value 4 is not a finite number\n"},
      {"1\n2\nnan\n", f, true, "\nERROR reading model file " + f + "\nline 3: value 3 is not a finite number\n"},
      {"", "VALUE 1e400", false, "\nERROR reading constant value for model\nVALUE 1e400\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec + " / " + c.text);
    if (!c.text.empty()) vxtest::write_file(f, c.text);
    const Outcome o = run_child(dir, [&] {
      if (c.active)
        read_model_active(c.spec, "model", fx.mesh, fx.act, a);
      else
        read_model_full(c.spec, "model", fx.mesh, full);
    });
    // Read errors end the child with code 1 and put the same text on the console and in the log.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.console, c.message);
    EXPECT_EQ(o.log, c.message);
  }
  // Internal consistency stops: console only.
  std::vector<double> wrong(5), w7(7);
  // 5 entries against ncell = 6.
  const Outcome size = run_child(dir, [&] { read_model_active("VALUE 1", "model", fx.mesh, fx.act, wrong); });
  EXPECT_EQ(size.code, 1);
  EXPECT_EQ(size.console, "size(model) /= ncell\nERROR: internal check failed; the run is stopped.\n");
  const CellWeighting cw{&w7, &fx.above};
  // 7 weights against 8 cells below the ground.
  const Outcome wsize = run_child(dir, [&] { read_model_full("VALUE 1", "model", fx.mesh, full, cw); });
  EXPECT_EQ(wsize.code, 1);
  EXPECT_EQ(wsize.console, "idx1 /= size(wtz)\nERROR: internal check failed; the run is stopped.\n");
}

TEST(ModelFiles, OutputModelWritesAirAndUnweightedValues) {
  TempDir dir;
  // One column of five cells, the top three in the air.
  const Mesh col = make_mesh(1, 1, 5, 0.0, 0.0, 0.0, {1}, {1}, {1, 1, 1, 1, 1});
  ActiveCells act;
  act.index = {0, 0, 0, 1, 2};
  act.ncell = 2;
  const ColumnCounts above = {3};
  const std::vector<double> wtz = {2.0, 4.0};
  // Active values are divided by their weights (3 / 2 = 1.5, -1 / 4 = -0.25), air cells are
  // written as -100, and iteration 7 appears as 007 in the file name.
  output_model(dir.file("vxrecov"), "den", 7, col, act, {3.0, -1.0}, wtz, above);
  EXPECT_EQ(vxtest::read_file(dir.file("vxrecov_007.den")),
            "-1.00000E+02\n-1.00000E+02\n-1.00000E+02\n 1.50000E+00\n-2.50000E-01\n");

  // Inactive cells below the ground carry their (weighted) stored value.
  act.index = {0, 0, 0, 0, 1};
  act.ncell = 1;
  act.inactive_values = {0.0, 0.0, 0.0, 8.0};
  // Inactive cell 3, below the ground, writes its stored 8 divided by its weight 2, giving 4; the
  // active cell writes 6 / 4 = 1.5; iteration 1000 keeps all four digits.
  output_model(dir.file("vxrecov"), "den", 1000, col, act, {6.0}, wtz, above);
  EXPECT_EQ(vxtest::read_file(dir.file("vxrecov_1000.den")),
            "-1.00000E+02\n-1.00000E+02\n-1.00000E+02\n 4.00000E+00\n 1.50000E+00\n");

  // Written values read back through the weighted reader.
  std::vector<double> back(1);
  const CellWeighting cw{&wtz, &above};
  read_model_active(dir.file("vxrecov_1000.den"), "model", col, act, back, cw);
  // Reading 1.5 back multiplies by weight 4, giving the 6.0 passed to output_model.
  EXPECT_DOUBLE_EQ(back[0], 6.0);

  const Outcome o = run_child(dir, [&] {
    // A missing directory stops with the file name and the system's error text.
    output_model(dir.file("no/such/dir/vxrecov"), "den", 1, col, act, {6.0}, wtz, above);
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.console,
            "\nERROR: cannot write " + dir.file("no/such/dir/vxrecov") + "_001.den\nNo such file or directory\n");
}

// Values given in memory (a host's arrays) take the path of a file after its
// reading: the same weighting, and the refusals name the argument and the cell.
TEST(ModelFiles, ValuesGivenInMemoryAreCheckedAndWeightedAsAFile) {
  TempDir dir;
  const Fixture fx;
  const std::vector<double> w = fx.weights();
  const CellWeighting cw{&w, &fx.above};
  std::vector<double> v(12);
  for (int c = 0; c < 12; ++c) v[c] = 0.5 * (c + 1);
  vxtest::write_file(dir.file("m.den"), values_text(12, 1));
  std::vector<double> from_file, from_memory, a_file(6), a_memory(6);
  read_model_full(dir.file("m.den"), "model", fx.mesh, from_file, cw);
  // The name given to ModelSource stands for a file name in messages.
  read_model_full(ModelSource(v, "initial"), "model", fx.mesh, from_memory, cw);
  EXPECT_EQ(from_memory, from_file);
  read_model_active(dir.file("m.den"), "model", fx.mesh, fx.act, a_file, cw);
  read_model_active(ModelSource(v, "initial"), "model", fx.mesh, fx.act, a_memory, cw);
  EXPECT_EQ(a_memory, a_file);

  std::vector<double> bad = v;
  // Index 5 is cell (i, j, k) = (1, 0, 2), since cell = k + 3*(i + 2*j).
  bad[5] = std::nan("");
  try {
    read_model_full(ModelSource(bad, "initial"), "model", fx.mesh, from_memory);
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.console, "\nERROR: initial: the value of cell 5 (i, j, k) = (1, 0, 2) is not a finite number\n");
  }
  const std::vector<double> short_values(11, 0.0);
  try {
    // The count message names the source "lower", not the kind "lower bounds".
    read_model_active(ModelSource(short_values, "lower"), "lower bounds", fx.mesh, fx.act, a_memory);
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.console, "\nERROR: lower: 11 values given; 12 values expected (one per cell: 2 x 2 x 3)\n");
  }
}
