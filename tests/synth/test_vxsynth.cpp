// vxsynth black-box: the prediction through an uncompressed and a compressed
// matrix file, the usage line, the count check and a damaged matrix file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "format_mod.h"
#include "frame_mod.h"
#include "sens_operator_mod.h"
#include "matrix_file_mod.h"
#include "obs_mod.h"
#include "test_support.h"

using namespace vx;

namespace {

const std::string usage = "   Usage: vxsynth  vxrecov.mtx locf model.den\n";
const std::string no_compression =
    "\nWARNING: no compression is used for the sensitivity matrix.\n"
    "The program will run longer and need a lot more memory.\n\n";

// 5 x 3 x 6 cells with air in four columns; 4 data.  Every stored value,
// weight and model value is a short binary fraction, so the sums are exact
// in any order and the written prediction is exactly G m.
struct Case {
  Mesh mesh = make_mesh(5, 3, 6, 0.0, 0.0, 100.0, {1, 1, 2, 2, 3}, {1, 2, 1}, {1, 1, 1, 2, 2, 4});
  ColumnCounts above = {0, 1, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 0, 1};  // column (i, j) at j + 3 i
  int ndata = 4;
  int ncell = 0;
  std::vector<double> weight;  // over the cells below the ground
  std::vector<float> dense;    // weighted rows, ncell x ndata
  std::vector<double> model;   // density of every mesh cell (air: 0)

  Case() {
    ncell = static_cast<int>(cells_below_topo(mesh, above));
    for (int k = 0; k < ncell; ++k) weight.push_back(k % 3 == 0 ? 2.0 : 0.5);
    // A smooth decaying row per datum, rounded to multiples of 1/64.
    for (int i = 0; i < ndata; ++i)
      for (int k = 0; k < ncell; ++k)
        dense.push_back(static_cast<float>(std::round(64.0 * 3.0 / (1.0 + 0.05 * (k - 17 * i) * (k - 17 * i))) / 64.0));
    for (std::size_t c = 0; c < mesh.ncells(); ++c) model.push_back(0.25 * static_cast<double>(c % 7) - 0.5);
  }

  // Weighted model over the cells below the ground (what vxsynth multiplies the rows with).
  std::vector<double> weighted_model() const {
    std::vector<double> wm;
    for (int j = 0; j < mesh.ny; ++j)
      for (int i = 0; i < mesh.nx; ++i)
        for (int k = above[column_index(mesh, i, j)]; k < mesh.nz; ++k)
          wm.push_back(model[mesh.cell(i, j, k)] * weight[wm.size()]);
    return wm;
  }

  std::vector<double> exact_prediction() const {
    const std::vector<double> wm = weighted_model();
    std::vector<double> d(ndata, 0.0);
    for (int i = 0; i < ndata; ++i)
      for (int k = 0; k < ncell; ++k) d[i] += static_cast<double>(dense[static_cast<std::size_t>(ncell) * i + k]) * wm[k];
    return d;
  }

  MatrixFile file() const {
    MatrixFile mf;
    mf.ndata = ndata;
    mf.ncell_mtx = ncell;
    mf.mesh = mesh;
    mf.above = above;
    mf.cell_weight = weight;
    mf.sens_diag.assign(ncell, 1.0);
    mf.gfull = dense;
    const ObsSet o = locations(ndata);
    mf.loc_x = o.x;
    mf.loc_y = o.y;
    mf.loc_z = o.z;
    return mf;
  }

  // The same rows wavelet-compressed: coefficients below 2% of the row's
  // largest are dropped; `dropped` receives each row's dropped energy norm.
  MatrixFile compressed_file(std::vector<double>& dropped) const {
    MatrixFile mf = file();
    mf.gfull.clear();
    mf.filter = get_wavelet_filter({WaveletFamily::daub, 2});
    mf.pz = 8;
    mf.px = 8;
    mf.py = 4;
    const WaveletFilter f = set_wavelet_filter(mf.filter);
    const int nn[3] = {8, 8, 4};
    for (int i = 0; i < ndata; ++i) {
      std::vector<double> cube(256, 0.0);
      int p = 0;
      for (int j = 0; j < mesh.ny; ++j)
        for (int ii = 0; ii < mesh.nx; ++ii)
          for (int k = above[column_index(mesh, ii, j)]; k < mesh.nz; ++k)
            cube[k + 8 * (ii + 8 * j)] = dense[static_cast<std::size_t>(ncell) * i + p++];
      wtn(f, cube.data(), nn, 1);
      double big = 0.0, lost = 0.0;
      for (double c : cube) big = std::max(big, std::abs(c));
      SparseRow r;
      for (int q = 0; q < 256; ++q) {
        if (std::abs(cube[q]) >= 0.02 * big) {
          r.idx.push_back(q);
          r.val.push_back(static_cast<float>(cube[q]));
        } else {
          lost += cube[q] * cube[q];
        }
      }
      mf.rows.push_back(r);
      dropped.push_back(std::sqrt(lost));
    }
    return mf;
  }

