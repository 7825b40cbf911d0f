#include "matrix_file_mod.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "atomic_file_mod.h"
#include "checksum_mod.h"
#include "format_mod.h"
#include "dist_mod.h"
#include "frame_mod.h"
#include "layout_mod.h"

namespace vx {

namespace {

constexpr std::int64_t max_record = std::numeric_limits<std::int32_t>::max();

// Values are stored little-endian; on a big-endian host every word is
// reversed on the way in and out.
constexpr bool host_little_endian() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return false;
#else
  return true;
#endif
}

template <class T>
void swap_words(T* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, p + i, sizeof(T));
    std::reverse(b, b + sizeof(T));
    std::memcpy(p + i, b, sizeof(T));
  }
}

// ---------------------------------------------------------------------------
// Length-framed records, written into a buffer that goes to the file at
// consecutive offsets from `offset` on: begin(payload) writes the leading
// length, the put_* calls the payload, end() checks the byte count and
// writes the trailing length.  Failures are remembered and checked by the
// caller.  The CRC-32C of each payload, as stored, is kept in checksums().
class RecordWriter {
 public:
  RecordWriter(dist::SharedFile& f, std::int64_t offset) : f_(f), offset_(offset) {}

  bool ok() const { return ok_; }
  const std::vector<std::uint32_t>& checksums() const { return crcs_; }
  std::int64_t offset() const { return offset_ + static_cast<std::int64_t>(buf_.size()); }

  void begin(std::int64_t payload) {
    if (payload < 0 || payload > max_record) {
      ok_ = false;
      return;
    }
    payload_ = payload;
    written_ = 0;
    const std::int32_t len = static_cast<std::int32_t>(payload);
    raw(&len, 1);
    payload_at_ = buf_.size();
  }
  void end() {
    if (written_ != payload_) ok_ = false;
    crcs_.push_back(ok_ ? crc32c(0, buf_.data() + payload_at_, static_cast<std::size_t>(payload_)) : 0u);
    const std::int32_t len = static_cast<std::int32_t>(payload_);
    raw(&len, 1);
    if (buf_.size() >= flush_bytes) flush();
  }

  void put_i32(std::int32_t v) { put(&v, 1); }
  template <class T>
  void put(const T* p, std::size_t n) {
    written_ += static_cast<std::int64_t>(sizeof(T) * n);
    raw(p, n);
  }
  // 0-based positions written 1-based.
  void put_positions(const std::int32_t* p, std::size_t n) {
    std::int32_t buf[4096];
    for (std::size_t i = 0; i < n;) {
      const std::size_t m = std::min<std::size_t>(4096, n - i);
      for (std::size_t q = 0; q < m; ++q) buf[q] = p[i + q] + 1;
      put(buf, m);
      i += m;
    }
  }
  void flush() {
    if (ok_ && !buf_.empty() && !f_.write_at(offset_, buf_.data(), buf_.size())) ok_ = false;
    offset_ += static_cast<std::int64_t>(buf_.size());
    buf_.clear();
  }

 private:
  static constexpr std::size_t flush_bytes = std::size_t(8) << 20;
  template <class T>
  void raw(const T* p, std::size_t n) {
    if (!ok_ || n == 0) return;
    const std::size_t at = buf_.size();
    buf_.resize(at + sizeof(T) * n);
    std::memcpy(buf_.data() + at, p, sizeof(T) * n);
    if (!host_little_endian()) swap_words(reinterpret_cast<T*>(buf_.data() + at), n);
  }

  dist::SharedFile& f_;
  std::int64_t offset_;
  std::vector<char> buf_;
  bool ok_ = true;
  std::int64_t payload_ = 0;
  std::int64_t written_ = 0;
  std::size_t payload_at_ = 0;  // where the payload of the open record starts in buf_
  std::vector<std::uint32_t> crcs_;
};

// ---------------------------------------------------------------------------
// Length-framed records, read.  open() reads the leading length and checks
// that the whole record fits in what is left of the file; get() never reads
// past the payload; close() checks that the payload was used up and that the
// trailing length matches.  Every failure stops with the read error.
// The CRC-32C of each payload read whole is noted with the record's index
// (0-based; counted on from set_next_record) for the check against the
// checksum record.
class RecordReader {
 public:
  RecordReader(std::FILE* f, std::int64_t file_size, std::string error_text)
      : f_(f), size_(file_size), error_(std::move(error_text)) {}

