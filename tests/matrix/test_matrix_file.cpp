// Matrix file: round trip of both storage forms, the byte layout of the
// records (checked against an encoder written here independently of the
// writer), and the reader's behaviour on damaged or foreign files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "atomic_file_mod.h"
#include "frame_mod.h"
#include "matrix_file_mod.h"
#include "test_support.h"

using namespace vx;

namespace {

// A 3 x 2 x 2 mesh (nx != ny) with air in some columns: column (i, j) holds
// above[j + 2 i] = 0,1 | 0,2 | 1,0 cells of air, so 12 - 4 = 8 cells lie below
// the ground.  Padded cube 2 x 4 x 2 (py, px, pz), nw = 16.
MatrixFile sample_matrix(bool compressed) {
  MatrixFile mf;
  mf.ndata = 2;
  mf.ncell_mtx = 8;
  mf.mesh = make_mesh(3, 2, 2, 100.0, 200.0, 50.0, {10, 20, 30}, {5, 7}, {1, 3});
  mf.above = {0, 1, 0, 2, 1, 0};
  mf.cell_weight = {1, 2, 3, 4, 5, 6, 7, 8};
  mf.sens_diag = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5};
  if (compressed) {
    mf.filter = {std::sqrt(0.5), std::sqrt(0.5)};
    mf.py = 2;
    mf.px = 4;
    mf.pz = 2;
    mf.rows.resize(2);
    mf.rows[0].idx = {0, 5, 15};
    mf.rows[0].val = {1.5f, -2.0f, 0.25f};
    // rows[1] keeps no coefficient at all.
  } else {
    for (int i = 0; i < 16; ++i) mf.gfull.push_back(0.125f * (i + 1) * (i % 3 == 0 ? -1 : 1));
  }
  return mf;
}

// ---- an encoder of the records, independent of the writer -----------------
struct Payload {
  std::string s;
  template <class T>
  Payload& add(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the test host is little-endian
    s.append(b, sizeof(T));
    return *this;
  }
};

std::string frame(const std::string& payload, std::int32_t lead, std::int32_t trail) {
  Payload p;
  p.add(lead);
  p.s += payload;
  p.add(trail);
  return p.s;
}
std::string frame(const std::string& payload) {
  const auto n = static_cast<std::int32_t>(payload.size());
  return frame(payload, n, n);
}

// The payloads of every record of `mf`, in file order.
std::vector<std::string> payloads(const MatrixFile& mf) {
  std::vector<std::string> recs;
  Payload r1;
  r1.add<std::int32_t>(mf.ndata).add<std::int32_t>(mf.ncell_mtx).add<std::int32_t>(mf.mesh.ny);
  r1.add<std::int32_t>(mf.mesh.nx).add<std::int32_t>(mf.mesh.nz);
  recs.push_back(r1.s);
  Payload r2;
  for (double v : mf.mesh.yn) r2.add(v);
  for (double v : mf.mesh.xn) r2.add(v);
  for (double v : mf.mesh.zn) r2.add(v);
  r2.add(mf.mesh.ztop);
  recs.push_back(r2.s);
  Payload r3;
  for (int c : mf.above) r3.add<std::int32_t>(c);
  recs.push_back(r3.s);
  Payload r4;
  r4.add<std::int32_t>(static_cast<std::int32_t>(mf.filter.size()));
  for (double h : mf.filter) r4.add(h);
  recs.push_back(r4.s);
  Payload r5;
  r5.add<std::int32_t>(mf.py).add<std::int32_t>(mf.px).add<std::int32_t>(mf.pz);
  recs.push_back(r5.s);
  Payload r6;
  r6.add<std::int32_t>(1);
  for (double w : mf.cell_weight) r6.add(w);
  recs.push_back(r6.s);
  for (int i = 0; i < mf.ndata; ++i) {
    Payload row;
    if (mf.compressed()) {
      row.add<std::int32_t>(static_cast<std::int32_t>(mf.rows[i].idx.size()));
      for (int p : mf.rows[i].idx) row.add<std::int32_t>(p + 1);
      for (float v : mf.rows[i].val) row.add(v);
    } else {
      for (int k = 0; k < mf.ncell_mtx; ++k) row.add(mf.gfull[static_cast<std::size_t>(mf.ncell_mtx) * i + k]);
    }
    recs.push_back(row.s);
  }
  Payload d;
  for (double v : mf.sens_diag) d.add(v);
  recs.push_back(d.s);
  return recs;
}