  ObsSet locations(int n) const {
    ObsSet o;
    o.ndata = n;
    for (int i = 0; i < n; ++i) {
      o.x.push_back(0.5 + i);
      o.y.push_back(1.25 * i);
      o.z.push_back(101.0 + 0.5 * i);
    }
    return o;
  }

  // Writes the matrix, locations and model files into `dir`.
  void write_inputs(const vxtest::TempDir& dir, MatrixFile mf, int nloc) const {
    testing::internal::CaptureStdout();
    write_matrix_file(dir.file("vxrecov.mtx"), mf);
    testing::internal::GetCapturedStdout();
    const ObsSet o = locations(nloc);
    std::string loc = std::to_string(nloc) + "\n";
    for (int i = 0; i < nloc; ++i)
      loc += fmt_es(o.x[i], 17, 9) + fmt_es(o.y[i], 17, 9) + fmt_es(o.z[i], 17, 9) + "\n";
    vxtest::write_file(dir.file("obs.loc"), loc);
    std::string den;
    for (double v : model) den += fmt_es(v, 14, 6) + "\n";
    vxtest::write_file(dir.file("model.den"), den);
  }

  // The text write_data_file gives for `pred`.
  std::string expected_grv(const std::vector<double>& pred) const {
    vxtest::TempDir d;
    write_data_file(d.file("e.grv"), locations(ndata), pred);
    return vxtest::read_file(d.file("e.grv"));
  }
};

std::vector<double> predicted_values(const std::string& path) {
  std::vector<double> v;
  const auto lines = vxtest::read_lines(path);
  for (std::size_t q = 1; q < lines.size(); ++q) {
    std::istringstream in(lines[q]);
    double x, y, z, d;
    in >> x >> y >> z >> d;
    v.push_back(d);
  }
  return v;
}

const std::vector<std::string> args = {"vxrecov.mtx", "obs.loc", "model.den"};

}  // namespace

TEST(Vxsynth, UncompressedPredictionIsExactlyGm) {
  const Case c;
  vxtest::TempDir dir;
  c.write_inputs(dir, c.file(), c.ndata);
  const std::string expected = c.expected_grv(c.exact_prediction());
  for (const char* threads : {"OMP_NUM_THREADS=1", "OMP_NUM_THREADS=2"}) {
    SCOPED_TRACE(threads);
    const auto r = vxtest::run_program("vxsynth", args, dir.path(), {threads});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("VXSYNTH"), std::string::npos);
    EXPECT_NE(r.out.find(no_compression), std::string::npos);  // console only: vxsynth keeps no log
    EXPECT_EQ(vxtest::read_file(dir.file("vxsynth.grv")), expected);
  }
  for (const char* log : {"vxsynth.log", "vxrecov.log"}) EXPECT_FALSE(vxtest::file_exists(dir.file(log)));
}

TEST(Vxsynth, CompressedPredictionAgreesWithinTheCompressionError) {
  const Case c;
  std::vector<double> dropped;
  const MatrixFile mf = c.compressed_file(dropped);
  vxtest::TempDir dir;
  c.write_inputs(dir, mf, c.ndata);
  const auto r = vxtest::run_program("vxsynth", args, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos);

  // |G_c m - G m| <= |dropped part of the row| |W m| (Cauchy-Schwarz, the
  // transform is orthonormal), plus the rounding of the written values.
  double norm_wm = 0.0;
  for (double v : c.weighted_model()) norm_wm += v * v;
  norm_wm = std::sqrt(norm_wm);
  const std::vector<double> exact = c.exact_prediction();
  const std::vector<double> got = predicted_values(dir.file("vxsynth.grv"));
  ASSERT_EQ(got.size(), exact.size());

  // The kept coefficients against the transformed weighted model, to the
  // seven digits written.
  std::vector<double> cube(256, 0.0);
  const std::vector<double> wm = c.weighted_model();
  std::size_t p = 0;
  for (int j = 0; j < c.mesh.ny; ++j)
    for (int i = 0; i < c.mesh.nx; ++i)
      for (int k = c.above[column_index(c.mesh, i, j)]; k < c.mesh.nz; ++k) cube[k + 8 * (i + 8 * j)] = wm[p++];
  const int nn[3] = {8, 8, 4};
  wtn(set_wavelet_filter(mf.filter), cube.data(), nn, 1);
  for (int i = 0; i < c.ndata; ++i) {
    double s = 0.0;
    for (std::size_t l = 0; l < mf.rows[i].idx.size(); ++l) s += mf.rows[i].val[l] * cube[mf.rows[i].idx[l]];
    EXPECT_NEAR(got[i], s, 1e-6 * std::abs(s)) << "datum " << i;
  }
  bool some_loss = false;
  for (int i = 0; i < c.ndata; ++i) {
    EXPECT_NEAR(got[i], exact[i], dropped[i] * norm_wm + 1e-5 * std::abs(exact[i]) + 1e-6) << "datum " << i;
    some_loss |= dropped[i] > 0.0;
  }
  EXPECT_TRUE(some_loss);  // the case really drops coefficients
}