  [[noreturn]] void fail(const std::string& detail = std::string()) const {
    std::fclose(f_);
    fatal_exit(error_ + detail);
  }

  std::int64_t remaining() const { return size_ - pos_; }

  // Reads the leading length; returns the payload length.
  std::int64_t open() {
    start_ = pos_;
    std::int32_t len = 0;
    raw(&len, 1);
    if (len < 0 || static_cast<std::int64_t>(len) + 4 > remaining()) fail();
    payload_ = len;
    used_ = 0;
    crc_ = 0;
    return payload_;
  }
  // Opens a record whose payload must be exactly `bytes`.
  void open_expect(std::int64_t bytes) {
    if (open() != bytes) fail();
  }
  std::int64_t position() const { return pos_; }
  void seek_to(std::int64_t p) {
    if (p < 0 || p > size_ || std::fseek(f_, static_cast<long>(p), SEEK_SET) != 0) fail();
    pos_ = p;
  }
  // Goes back to the start of the current record (to read it again in full).
  void step_back() {
    if (std::fseek(f_, static_cast<long>(start_), SEEK_SET) != 0) fail();
    pos_ = start_;
  }
  void close() {
    if (used_ != payload_) fail();
    std::int32_t len = 0;
    raw(&len, 1);
    if (len != payload_) fail();
    crcs_.emplace_back(next_record_++, crc_);
  }
  void set_next_record(std::int64_t k) { next_record_ = k; }
  // (record index, CRC-32C of its payload) of every record read whole.
  const std::vector<std::pair<std::int64_t, std::uint32_t>>& checksums() const { return crcs_; }

  std::int32_t get_i32() {
    std::int32_t v = 0;
    get(&v, 1);
    return v;
  }
  template <class T>
  void get(T* p, std::size_t n) {
    const std::int64_t bytes = static_cast<std::int64_t>(sizeof(T) * n);
    if (bytes > payload_ - used_) fail();
    used_ += bytes;
    raw(p, n, true);
  }

  // After the last record: nothing may follow.
  void expect_end() const {
    if (remaining() != 0) fail();
  }

 private:
  template <class T>
  void raw(T* p, std::size_t n, bool payload = false) {
    if (n == 0) return;
    if (std::fread(p, sizeof(T), n, f_) != n) fail();
    pos_ += static_cast<std::int64_t>(sizeof(T) * n);
    if (payload) crc_ = crc32c(crc_, p, sizeof(T) * n);  // the bytes as stored
    if (!host_little_endian()) swap_words(p, n);
  }

  std::FILE* f_;
  std::int64_t size_;
  std::string error_;
  std::int64_t pos_ = 0;
  std::int64_t start_ = 0;
  std::int64_t payload_ = 0;
  std::int64_t used_ = 0;
  std::uint32_t crc_ = 0;
  std::int64_t next_record_ = 0;
  std::vector<std::pair<std::int64_t, std::uint32_t>> crcs_;
};

template <class T>
void resize_or_stop(std::vector<T>& v, std::size_t n, const char* routine) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    report_allocation_failure(routine);
  } catch (const std::length_error&) {
    report_allocation_failure(routine);
  }
}

bool all_finite(const double* p, std::size_t n) {
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) ok &= std::isfinite(p[i]);
  return ok;
}
bool all_finite(const float* p, std::size_t n) {
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) ok &= std::isfinite(p[i]);
  return ok;
}
bool strictly_increasing(const std::vector<double>& v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[i] > v[i - 1])) return false;
  return true;
}
// 0-based positions, ascending, all below nw.
bool positions_valid(const std::int32_t* p, std::size_t n, std::int64_t nw) {
  std::int64_t prev = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] <= prev || p[i] >= nw) return false;
    prev = p[i];
  }
  return true;
}