std::string join(const std::vector<std::string>& recs) {
  std::string s;
  for (const auto& r : recs) s += frame(r);
  return s;
}

// CRC-32C bit by bit (reflected polynomial 0x82F63B78), independent of the
// module's table and processor paths.
std::uint32_t crc32c_bitwise(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

// The records followed by the checksum record that vxmatrx writes last.
std::vector<std::string> with_sums(std::vector<std::string> recs) {
  Payload p;
  p.add<std::int32_t>(0x314D5553).add<std::int32_t>(static_cast<std::int32_t>(recs.size()));
  for (const auto& r : recs) p.add(crc32c_bitwise(r));
  recs.push_back(p.s);
  return recs;
}

// Runs `f` in a death test with the console redirected to stderr, where
// EXPECT_EXIT looks for the message.
#define EXPECT_STOPS(regex, ...) \
  EXPECT_EXIT(                   \
      vxtest::exit_on_stop([&] { \
        dup2(2, 1);              \
        __VA_ARGS__;             \
      }),                        \
      testing::ExitedWithCode(1), regex)

void expect_same(const MatrixFile& a, const MatrixFile& b) {
  EXPECT_EQ(a.ndata, b.ndata);
  EXPECT_EQ(a.ncell_mtx, b.ncell_mtx);
  EXPECT_EQ(a.mesh.nx, b.mesh.nx);
  EXPECT_EQ(a.mesh.ny, b.mesh.ny);
  EXPECT_EQ(a.mesh.nz, b.mesh.nz);
  EXPECT_EQ(a.mesh.xn, b.mesh.xn);
  EXPECT_EQ(a.mesh.yn, b.mesh.yn);
  EXPECT_EQ(a.mesh.zn, b.mesh.zn);
  EXPECT_EQ(a.mesh.dx, b.mesh.dx);
  EXPECT_EQ(a.mesh.dy, b.mesh.dy);
  EXPECT_EQ(a.mesh.dz, b.mesh.dz);
  EXPECT_EQ(a.mesh.ztop, b.mesh.ztop);
  EXPECT_EQ(a.above, b.above);
  EXPECT_EQ(a.filter, b.filter);
  EXPECT_EQ(a.py, b.py);
  EXPECT_EQ(a.px, b.px);
  EXPECT_EQ(a.pz, b.pz);
  EXPECT_EQ(a.cell_weight, b.cell_weight);
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    EXPECT_EQ(a.rows[i].idx, b.rows[i].idx);
    EXPECT_EQ(a.rows[i].val, b.rows[i].val);
  }
  EXPECT_EQ(a.gfull, b.gfull);
  EXPECT_EQ(a.sens_diag, b.sens_diag);
}

}  // namespace