TEST(Vxsynth, UsageWithAnyOtherArgumentCount) {
  vxtest::TempDir dir;
  // The usage text, then an ERROR line with the count that was given.
  const std::vector<std::pair<std::vector<std::string>, std::string>> counts = {
      {{}, "ERROR: no argument given; 3 expected.\n"},
      {{"vxrecov.mtx", "obs.loc"}, "ERROR: 2 arguments given; 3 expected.\n"},
      {{"a", "b", "c", "d"}, "ERROR: 4 arguments given; 3 expected.\n"}};
  for (const auto& [a, error] : counts) {
    const auto r = vxtest::run_program("vxsynth", a, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("VXSYNTH"), std::string::npos);
    ASSERT_GE(r.out.size(), usage.size() + error.size());
    EXPECT_EQ(r.out.substr(r.out.size() - usage.size() - error.size()), usage + error);
  }
  EXPECT_FALSE(vxtest::file_exists(dir.file("vxsynth.grv")));
}

// The data must be those of the matrix to a tolerance tied to the survey (a
// thousandth of the smallest cell), not to the size of the coordinates: far
// from the equator a survey moved by metres is another survey.
TEST(Vxsynth, DataLocationsAgreeToAThousandthOfTheSmallestCell) {
  MatrixFile mf;
  mf.mesh = make_mesh(4, 4, 2, 400000.0, 5000000.0, 300.0, {25, 25, 25, 25}, {25, 25, 25, 25}, {25, 50});
  mf.ndata = 2;
  mf.loc_x = {400012.5, 400062.5};
  mf.loc_y = {5000012.345678901, 5000062.5};
  mf.loc_z = {301.0, 301.0};
  struct Case {
    const char* what;
    double dx, dy, dz;
    bool same;
  };
  const Case cases[] = {
      {"the same numbers", 0, 0, 0, true},
      {"a whole survey moved 4 m north", 0, 4.0, 0, false},
      {"moved 5 cm east (2 thousandths of a cell)", 0.05, 0, 0, false},
      {"moved 1 cm up (within 25 mm)", 0, 0, 0.01, true},
  };
  for (const Case& c : cases) {
    ObsSet obs;
    obs.ndata = 2;
    for (int i = 0; i < 2; ++i) {
      obs.x.push_back(mf.loc_x[i] + c.dx);
      obs.y.push_back(mf.loc_y[i] + c.dy);
      obs.z.push_back(mf.loc_z[i] + c.dz);
    }
    bool stopped = false;
    try {
      check_data_locations(mf, obs);
    } catch (const Stop& s) {
      stopped = true;
      EXPECT_EQ(s.console.rfind("\nERROR: the data locations differ from those the matrix file was computed for.\n"
                                "Datum 1:",
                                0),
                0u)
          << c.what << "\n" << s.console;
    }
    EXPECT_EQ(stopped, !c.same) << c.what;
  }
  // Locations that went through a predicted-data file (ten significant
  // digits) are the same place.
  ObsSet written;
  written.ndata = 2;
  for (int i = 0; i < 2; ++i) {
    written.x.push_back(std::stod(fmt_es(mf.loc_x[i], 17, 9)));
    written.y.push_back(std::stod(fmt_es(mf.loc_y[i], 17, 9)));
    written.z.push_back(std::stod(fmt_es(mf.loc_z[i], 17, 9)));
  }
  EXPECT_NE(written.y[0], mf.loc_y[0]);  // the digits really were cut
  EXPECT_NO_THROW(check_data_locations(mf, written));
}