// Internal check of what vxmatrx hands the writer.
void check_before_writing(const MatrixFile& mf) {
  const Mesh& m = mf.mesh;
  const std::size_t ncell = static_cast<std::size_t>(mf.ncell_mtx);
  const std::size_t ndata = static_cast<std::size_t>(mf.row_end - mf.row_begin);
  const std::size_t L = mf.filter.size();
  bool ok = mf.ndata >= 1 && mf.ncell_mtx >= 1 && m.nx >= 1 && m.ny >= 1 && m.nz >= 1 &&
            m.xn.size() == static_cast<std::size_t>(m.nx) + 1 && m.yn.size() == static_cast<std::size_t>(m.ny) + 1 &&
            m.zn.size() == static_cast<std::size_t>(m.nz) + 1 && mf.above.size() == m.ncolumns() &&
            mf.cell_weight.size() == ncell && mf.sens_diag.size() == ncell && mf.row_begin >= 0 &&
            mf.row_begin <= mf.row_end && mf.row_end <= mf.ndata &&
            (!mf.has_locations() || (mf.loc_x.size() == static_cast<std::size_t>(mf.ndata) &&
                                     mf.loc_y.size() == mf.loc_x.size() && mf.loc_z.size() == mf.loc_x.size())) &&
            (mf.component.empty() || mf.component.size() == static_cast<std::size_t>(mf.ndata)) &&
            L <= static_cast<std::size_t>(mtx_record::max_filter_len) && L % 2 == 0;
  if (ok && L > 0) {
    const std::int64_t nw = static_cast<std::int64_t>(mf.pz) * mf.px * mf.py;
    ok = mf.rows.size() == ndata && nw >= 1 && nw <= max_record;
    for (std::size_t i = 0; ok && i < ndata; ++i) {
      const SparseRow& r = mf.rows[i];
      ok = r.val.size() == r.idx.size() && positions_valid(r.idx.data(), r.idx.size(), nw) &&
           mtx_record::sparse_row_bytes(static_cast<std::int64_t>(r.idx.size())) <= max_record;
    }
  } else if (ok) {
    ok = mf.gfull.size() == ncell * ndata && mf.px == 0 && mf.py == 0 && mf.pz == 0;
  }
  if (!ok) internal_stop("write_matrix_file: inconsistent matrix");
}

}  // namespace

// ---------------------------------------------------------------------------
namespace {

// Bytes of the records before the rows (with their frames).
std::int64_t head_bytes(const MatrixFile& mf) {
  using namespace mtx_record;
  const Mesh& m = mf.mesh;
  return counts_bytes + mesh_bytes(m.nx, m.ny, m.nz) + columns_bytes(m.nx, m.ny) +
         filter_bytes(static_cast<int>(mf.filter.size())) + pads_bytes + weights_bytes(mf.ncell_mtx) + 6 * 8;
}

// Bytes of the row records this process holds (with their frames).
std::int64_t local_row_bytes(const MatrixFile& mf) {
  using namespace mtx_record;
  const int n = mf.row_end - mf.row_begin;
  if (!mf.compressed()) return static_cast<std::int64_t>(n) * (full_row_bytes(mf.ncell_mtx) + 8);
  std::int64_t b = 0;
  for (const SparseRow& r : mf.rows) b += sparse_row_bytes(static_cast<std::int64_t>(r.idx.size())) + 8;
  return b;
}

void write_head(RecordWriter& w, const MatrixFile& mf) {
  using namespace mtx_record;
  const Mesh& m = mf.mesh;
  const int L = static_cast<int>(mf.filter.size());
  w.begin(counts_bytes);
  const std::int32_t counts[5] = {mf.ndata, mf.ncell_mtx, m.ny, m.nx, m.nz};
  w.put(counts, 5);
  w.end();

  w.begin(mesh_bytes(m.nx, m.ny, m.nz));
  w.put(m.yn.data(), m.yn.size());
  w.put(m.xn.data(), m.xn.size());
  w.put(m.zn.data(), m.zn.size());
  w.put(&m.ztop, 1);
  w.end();

  w.begin(columns_bytes(m.nx, m.ny));
  w.put(mf.above.data(), mf.above.size());
  w.end();

  w.begin(filter_bytes(L));
  w.put_i32(L);
  w.put(mf.filter.data(), mf.filter.size());
  w.end();

  w.begin(pads_bytes);
  const std::int32_t pads[3] = {L > 0 ? mf.py : 0, L > 0 ? mf.px : 0, L > 0 ? mf.pz : 0};
  w.put(pads, 3);
  w.end();

  w.begin(weights_bytes(mf.ncell_mtx));
  w.put_i32(1);
  w.put(mf.cell_weight.data(), mf.cell_weight.size());
  w.end();
}

void write_rows(RecordWriter& w, MatrixFile& mf) {
  using namespace mtx_record;
  if (mf.compressed()) {
    for (const SparseRow& r : mf.rows) {
      const std::int64_t n = static_cast<std::int64_t>(r.idx.size());
      w.begin(sparse_row_bytes(n));
      w.put_i32(static_cast<std::int32_t>(n));
      w.put_positions(r.idx.data(), r.idx.size());
      w.put(r.val.data(), r.val.size());
      w.end();
    }
  } else {
    const std::size_t ncell = static_cast<std::size_t>(mf.ncell_mtx);
    for (int i = 0; i < mf.row_end - mf.row_begin; ++i) {
      w.begin(full_row_bytes(mf.ncell_mtx));
      w.put(mf.gfull.data() + ncell * i, ncell);
      w.end();
    }
    std::vector<float>().swap(mf.gfull);
  }
}

// The diagonal, the locations, and the checksums of every record before the
// last: `head` and `rows` are those of the six head records and of all rows.
void write_tail(RecordWriter& w, const MatrixFile& mf, const std::vector<std::uint32_t>& head,
                const std::vector<std::uint32_t>& rows) {
  using namespace mtx_record;
  w.begin(diag_bytes(mf.ncell_mtx));
  w.put(mf.sens_diag.data(), mf.sens_diag.size());
  w.end();
  if (mf.has_locations()) {
    w.begin(locations_bytes(mf.ndata));
    w.put_i32(locations_tag);
    w.put(mf.loc_x.data(), mf.loc_x.size());
    w.put(mf.loc_y.data(), mf.loc_y.size());
    w.put(mf.loc_z.data(), mf.loc_z.size());
    w.end();
  }
  if (!mf.component.empty()) {
    std::vector<std::int32_t> code(mf.component.size());
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::int32_t>(mf.component[i]);
    w.begin(components_bytes(mf.ndata));
    w.put_i32(components_tag);
    w.put(code.data(), code.size());
    w.end();
  }
  std::vector<std::uint32_t> sums(head);
  sums.insert(sums.end(), rows.begin(), rows.end());
  sums.insert(sums.end(), w.checksums().begin(), w.checksums().end());
  const std::int64_t nrec = records_before_checksums(mf.ndata, mf.has_locations(), !mf.component.empty());
  if (static_cast<std::int64_t>(sums.size()) != nrec) internal_stop("write_matrix_file: record count");
  w.begin(checksums_bytes(nrec));
  w.put_i32(checksums_tag);
  w.put_i32(static_cast<std::int32_t>(nrec));
  w.put(sums.data(), sums.size());
  w.end();
}

}  // namespace