TEST(MatrixFile, RoundTripBothFormsWithExactRecordBytes) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    vxtest::TempDir dir;
    const std::string path = dir.file("vxrecov.mtx");
    MatrixFile mf = sample_matrix(compressed);
    const MatrixFile original = mf;

    testing::internal::CaptureStdout();
    write_matrix_file(path, mf);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nWriting out the matrix.\n\n");
    EXPECT_TRUE(mf.gfull.empty());  // released once written

    // Byte for byte the layout encoded above: counts ndata, ncell, ny (2), nx
    // (3), nz; northing nodes first; column counts with northing fastest;
    // positions 1-based.
    const std::string bytes = vxtest::read_file(path);
    EXPECT_EQ(bytes, join(with_sums(payloads(original))));
    std::int32_t rec1[5];
    std::memcpy(rec1, bytes.data() + 4, sizeof rec1);
    EXPECT_EQ(rec1[2], 2);
    EXPECT_EQ(rec1[3], 3);
    double first_node;
    std::memcpy(&first_node, bytes.data() + 4 + 20 + 4 + 4, sizeof first_node);
    EXPECT_EQ(first_node, 200.0);  // yn(1)
    const std::size_t rec3 = 4 + 20 + 4 + 4 + 8 * (3 + 4 + 3 + 1) + 4 + 4;
    std::int32_t cols[6];
    std::memcpy(cols, bytes.data() + rec3, sizeof cols);
    EXPECT_EQ(std::vector<int>(cols, cols + 6), (std::vector<int>{0, 1, 0, 2, 1, 0}));

    testing::internal::CaptureStdout();
    const MatrixFile back = read_matrix_file(path);
    const std::string out = testing::internal::GetCapturedStdout();
    expect_same(original, back);
    EXPECT_EQ(out, compressed ? ""
                              : "\nWARNING: no compression is used for the sensitivity matrix.\n"
                                "The program will run longer and need a lot more memory.\n\n");
    // Nothing but the matrix file is left in the directory.
    EXPECT_FALSE(vxtest::file_exists(vx::temp_file_name(path)));
  }
}

// The data locations go into a record after the diagonal: the records
// before it are the bytes of a file without them, and they read back.
TEST(MatrixFile, DataLocationsFollowTheDiagonal) {
  MatrixFile mf = sample_matrix(true);
  vxtest::TempDir dir;
  testing::internal::CaptureStdout();
  MatrixFile plain = mf;
  write_matrix_file(dir.file("plain.mtx"), plain);
  for (int i = 0; i < mf.ndata; ++i) {
    mf.loc_x.push_back(1000.5 + i);
    mf.loc_y.push_back(-20.25 * i);
    mf.loc_z.push_back(300.0 + i);
  }
  MatrixFile tied = mf;
  write_matrix_file(dir.file("tied.mtx"), tied);
  testing::internal::GetCapturedStdout();
  const std::string a = vxtest::read_file(dir.file("plain.mtx")), b = vxtest::read_file(dir.file("tied.mtx"));
  // One more record, and one more checksum in the last record.
  ASSERT_EQ(b.size(), a.size() + 8 + 4 + 24 * mf.ndata + 4);
  const std::size_t sums_record = 8 + 8 + 4 * (6 + mf.ndata + 1);
  EXPECT_EQ(b.substr(0, a.size() - sums_record), a.substr(0, a.size() - sums_record));
  const MatrixFile back = read_matrix_file(dir.file("tied.mtx"));
  EXPECT_EQ(back.loc_x, mf.loc_x);
  EXPECT_EQ(back.loc_y, mf.loc_y);
  EXPECT_EQ(back.loc_z, mf.loc_z);
  EXPECT_FALSE(read_matrix_file(dir.file("plain.mtx")).has_locations());
}