TEST(Vxsynth, StopsOnBadInputs) {
  const Case c;
  {
    // One location more than the matrix has rows: stops after the matrix was read.
    vxtest::TempDir dir;
    c.write_inputs(dir, c.file(), c.ndata + 1);
    const auto r = vxtest::run_program("vxsynth", args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    const std::string msg =
        "\nERROR: Number of data is inconsistent in obs and mtx files.\n5 locations in obs.loc, 4 rows in the "
        "matrix file.\n";
    ASSERT_GE(r.out.size(), msg.size());
    EXPECT_EQ(r.out.substr(r.out.size() - msg.size()), msg);
    EXPECT_NE(r.out.find(no_compression), std::string::npos);
    EXPECT_FALSE(vxtest::file_exists(dir.file("vxsynth.grv")));
  }
  {
    // A matrix file cut short in its last record.
    vxtest::TempDir dir;
    c.write_inputs(dir, c.file(), c.ndata);
    const std::string bytes = vxtest::read_file(dir.file("vxrecov.mtx"));
    vxtest::write_file(dir.file("vxrecov.mtx"), bytes.substr(0, bytes.size() - 12));
    const auto r = vxtest::run_program("vxsynth", args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\nERROR reading sensitivity file vxrecov.mtx\n"), std::string::npos) << r.out;
    EXPECT_FALSE(vxtest::file_exists(dir.file("vxsynth.grv")));
  }
  {
    // The same number of locations at other places (x shifted by 300 m): an
    // ERROR; a matrix file written before the locations were stored: a
    // WARNING that the check is not possible, and the prediction.
    vxtest::TempDir dir;
    MatrixFile shifted = c.file();
    shifted.loc_x[2] -= 300.0;
    c.write_inputs(dir, shifted, c.ndata);
    auto r = vxtest::run_program("vxsynth", args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\nERROR: the data locations differ from those the matrix file was computed for.\n"
                         "Datum 3:"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(vxtest::file_exists(dir.file("vxsynth.grv")));
    MatrixFile old = c.file();
    old.loc_x.clear();
    old.loc_y.clear();
    old.loc_z.clear();
    c.write_inputs(dir, old, c.ndata);
    r = vxtest::run_program("vxsynth", args, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\nWARNING: the matrix file holds no data locations"), std::string::npos) << r.out;
    EXPECT_EQ(vxtest::read_file(dir.file("vxsynth.grv")), c.expected_grv(c.exact_prediction()));
  }
  {
    vxtest::TempDir dir;
    const auto r = vxtest::run_program("vxsynth", {"none.mtx", "obs.loc", "model.den"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\n ERROR: sensitivity file not found: none.mtx\n"), std::string::npos) << r.out;
  }
}

// A bit flipped in any row record of the matrix file (each datum's row, in
// both storage forms) stops vxsynth with the read error naming the record,
// and no prediction is written; the same file without its checksum record
// (as vxmatrx wrote it before there was one) gives the prediction with a
// WARNING.
TEST(Vxsynth, AFlippedBitInARowStopsAndAFileWithoutChecksumsWarns) {
  const Case c;
  std::vector<double> dropped;
  for (const MatrixFile& mf : {c.file(), c.compressed_file(dropped)}) {
    SCOPED_TRACE(mf.compressed() ? "compressed" : "uncompressed");
    vxtest::TempDir dir;
    c.write_inputs(dir, mf, c.ndata);
    auto r = vxtest::run_program("vxsynth", args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string good_grv = vxtest::read_file(dir.file("vxsynth.grv"));
    std::remove(dir.file("vxsynth.grv").c_str());
    const std::string good = vxtest::read_file(dir.file("vxrecov.mtx"));

    // The row records start after the six head records; walk their frames.
    std::size_t at = 0;
    auto next_record = [&](std::size_t p) {
      std::int32_t len = 0;
      std::memcpy(&len, good.data() + p, 4);
      return p + 8 + static_cast<std::size_t>(len);
    };
    for (int k = 0; k < 6; ++k) at = next_record(at);
    for (int i = 0; i < c.ndata; ++i) {
      const std::size_t end = next_record(at);
      SCOPED_TRACE("row " + std::to_string(i + 1));
      if (end - at > 8) {
        std::string bad = good;
        bad[end - 4 - 3] ^= 0x10;  // a mantissa bit of the row's last value: still a valid number
        vxtest::write_file(dir.file("vxrecov.mtx"), bad);
        r = vxtest::run_program("vxsynth", args, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("\nERROR reading sensitivity file vxrecov.mtx\nRecord " + std::to_string(7 + i) +
                             " (the row of datum " + std::to_string(i + 1) + ") does not match the checksum"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(vxtest::file_exists(dir.file("vxsynth.grv")));
      }
      at = end;
    }

    // Without the last record (its length stands in the file's last 4 bytes).
    std::int32_t last = 0;
    std::memcpy(&last, good.data() + good.size() - 4, 4);
    vxtest::write_file(dir.file("vxrecov.mtx"), good.substr(0, good.size() - 8 - static_cast<std::size_t>(last)));
    r = vxtest::run_program("vxsynth", args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\nWARNING: the matrix file holds no checksums (written by an older vxmatrx);\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(vxtest::read_file(dir.file("vxsynth.grv")), good_grv);
  }
}