void check_matrix_file_target(const std::string& path) {
  std::string why;
  const OutputTarget target = classify_output(path, why);
  if (target == OutputTarget::stream)
    why = "it is a device or a FIFO: the matrix file is written at offsets and must be a regular file";
  if (target != OutputTarget::replace) fatal_exit("\nERROR writing matrix file " + trim(path) + "\n" + why + "\n");
}

void write_matrix_file(const std::string& path, MatrixFile& mf) {
  to_screen("\nWriting out the matrix.\n\n");
  if (mf.row_offsets.empty()) {
    mf.row_begin = 0;
    mf.row_end = mf.ndata;
  }
  check_before_writing(mf);

  // Every process writes at the offset of its first row: the head, then the
  // row bytes of the processes before it.
  const int P = dist::size(), me = dist::rank();
  std::vector<long long> bytes(static_cast<std::size_t>(P), 0);
  bytes[me] = local_row_bytes(mf);
  dist::allreduce_sum(bytes.data(), bytes.size());
  std::int64_t offset = head_bytes(mf);
  for (int r = 0; r < me; ++r) offset += bytes[r];
  std::int64_t tail = head_bytes(mf);
  for (int r = 0; r < P; ++r) tail += bytes[r];

  // The temporary name is the same on every process (taken from rank 0's id).
  long long id = dist::root() ? static_cast<long long>(getpid()) : 0;
  dist::allreduce_sum(&id, 1);
  const std::string tmp = temp_file_name(path, id);
  const std::string error = "\nERROR writing matrix file " + trim(path) + "\n";
  // Written at offsets, the matrix file replaces only a regular file (or
  // nothing); the temporaries of killed runs go first.
  if (dist::root()) {
    check_matrix_file_target(path);
    remove_stale_temporaries(path);
  }
  bool ok, made;
  {
    dist::SharedFile f(tmp);
    ok = f.ok();
    made = f.created();
    std::vector<std::uint32_t> head_sums;
    // The checksums of all rows, each process filling those of its own.
    std::vector<long long> row_sums(static_cast<std::size_t>(mf.ndata), 0);
    if (ok) {
      if (dist::root()) {
        RecordWriter w(f, 0);
        write_head(w, mf);
        w.flush();
        ok = w.ok();
        head_sums = w.checksums();
      }
      RecordWriter rw(f, offset);
      write_rows(rw, mf);
      rw.flush();
      ok = ok && rw.ok();
      const std::vector<std::uint32_t>& mine = rw.checksums();
      for (std::size_t i = 0; i < mine.size() && mf.row_begin + i < row_sums.size(); ++i)
        row_sums[static_cast<std::size_t>(mf.row_begin) + i] = mine[i];
    }
    dist::allreduce_sum(row_sums.data(), row_sums.size());
    if (ok && dist::root()) {
      std::vector<std::uint32_t> rows(row_sums.size());
      for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(row_sums[i]);
      RecordWriter w(f, tail);
      write_tail(w, mf, head_sums, rows);
      w.flush();
      ok = ok && w.ok();
    }
    ok = f.close() && ok;
  }
  long long failed = ok ? 0 : 1;
  dist::allreduce_sum(&failed, 1);
  if (dist::root()) {
    if (failed != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) failed = 1;
    if (failed != 0 && made) std::remove(tmp.c_str());
    else sync_parent_folder(path);
  }
  dist::allreduce_sum(&failed, 1);
  struct stat there;
  if (failed != 0 && !made && dist::root() && ::lstat(tmp.c_str(), &there) == 0)
    fatal_exit(error + "something that is not our file stands at the temporary name " + tmp + "; remove it\n");
  if (failed != 0) fatal_exit(error);
}