// The component of every row goes into a record after the locations, only
// when some row is not gz: a file of gz rows is byte for byte what it was, a
// file without the record reads as gz, the record is covered by the
// checksums and its codes are checked.
TEST(MatrixFile, ComponentRecordFollowsTheLocations) {
  vxtest::TempDir dir;
  MatrixFile mf = sample_matrix(true);
  mf.loc_x = {10.0, 20.0};
  mf.loc_y = {5.0, 6.0};
  mf.loc_z = {51.0, 52.0};
  testing::internal::CaptureStdout();
  MatrixFile plain = mf;
  write_matrix_file(dir.file("plain.mtx"), plain);
  mf.component = {Component::gz, Component::gzz};
  MatrixFile joint = mf;
  write_matrix_file(dir.file("joint.mtx"), joint);
  const std::string a = vxtest::read_file(dir.file("plain.mtx")), b = vxtest::read_file(dir.file("joint.mtx"));
  // The records before the checksums are those of the gz file, then the
  // component record (tag "CMP1" and one code per datum: gz 2, gzz 8).
  const std::size_t sums_a = 8 + 8 + 4 * (6 + mf.ndata + 2);
  ASSERT_EQ(b.size(), a.size() + 8 + 4 + 4 * mf.ndata + 4);
  EXPECT_EQ(b.substr(0, a.size() - sums_a), a.substr(0, a.size() - sums_a));
  Payload rec;
  rec.add<std::int32_t>(0x31504D43).add<std::int32_t>(2).add<std::int32_t>(8);
  EXPECT_EQ(b.substr(a.size() - sums_a, 8 + 12), frame(rec.s));
  const MatrixFile back = read_matrix_file(dir.file("joint.mtx"));
  EXPECT_TRUE(back.has_checksums);
  EXPECT_EQ(back.component, mf.component);
  EXPECT_TRUE(read_matrix_file(dir.file("plain.mtx")).component.empty());  // gz rows

  // A code out of range stops.
  std::string bad = b;
  bad[a.size() - sums_a + 4 + 8] = 9;
  vxtest::write_file(dir.file("bad.mtx"), bad);
  EXPECT_THROW(read_matrix_file(dir.file("bad.mtx")), Stop);
  testing::internal::GetCapturedStdout();

  // The data must hold the components of the rows.
  ObsSet obs;
  obs.ndata = 2;
  obs.x = mf.loc_x;
  obs.y = mf.loc_y;
  obs.z = mf.loc_z;
  EXPECT_STOPS("ERROR: the data components differ from those the matrix file was computed for.\n"
               "Datum 2: gz in the data, gzz in the matrix file.\n",
               check_data_components(back, obs));
  obs.component = {Component::gz, Component::gzz};
  check_data_components(back, obs);
  EXPECT_STOPS("Datum 2: gzz in the data, gz in the matrix file.", check_data_components(plain, obs));
}

TEST(MatrixFile, RowsMayBeEmptyOrFull) {
  // n may be anything from 0 to nw.
  vxtest::TempDir dir;
  MatrixFile mf = sample_matrix(true);
  mf.rows[1].idx.resize(16);
  mf.rows[1].val.resize(16);
  for (int p = 0; p < 16; ++p) {
    mf.rows[1].idx[p] = p;
    mf.rows[1].val[p] = static_cast<float>(p) - 7.5f;
  }
  mf.rows[0] = SparseRow{};
  const MatrixFile original = mf;
  testing::internal::CaptureStdout();
  write_matrix_file(dir.file("m.mtx"), mf);
  const MatrixFile back = read_matrix_file(dir.file("m.mtx"));
  testing::internal::GetCapturedStdout();
  expect_same(original, back);
}

TEST(MatrixFileDeathTest, WriteFailureStopsAndLeavesNoFile) {
  vxtest::TempDir dir;
  MatrixFile mf = sample_matrix(true);
  const std::string path = dir.file("missing_dir/vxrecov.mtx");
  EXPECT_STOPS("ERROR writing matrix file .*missing_dir/vxrecov.mtx", write_matrix_file(path, mf));
  // Renaming onto a directory fails after the data were written: the
  // temporary is removed.
  const std::string blocked = dir.file("blocked");
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0755), 0);
  EXPECT_STOPS("ERROR writing matrix file", write_matrix_file(blocked, mf));
  EXPECT_FALSE(vxtest::file_exists(vx::temp_file_name(blocked)));
}

TEST(MatrixFileDeathTest, MissingFile) {
  vxtest::TempDir dir;
  EXPECT_STOPS("ERROR: sensitivity file not found: .*none.mtx", read_matrix_file(dir.file("none.mtx")));
}