// ---------------------------------------------------------------------------
namespace {

// Opens the matrix file for reading with a large buffer; a missing file is the
// "sensitivity" file-not-found exit.  Sets the file size.
std::FILE* open_matrix_file(const std::string& path, const std::string& error, std::int64_t& file_size) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) report_missing_file("sensitivity", path);
  file_size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) file_size = std::ftell(f);
  if (file_size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    fatal_exit(error);
  }
  static char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  return f;
}

// The rows this process keeps: all of them alone; under mpirun one block of
// nearly equal bytes per process, found by walking the row frames.  Leaves
// the reader at the first kept row; returns where the rows end (-1 when all
// rows are read in sequence).
std::int64_t select_rows(RecordReader& r, MatrixFile& mf) {
  const int P = dist::size();
  mf.row_begin = 0;
  mf.row_end = mf.ndata;
  mf.row_offsets = {0, static_cast<std::int64_t>(mf.ndata)};
  if (P == 1) return -1;
  const std::size_t n = static_cast<std::size_t>(mf.ndata);
  std::vector<std::int64_t> start(n + 1);
  std::vector<double> cost(n);
  std::int64_t p = r.position();
  for (std::size_t i = 0; i < n; ++i) {
    start[i] = p;
    r.seek_to(p);
    const std::int64_t len = r.open();
    cost[i] = static_cast<double>(len + 8);
    p += len + 8;
  }
  start[n] = p;
  mf.row_offsets = dist::balanced_blocks(cost, P);
  mf.row_begin = static_cast<int>(mf.row_offsets[dist::rank()]);
  mf.row_end = static_cast<int>(mf.row_offsets[dist::rank() + 1]);
  r.seek_to(start[static_cast<std::size_t>(mf.row_begin)]);
  r.set_next_record(6 + static_cast<std::int64_t>(mf.row_begin));
  return p;
}

// Records 1 to 3: counts, mesh and the per-column counts of air cells.
void read_head_records(RecordReader& r, MatrixFile& mf) {
  using namespace mtx_record;
  // Record 1: counts, northing count before easting count.
  r.open_expect(counts_bytes);
  std::int32_t counts[5];
  r.get(counts, 5);
  r.close();
  mf.ndata = counts[0];
  mf.ncell_mtx = counts[1];
  const int ny = counts[2], nx = counts[3], nz = counts[4];
  if (mf.ndata < 1 || mf.ncell_mtx < 1 || nx < 1 || ny < 1 || nz < 1) r.fail();
  const std::int64_t ncolumns = static_cast<std::int64_t>(nx) * ny;
  if (ncolumns > max_mesh_cells || ncolumns * nz > max_mesh_cells) r.fail();

  // Record 2: the mesh nodes (northing, easting, depth) and the top elevation.
  r.open_expect(mesh_bytes(nx, ny, nz));
  std::vector<double> xn, yn, zn;
  resize_or_stop(yn, static_cast<std::size_t>(ny) + 1, "getpar");
  resize_or_stop(xn, static_cast<std::size_t>(nx) + 1, "getpar");
  resize_or_stop(zn, static_cast<std::size_t>(nz) + 1, "getpar");
  double ztop = 0.0;
  r.get(yn.data(), yn.size());
  r.get(xn.data(), xn.size());
  r.get(zn.data(), zn.size());
  r.get(&ztop, 1);
  r.close();
  if (!all_finite(yn.data(), yn.size()) || !all_finite(xn.data(), xn.size()) || !all_finite(zn.data(), zn.size()) ||
      !std::isfinite(ztop) || !strictly_increasing(xn) || !strictly_increasing(yn) || !strictly_increasing(zn))
    r.fail();
  mf.mesh = mesh_from_nodes(nx, ny, nz, std::move(xn), std::move(yn), std::move(zn), ztop);

  // Record 3: cells above the ground per column, northing index fastest.
  r.open_expect(columns_bytes(nx, ny));
  resize_or_stop(mf.above, static_cast<std::size_t>(ncolumns), "getpar");
  r.get(mf.above.data(), mf.above.size());
  r.close();
  std::int64_t below = 0;
  for (int c : mf.above) {
    if (c < 0 || c > nz) r.fail();
    below += nz - c;
  }
  if (below != mf.ncell_mtx) r.fail();
}

// Every record read against the checksum record (the record itself last in
// r's list, not covered); without one, a WARNING.  Sets mf.digest from the
// records that every process reads: all but the rows.
void check_record_sums(RecordReader& r, MatrixFile& mf, const std::vector<std::uint32_t>& sums) {
  const auto& read = r.checksums();
  const std::int64_t rows_from = 6, rows_to = 6 + static_cast<std::int64_t>(mf.ndata);
  std::uint32_t digest = 0;
  for (const auto& [k, crc] : read) {
    if (k < rows_from || k >= rows_to) digest = crc32c(digest, &crc, sizeof crc);
    if (!mf.has_checksums || k >= static_cast<std::int64_t>(sums.size())) continue;
    if (sums[static_cast<std::size_t>(k)] != crc) {
      std::string what = "Record " + std::to_string(k + 1);
      if (k >= rows_from && k < rows_to) what += " (the row of datum " + std::to_string(k - rows_from + 1) + ")";
      r.fail(what + " does not match the checksum vxmatrx wrote: the file was damaged or changed.\n");
    }
  }
  mf.digest = digest;
  if (!mf.has_checksums)
    warn_both(
        "\nWARNING: the matrix file holds no checksums (written by an older vxmatrx);\n"
        "damage to its numbers cannot be detected.\n");
}

}  // namespace

MatrixFile read_matrix_head(const std::string& path) {
  const std::string error = "\nERROR reading sensitivity file " + trim(path) + "\n";
  std::int64_t file_size = 0;
  std::FILE* f = open_matrix_file(path, error, file_size);
  RecordReader r(f, file_size, error);
  MatrixFile mf;
  read_head_records(r, mf);
  std::fclose(f);
  return mf;
}