// Every damaged or foreign file stops with the read error, never crashes and
// never allocates from a count it has not checked.
TEST(MatrixFileDeathTest, DamagedFilesStopWithTheReadError) {
  using Recs = std::vector<std::string>;
  const MatrixFile good = sample_matrix(true);
  const MatrixFile good_full = sample_matrix(false);
  const Recs recs = payloads(good);
  const std::string whole = join(recs);
  const std::size_t r4 = frame(recs[0]).size() + frame(recs[1]).size() + frame(recs[2]).size();
  const std::size_t row0 = r4 + frame(recs[3]).size() + frame(recs[4]).size() + frame(recs[5]).size();

  auto with = [](const MatrixFile& m, const std::function<void(MatrixFile&)>& change) {
    MatrixFile c = m;
    change(c);
    return join(payloads(c));
  };
  auto patched = [&](int rec, std::size_t offset, auto value) {
    Recs r = recs;
    std::memcpy(&r[rec][offset], &value, sizeof value);
    return join(r);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"truncated in record 1", whole.substr(0, 10)},
      {"truncated in the filter record", whole.substr(0, r4 + 10)},
      {"truncated in a row", whole.substr(0, row0 + 12)},
      {"last record missing", whole.substr(0, whole.size() - frame(recs.back()).size())},
      {"last record cut short", whole.substr(0, whole.size() - 5)},
      {"bytes after the last record", whole + std::string(4, '\0')},
      {"wrong leading length", frame(recs[0], 24, 20) + whole.substr(28)},
      {"wrong trailing length", frame(recs[0], 20, 21) + whole.substr(28)},
      {"both lengths wrong alike", frame(recs[0] + "abcd") + whole.substr(28)},
      {"negative length", frame(recs[0], -20, -20) + whole.substr(28)},
      {"ndata 0", patched(0, 0, std::int32_t{0})},
      {"ndata larger than the rows", patched(0, 0, std::int32_t{3})},
      {"ndata huge", patched(0, 0, std::int32_t{2147483647})},
      {"ncell_mtx not the cells below ground", patched(0, 4, std::int32_t{9})},
      {"nz 0", patched(0, 16, std::int32_t{0})},
      {"mesh counts huge", patched(0, 8, std::int32_t{1 << 30})},
      {"column count above nz", with(good, [](MatrixFile& m) { m.above[0] = 3; })},
      {"negative column count", with(good, [](MatrixFile& m) { m.above[0] = -1; m.above[1] = 2; })},
      {"mesh nodes not increasing", with(good, [](MatrixFile& m) { m.mesh.xn[1] = m.mesh.xn[0]; })},
      {"filter length odd", with(good, [](MatrixFile& m) { m.filter.push_back(0.1); })},
      {"filter length 14", with(good, [](MatrixFile& m) { m.filter.assign(14, 0.1); })},
      {"filter length disagrees with record", patched(3, 0, std::int32_t{4})},
      {"negative filter length", patched(3, 0, std::int32_t{-2})},
      {"pad not a power of two", with(good, [](MatrixFile& m) { m.py = 3; })},
      {"pad below the mesh count", with(good, [](MatrixFile& m) { m.px = 2; })},
      {"pad 0", with(good, [](MatrixFile& m) { m.pz = 0; })},
      {"pad a larger power of two than vxmatrx writes", with(good, [](MatrixFile& m) { m.pz *= 2; })},
      {"depth padded to 2^30", with(good, [](MatrixFile& m) { m.pz = 1 << 30; })},
      {"pads overflow int32", with(good, [](MatrixFile& m) { m.py = m.px = 2048; m.pz = 1024; })},
      {"pads set without a filter", with(good_full, [](MatrixFile& m) { m.py = 2; })},
      {"weight NaN", with(good, [&](MatrixFile& m) { m.cell_weight[3] = nan; })},
      {"weight 0", with(good, [](MatrixFile& m) { m.cell_weight[0] = 0.0; })},
      {"position 0", patched(6, 4, std::int32_t{0})},
      {"position INT32_MIN", patched(6, 4, std::numeric_limits<std::int32_t>::min())},
      {"position INT32_MAX", patched(6, 4, std::numeric_limits<std::int32_t>::max())},
      {"locations record with another tag", whole + frame(std::string(4 + 24 * good.ndata, '\0'))},
      {"locations record of another length", whole + frame(std::string(8, 'L'))},
      {"position beyond nw", patched(6, 12, std::int32_t{17})},
      {"positions not ascending", patched(6, 12, std::int32_t{3})},
      {"repeated position", patched(6, 8, std::int32_t{1})},
      {"n above nw", with(good, [](MatrixFile& m) {
         m.rows[0].idx.assign(17, 0);
         m.rows[0].val.assign(17, 1.0f);
       })},
      {"n disagrees with record length", patched(6, 0, std::int32_t{2})},
      {"negative n", patched(6, 0, std::int32_t{-1})},
      {"row value NaN", with(good, [&](MatrixFile& m) { m.rows[0].val[1] = static_cast<float>(nan); })},
      {"uncompressed row too short", [&] {
         Recs r = payloads(good_full);
         r[6].resize(r[6].size() - 4);
         return join(r);
       }()},
      {"uncompressed file truncated", join(payloads(good_full)).substr(0, 300)},
  };

  vxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.mtx");
    vxtest::write_file(path, c.bytes);
    EXPECT_STOPS("\nERROR reading sensitivity file .*bad.mtx\n", read_matrix_file(path));
  }
}