MatrixFile read_matrix_file(const std::string& path) {
  const std::string error = "\nERROR reading sensitivity file " + trim(path) + "\n";
  std::int64_t file_size = 0;
  std::FILE* f = open_matrix_file(path, error, file_size);

  using namespace mtx_record;
  RecordReader r(f, file_size, error);
  MatrixFile mf;
  read_head_records(r, mf);
  const int nx = mf.mesh.nx, ny = mf.mesh.ny, nz = mf.mesh.nz;
  const std::size_t ncell = static_cast<std::size_t>(mf.ncell_mtx);

  // Record 4: the filter length alone first, then the whole record again.
  const std::int64_t filter_payload = r.open();
  if (filter_payload < 4) r.fail();
  const int L = r.get_i32();
  if (L < 0 || L > max_filter_len || L % 2 != 0 || filter_payload != filter_bytes(L)) r.fail();
  r.step_back();
  r.open_expect(filter_bytes(L));
  if (r.get_i32() != L) r.fail();
  resize_or_stop(mf.filter, static_cast<std::size_t>(L), "getpar");
  r.get(mf.filter.data(), mf.filter.size());
  r.close();
  if (!all_finite(mf.filter.data(), mf.filter.size())) r.fail();

  // Record 5: padded cube dimensions (northing, easting, vertical).
  r.open_expect(pads_bytes);
  std::int32_t pads[3];
  r.get(pads, 3);
  r.close();
  mf.py = pads[0];
  mf.px = pads[1];
  mf.pz = pads[2];
  std::int64_t nw = 0;
  if (L > 0) {
    // Exactly the cube vxmatrx pads to: each count raised to a power of two.
    if (mf.py != next_pow2(ny) || mf.px != next_pow2(nx) || mf.pz != next_pow2(nz)) r.fail();
    nw = static_cast<std::int64_t>(mf.pz) * mf.px * mf.py;
    if (nw > max_record) r.fail();
  } else if (mf.py != 0 || mf.px != 0 || mf.pz != 0) {
    r.fail();
  }
  flush_all();

  // Record 6: a flag (not used) and the cell weights.
  r.open_expect(weights_bytes(mf.ncell_mtx));
  r.get_i32();
  resize_or_stop(mf.cell_weight, ncell, "getpar");
  r.get(mf.cell_weight.data(), ncell);
  r.close();
  for (double w : mf.cell_weight)
    if (!std::isfinite(w) || w == 0.0) r.fail();

  // Rows.  The smallest possible rest of the file bounds every allocation.
  const std::int64_t diag_record = diag_bytes(mf.ncell_mtx) + 8;
  const std::int64_t min_row_record = L > 0 ? sparse_row_bytes(0) + 8 : full_row_bytes(mf.ncell_mtx) + 8;
  if (static_cast<std::int64_t>(mf.ndata) * min_row_record + diag_record > r.remaining()) r.fail();
  const std::int64_t rows_end = select_rows(r, mf);
  const std::size_t ndata = static_cast<std::size_t>(mf.row_end - mf.row_begin);
  if (L > 0) {
    try {
      mf.rows.resize(ndata);
    } catch (const std::bad_alloc&) {
      report_allocation_failure("getpar");
    }
    for (SparseRow& row : mf.rows) {
      const std::int64_t payload = r.open();
      if (payload < 4 || (payload - 4) % 8 != 0) r.fail();
      const std::int32_t n = r.get_i32();
      if (n < 0 || n > nw || sparse_row_bytes(n) != payload) r.fail();
      resize_or_stop(row.idx, static_cast<std::size_t>(n), "getpar Gs");
      resize_or_stop(row.val, static_cast<std::size_t>(n), "getpar Gs");
      r.get(row.idx.data(), row.idx.size());
      r.get(row.val.data(), row.val.size());
      r.close();
      // Stored 1-based: checked against 1 .. nw before the shift to 0-based.
      for (std::int32_t& p : row.idx) {
        if (p < 1 || p > nw) r.fail();
        --p;
      }
      if (!positions_valid(row.idx.data(), row.idx.size(), nw) || !all_finite(row.val.data(), row.val.size()))
        r.fail();
    }
  } else {
    warn_both(
        "\nWARNING: no compression is used for the sensitivity matrix.\n"
        "The program will run longer and need a lot more memory.\n\n");
    resize_or_stop(mf.gfull, ncell * ndata, "getpar Gfull");
    for (std::size_t i = 0; i < ndata; ++i) {
      float* col = mf.gfull.data() + ncell * i;
      r.open_expect(full_row_bytes(mf.ncell_mtx));
      r.get(col, ncell);
      r.close();
      if (!all_finite(col, ncell)) r.fail();
    }
  }

  if (rows_end >= 0) {
    r.seek_to(rows_end);
    r.set_next_record(6 + static_cast<std::int64_t>(mf.ndata));
  }

  // The diagonal of G^T G.
  r.open_expect(diag_bytes(mf.ncell_mtx));
  resize_or_stop(mf.sens_diag, ncell, "getpar gdiag");
  r.get(mf.sens_diag.data(), ncell);
  r.close();
  if (!all_finite(mf.sens_diag.data(), ncell)) r.fail();

  // The data locations, then the checksums, when the file holds them.
  std::vector<std::uint32_t> sums;
  while (r.remaining() > 0 && !mf.has_checksums) {
    const std::int64_t payload = r.open();
    if (payload < 4) r.fail();
    const std::int32_t tag = r.get_i32();
    if (tag == locations_tag && !mf.has_locations()) {
      if (payload != locations_bytes(mf.ndata)) r.fail();
      for (std::vector<double>* v : {&mf.loc_x, &mf.loc_y, &mf.loc_z}) {
        resize_or_stop(*v, static_cast<std::size_t>(mf.ndata), "getpar");
        r.get(v->data(), v->size());
        if (!all_finite(v->data(), v->size())) r.fail();
      }
    } else if (tag == components_tag && mf.component.empty()) {
      if (payload != components_bytes(mf.ndata)) r.fail();
      std::vector<std::int32_t> code;
      resize_or_stop(code, static_cast<std::size_t>(mf.ndata), "getpar");
      r.get(code.data(), code.size());
      resize_or_stop(mf.component, code.size(), "getpar");
      for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] < 0 || code[i] >= component_count) r.fail();
        mf.component[i] = static_cast<Component>(code[i]);
      }
    } else if (tag == checksums_tag) {
      const std::int64_t nrec = records_before_checksums(mf.ndata, mf.has_locations(), !mf.component.empty());
      if (payload != checksums_bytes(nrec) || r.get_i32() != nrec) r.fail();
      resize_or_stop(sums, static_cast<std::size_t>(nrec), "getpar");
      r.get(sums.data(), sums.size());
      mf.has_checksums = true;
    } else {
      r.fail();
    }
    r.close();
  }
  r.expect_end();
  check_record_sums(r, mf, sums);
  std::fclose(f);
  if (dist::size() > 1) check_same_inputs({{"matrix file " + trim(path), mf.digest}});
  return mf;
}