// The temporary of the matrix file is created new: a link or a FIFO at its
// name is neither followed nor opened (the write stops at once and leaves
// them and the link's target as they were); a final name that is a link is
// refused; a leftover temporary of a dead process goes.
TEST(MatrixFile, TemporaryAndFinalNamesNeverFollowed) {
  vxtest::TempDir dir;
  const std::string path = dir.file("vxrecov.mtx"), temp = vx::temp_file_name(path);
  vxtest::write_file(dir.file("precious"), "precious");
  auto stop_of = [&] {
    MatrixFile mf = sample_matrix(true);
    std::string msg;
    testing::internal::CaptureStdout();
    try {
      write_matrix_file(path, mf);
    } catch (const vx::Stop& s) {
      msg = s.console;
    }
    testing::internal::GetCapturedStdout();
    return msg;
  };
  ASSERT_EQ(symlink(dir.file("precious").c_str(), temp.c_str()), 0);
  EXPECT_NE(stop_of().find("ERROR writing matrix file"), std::string::npos);
  struct stat st;
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(vxtest::read_file(dir.file("precious")), "precious");
  EXPECT_FALSE(vxtest::file_exists(path));
  ASSERT_EQ(unlink(temp.c_str()), 0);

  ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
  EXPECT_NE(stop_of().find("stands at the temporary name"), std::string::npos);
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(unlink(temp.c_str()), 0);

  ASSERT_EQ(symlink(dir.file("precious").c_str(), path.c_str()), 0);
  EXPECT_EQ(stop_of(), "\nERROR writing matrix file " + path +
                           "\nit is a symbolic link: name the file it points to, or remove the link\n");
  EXPECT_EQ(vxtest::read_file(dir.file("precious")), "precious");
  ASSERT_EQ(unlink(path.c_str()), 0);

  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const std::string stale = vx::temp_file_name(path, child);
  vxtest::write_file(stale, "leftover of a killed vxmatrx");
  EXPECT_EQ(stop_of(), "");
  EXPECT_FALSE(vxtest::file_exists(stale));
  EXPECT_FALSE(vxtest::file_exists(temp));
  EXPECT_TRUE(vxtest::file_exists(path));
}