void check_data_components(const MatrixFile& mf, const ObsSet& obs) {
  for (int i = 0; i < obs.ndata && i < mf.ndata; ++i) {
    const Component a = datum_component(obs, i);
    const Component b = mf.component.empty() ? Component::gz : mf.component[static_cast<std::size_t>(i)];
    if (a != b)
      fatal_exit("\nERROR: the data components differ from those the matrix file was computed for.\n"
                 "Datum " + std::to_string(i + 1) + ": " + component_name(a) + " in the data, " + component_name(b) +
                 " in the matrix file.\n");
  }
}

void check_data_locations(const MatrixFile& mf, const ObsSet& obs) {
  if (!mf.has_locations()) {
    warn_both(
        "\nWARNING: the matrix file holds no data locations (written by an older vxmatrx);\n"
        "it cannot be checked that the data are those the matrix was computed for.\n");
    return;
  }
  // What counts as the same place is tied to the survey, not to the size of
  // the coordinates: a thousandth of the smallest cell width (a shift that
  // moves a datum by that part of a cell, far below what the discretisation
  // resolves), widened only by what
  // writing a location with ten significant digits (a predicted-data file)
  // may round away.  At a northing of 5,000,000 m in 25 m cells that is
  // 25 mm, where a part in a million of the coordinate would let 5 m pass.
  const Mesh& m = mf.mesh;
  double hmin = INFINITY;
  for (const std::vector<double>* w : {&m.dx, &m.dy, &m.dz})
    for (double v : *w) hmin = std::min(hmin, v);
  const double survey_tol = std::isfinite(hmin) ? 1e-3 * hmin : 1e-3;
  for (int i = 0; i < obs.ndata; ++i) {
    const double a[3] = {obs.x[i], obs.y[i], obs.z[i]};
    const double b[3] = {mf.loc_x[i], mf.loc_y[i], mf.loc_z[i]};
    for (int c = 0; c < 3; ++c) {
      const double tol = std::max(survey_tol, 1e-9 * std::max(std::fabs(a[c]), std::fabs(b[c])));
      if (!(std::fabs(a[c] - b[c]) <= tol))
        fatal_exit("\nERROR: the data locations differ from those the matrix file was computed for.\n"
                   "Datum " + std::to_string(i + 1) + ": x y z = " + fmt_es(a[0], 17, 9) + fmt_es(a[1], 17, 9) +
                   fmt_es(a[2], 17, 9) + "\n   matrix file: " + fmt_es(b[0], 17, 9) + fmt_es(b[1], 17, 9) +
                   fmt_es(b[2], 17, 9) + "\n");
    }
  }
}

}  // namespace vx