// A single-bit flip anywhere in a file, compressed or not, with or without
// the locations and component records, stops the reader with the read error: the
// frames catch flips in the lengths, the checksum record flips in every
// payload (and a flip in the checksum record itself no longer matches).
TEST(MatrixFile, EverySingleBitFlipStops) {
  vxtest::TempDir dir;
  for (bool compressed : {true, false})
    for (int tail : {0, 1, 2}) {
      const bool locations = tail > 0;
      SCOPED_TRACE(std::string(compressed ? "compressed" : "uncompressed") + (locations ? ", locations" : "") +
                   (tail == 2 ? ", components" : ""));
      MatrixFile mf = sample_matrix(compressed);
      if (locations) {
        mf.loc_x = {10.0, 20.0};
        mf.loc_y = {5.0, 6.0};
        mf.loc_z = {51.0, 52.0};
      }
      if (tail == 2) mf.component = {Component::gzz, Component::gx};
      const std::string path = dir.file("m.mtx");
      testing::internal::CaptureStdout();
      write_matrix_file(path, mf);
      const std::string good = vxtest::read_file(path);
      EXPECT_TRUE(read_matrix_file(path).has_checksums);
      int passed = 0, flips = 0, named = 0;
      // One bit of every byte, the bit position turning with the byte (a
      // CRC catches any single flip; the table shows that every byte is
      // covered by a check).
      for (std::size_t byte = 0; byte < good.size(); ++byte) {
        const int bit = static_cast<int>((3 * byte) % 8);
        {
          std::string bad = good;
          bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
          vxtest::write_file(path, bad);
          ++flips;
          try {
            read_matrix_file(path);
            ++passed;
          } catch (const Stop& e) {
            EXPECT_NE(e.console.find("\nERROR reading sensitivity file " + path + "\n"), std::string::npos);
            if (e.console.find("does not match the checksum vxmatrx wrote") != std::string::npos) ++named;
          }
        }
      }
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(passed, 0) << "of " << flips << " flips";
      // Most flips land in a payload and are named by the checksum.
      EXPECT_GT(named, flips / 2);
    }
}

// A row flipped in a file: the message names the record and the datum.
TEST(MatrixFile, ChecksumErrorNamesTheRecord) {
  vxtest::TempDir dir;
  const std::string path = dir.file("m.mtx");
  MatrixFile mf = sample_matrix(true);
  testing::internal::CaptureStdout();
  write_matrix_file(path, mf);
  std::string bytes = vxtest::read_file(path);
  const std::vector<std::string> recs = payloads(sample_matrix(true));
  std::size_t row0 = 0;
  for (int r = 0; r < 6; ++r) row0 += frame(recs[r]).size();
  bytes[row0 + 4 + 4 + 12 + 2] ^= 0x01;  // a bit of the first kept value of datum 1
  vxtest::write_file(path, bytes);
  try {
    read_matrix_file(path);
    ADD_FAILURE() << "a flipped value was read";
  } catch (const Stop& e) {
    EXPECT_EQ(e.console, "\nERROR reading sensitivity file " + path +
                             "\nRecord 7 (the row of datum 1) does not match the checksum vxmatrx wrote: "
                             "the file was damaged or changed.\n");
  }
  testing::internal::GetCapturedStdout();
}

// A file written before the checksum record existed (the same records
// without the last) still reads, value for value, with a WARNING.
TEST(MatrixFile, FileWithoutChecksumsReadsWithAWarning) {
  vxtest::TempDir dir;
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    const MatrixFile original = sample_matrix(compressed);
    const std::string path = dir.file("old.mtx");
    vxtest::write_file(path, join(payloads(original)));
    testing::internal::CaptureStdout();
    const MatrixFile back = read_matrix_file(path);
    const std::string out = testing::internal::GetCapturedStdout();
    expect_same(original, back);
    EXPECT_FALSE(back.has_checksums);
    EXPECT_NE(out.find("\nWARNING: the matrix file holds no checksums (written by an older vxmatrx);\n"
                       "damage to its numbers cannot be detected.\n"),
              std::string::npos);
  }
}
