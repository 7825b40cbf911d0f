#include "dist_mod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "atomic_file_mod.h"
#include "frame_mod.h"

#ifdef VX_HAVE_MPI
#include <mpi.h>
#endif

namespace vx::dist {

namespace {
int g_rank = 0;
int g_size = 1;
bool g_mpi = false;
int (*g_run)(int, char**) = nullptr;
std::string g_routine;
int g_saved_stdout = -1;  // the console of a rank other than 0, kept while it is quiet
int g_node_rank = 0;
int g_node_size = 1;
int g_nodes = 1;
#ifdef VX_HAVE_MPI
MPI_Comm g_node_comm = MPI_COMM_NULL;     // the ranks of this machine
MPI_Comm g_leader_comm = MPI_COMM_NULL;   // rank 0 of every machine
MPI_Win g_stop_win = MPI_WIN_NULL;        // rank 0's word: 0, or 1 + the rank that claimed the stop
#endif

void quiet_console() {
  set_quiet(true);
  std::fflush(stdout);
  g_saved_stdout = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
}

void restore_console() {
  set_quiet(false);
  std::fflush(stdout);
  if (g_saved_stdout >= 0) ::dup2(g_saved_stdout, 1);
}


// A launcher that starts this process as one of several ranks leaves these
// in the environment; without them the program runs alone and never starts
// MPI (so a plain start needs no MPI daemon).
bool launched_by_mpirun() {
  for (const char* v : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (std::getenv(v)) return true;
  return false;
}

#ifdef VX_HAVE_MPI
// When every rank runs on this machine, shared memory is the whole
// transport: Open MPI's default start still probes the network layers (the
// fabric libraries of its matching transports), which took 0.2 s of a
// 0.35 s start of two ranks on a 2-core machine, more than the product work
// of a small inversion.  The launcher tells each process the ranks of the
// job and those on its machine; when they are the same count and the user
// has chosen no message layer, the shared-memory one (ob1 over the
// machine's own transports) is taken without the probe.  Messages carry
// the same values either way: the sums are formed by this module.
void prefer_shared_memory_transport() {
  const char* world = std::getenv("OMPI_COMM_WORLD_SIZE");
  const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
  if (!world || !local || std::strcmp(world, local) != 0) return;
  if (std::getenv("OMPI_MCA_pml") || std::getenv("OMPI_MCA_mtl")) return;
  ::setenv("OMPI_MCA_pml", "ob1", 0);
}

// Sends and receives in pieces a 32-bit count can describe.
constexpr std::size_t piece = std::size_t(1) << 26;
// Up to this many values, two ranks sum in one exchange (blocked_allreduce).
constexpr std::size_t fused_max = std::size_t(1) << 21;

template <class T>
MPI_Datatype mpi_type();
template <>
MPI_Datatype mpi_type<double>() {
  return MPI_DOUBLE;
}
template <>
MPI_Datatype mpi_type<long long>() {
  return MPI_LONG_LONG;
}

// Waits for a nonblocking operation without holding the processor.  A
// blocking MPI call polls its progress engine in a busy loop; on a machine
// shared with other processes the waiting rank then takes a processor that
// the rank it waits for needs.  Here the request is tested a few times
// (answers that come at once cost no sleep), then between tests the rank
// sleeps, the pause doubling from 2 to 250 microseconds.  The data moved
// are those of the blocking call: results are the same bytes.
void wait_quietly(MPI_Request& req) {
  int done = 0;
  for (int i = 0; i < 32; ++i) {
    MPI_Test(&req, &done, MPI_STATUS_IGNORE);
    if (done) return;
  }
  long pause_ns = 2000;
  for (;;) {
    MPI_Test(&req, &done, MPI_STATUS_IGNORE);
    if (done) return;
    timespec ts{0, pause_ns};
    nanosleep(&ts, nullptr);
    pause_ns = std::min(pause_ns * 2, 250000L);
  }
}

// The sum over the ranks of comm, on every rank, in two exchanges of one
// vector's worth each: every rank owns one block of the positions, receives
// that block from every rank, adds the copies in rank order (so the sum is
// fixed for a fixed rank count), and the blocks are gathered back to
// everyone.  Each rank sends and receives about 2 n values whatever the
// number of ranks.
template <class T>
void blocked_allreduce(T* x, std::size_t n, MPI_Comm comm) {
  if (!g_mpi || comm == MPI_COMM_NULL || n == 0) return;
  int me = 0, np = 1;
  MPI_Comm_rank(comm, &me);
  MPI_Comm_size(comm, &np);
  if (np == 1) return;
  static std::vector<T> recv;          // kept: a product allocates nothing after its first call
  static std::vector<int> counts, displs, rcounts, rdispls;
  counts.resize(static_cast<std::size_t>(np));
  displs.resize(static_cast<std::size_t>(np));
  rcounts.resize(static_cast<std::size_t>(np));
  rdispls.resize(static_cast<std::size_t>(np));
  for (std::size_t b = 0; b < n; b += piece) {
    const std::size_t m = std::min(piece, n - b);
    T* xb = x + b;
    for (int r = 0; r < np; ++r) {
      displs[r] = static_cast<int>(part_begin(m, r, np));
      counts[r] = static_cast<int>(part_begin(m, r + 1, np)) - displs[r];
    }
    if (np == 2 && m <= fused_max) {
      // Two ranks: one exchange instead of two.  Each rank takes the other's
      // whole copy and adds the two in rank order (the same sums, the same
      // bits as the blocked exchange), so a pass meets one synchronisation
      // point fewer; the data moved are the same m values each way.
      if (recv.size() < 2 * m) recv.resize(2 * m);
      MPI_Request req;
      MPI_Iallgather(xb, static_cast<int>(m), mpi_type<T>(), recv.data(), static_cast<int>(m), mpi_type<T>(), comm,
                     &req);
      wait_quietly(req);
      const T* x0 = recv.data();
      const T* x1 = recv.data() + m;
      for (std::size_t k = 0; k < m; ++k) xb[k] = x0[k] + x1[k];
      continue;
    }
    const int mine = counts[me];
    for (int r = 0; r < np; ++r) {
      rcounts[r] = mine;
      rdispls[r] = r * mine;
    }
    if (recv.size() < static_cast<std::size_t>(mine) * np) recv.resize(static_cast<std::size_t>(mine) * np);
    MPI_Request req;
    MPI_Ialltoallv(xb, counts.data(), displs.data(), mpi_type<T>(), recv.data(), rcounts.data(), rdispls.data(),
                   mpi_type<T>(), comm, &req);
    wait_quietly(req);
    T* own = xb + displs[me];
    for (int k = 0; k < mine; ++k) {
      T s = recv[k];
      for (int r = 1; r < np; ++r) s = s + recv[static_cast<std::size_t>(r) * mine + k];
      own[k] = s;
    }
    MPI_Iallgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, xb, counts.data(), displs.data(), mpi_type<T>(), comm, &req);
    wait_quietly(req);
  }
}

// The ranks that share a machine's memory form a node; VX_RANKS_PER_NODE=k
// groups the ranks k by k instead (consecutive ranks), which lets one
// machine stand for several nodes.  Rank 0 of every node is its leader.
void make_node_groups() {
  int per_node = 0;
  if (const char* e = std::getenv("VX_RANKS_PER_NODE")) per_node = std::atoi(e);
  if (per_node > 0)
    MPI_Comm_split(MPI_COMM_WORLD, g_rank / per_node, g_rank, &g_node_comm);
  else
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, g_rank, MPI_INFO_NULL, &g_node_comm);
  MPI_Comm_rank(g_node_comm, &g_node_rank);
  MPI_Comm_size(g_node_comm, &g_node_size);
  MPI_Comm_split(MPI_COMM_WORLD, g_node_rank == 0 ? 0 : MPI_UNDEFINED, g_rank, &g_leader_comm);
  int leader = g_node_rank == 0 ? 1 : 0;
  MPI_Allreduce(&leader, &g_nodes, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
}

// The claim of a stop: one word on rank 0 that the first rank to stop sets
// with an atomic compare-and-swap (passive target: rank 0 need not take
// part, whatever it is doing).  Made once, by every rank, when MPI starts;
// without it (a run time that cannot make the window) a stop is printed by
// every rank that meets it before the end comes.
void make_stop_claim() {
  MPI_Errhandler keep;
  MPI_Comm_get_errhandler(MPI_COMM_WORLD, &keep);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  int* word = nullptr;
  if (MPI_Win_allocate(g_rank == 0 ? sizeof(int) : 0, sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &word,
                       &g_stop_win) != MPI_SUCCESS) {
    g_stop_win = MPI_WIN_NULL;
  } else {
    MPI_Win_set_errhandler(g_stop_win, MPI_ERRORS_RETURN);
    if (g_rank == 0) {
      MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, g_stop_win);
      *word = 0;
      MPI_Win_unlock(0, g_stop_win);
    }
  }
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, keep);
  MPI_Errhandler_free(&keep);
  MPI_Barrier(MPI_COMM_WORLD);  // the word is 0 before any rank can stop
}

// True for the first rank to claim the stop (and when there is no claim to
// make).
bool claim_stop() {
  if (g_stop_win == MPI_WIN_NULL) return true;
  int me = g_rank + 1, free_word = 0, was = -1;
  if (MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, g_stop_win) != MPI_SUCCESS) return true;
  const int rc = MPI_Compare_and_swap(&me, &free_word, &was, MPI_INT, 0, 0, g_stop_win);
  MPI_Win_unlock(0, g_stop_win);
  return rc != MPI_SUCCESS || was == 0;
}
#endif

// The wrapped main sequence: a stop (or a failed allocation) under several
// ranks is printed once and ends every rank.
int guarded_run(int argc, char** argv) {
  if (!g_mpi || g_size == 1) return g_run(argc, argv);
#ifdef VX_HAVE_MPI
  auto stop_all = [](const Stop& s) {
    // The first rank to claim the stop prints it and ends every rank; a rank
    // that finds it claimed prints nothing (rank 0 still writes its stop in
    // its log) and waits for that end.  So a stop every rank meets (a bad
    // input file) gives one message however late the ranks come to it.
    // Another rank than 0 waits a moment before it claims, so that rank 0,
    // which keeps the log, prints such a stop as a rule (VX_STOP_GRACE_MS:
    // another wait in milliseconds, 0 for none, which the tests use to make
    // the ranks claim together).
    long grace_ms = 1500;
    if (const char* e = std::getenv("VX_STOP_GRACE_MS")) grace_ms = std::max(0L, std::min(60000L, std::atol(e)));
    if (g_rank != 0) std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms));
    if (claim_stop()) {
      restore_console();
      report_stop(s);
      MPI_Abort(MPI_COMM_WORLD, 1);
      std::_Exit(1);
    }
    if (g_rank == 0) {
      set_quiet(true);
      report_stop(s);  // into the log alone
    }
    // The claiming rank's abort ends this one; should it never come (that
    // rank killed from outside), the job ends here after a minute.
    for (int waited = 0; waited < 600; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MPI_Abort(MPI_COMM_WORLD, 1);
    std::_Exit(1);
  };
  try {
    try {
      return g_run(argc, argv);
    } catch (const std::bad_alloc&) {
      report_allocation_failure(g_routine);
    } catch (const std::length_error&) {
      report_allocation_failure(g_routine);
    }
  } catch (const Stop& s) {
    stop_all(s);
  }
#endif
  return 1;
}

}  // namespace

bool have_mpi() {
#ifdef VX_HAVE_MPI
  return true;
#else
  return false;
#endif
}

int rank() { return g_rank; }
int size() { return g_size; }

int main_entry(int (*run)(int, char**), int argc, char** argv, const std::string& routine) {
  g_run = run;
  g_routine = routine;
#ifdef VX_HAVE_MPI
  if (launched_by_mpirun()) {
    // The thread policy may start the program again (exec): that must
    // happen before MPI starts, once per process.
    apply_thread_policy(argv);
    prefer_shared_memory_transport();
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    g_mpi = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &g_size);
    if (g_rank != 0) quiet_console();
    if (g_size > 1) {
      make_node_groups();
      make_stop_claim();
    }
  }
#endif
  const int status = run_main(guarded_run, argc, argv, routine);
#ifdef VX_HAVE_MPI
  if (g_mpi) {
    if (status != 0 && g_size > 1) MPI_Abort(MPI_COMM_WORLD, status);
    if (g_stop_win != MPI_WIN_NULL) MPI_Win_free(&g_stop_win);
    MPI_Finalize();
  }
#endif
  return status;
}

namespace {
template <class T>
void world_sum(T* x, std::size_t n) {
#ifdef VX_HAVE_MPI
  if (g_mpi && g_size > 1) blocked_allreduce(x, n, MPI_COMM_WORLD);
#else
  (void)x;
  (void)n;
#endif
}
}  // namespace

void allreduce_sum(double* x, std::size_t n) { world_sum(x, n); }
void allreduce_sum(long long* x, std::size_t n) { world_sum(x, n); }

double allreduce_max(double v) {
#ifdef VX_HAVE_MPI
  if (g_mpi && g_size > 1) {
    MPI_Request req;
    MPI_Iallreduce(MPI_IN_PLACE, &v, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD, &req);
    wait_quietly(req);
  }
#endif
  return v;
}

void allgather_blocks(double* x, const std::vector<std::int64_t>& offsets) {
#ifdef VX_HAVE_MPI
  if (!g_mpi || g_size == 1) return;
  if (offsets.size() != static_cast<std::size_t>(g_size) + 1 || offsets.back() > INT_MAX)
    internal_stop("allgather_blocks: offsets");
  static std::vector<int> counts, displs;  // kept between calls
  counts.resize(static_cast<std::size_t>(g_size));
  displs.resize(static_cast<std::size_t>(g_size));
  for (int r = 0; r < g_size; ++r) {
    counts[r] = static_cast<int>(offsets[r + 1] - offsets[r]);
    displs[r] = static_cast<int>(offsets[r]);
  }
  MPI_Request req;
  MPI_Iallgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, x, counts.data(), displs.data(), MPI_DOUBLE, MPI_COMM_WORLD,
                  &req);
  wait_quietly(req);
#else
  (void)x;
  (void)offsets;
#endif
}

void barrier() {
#ifdef VX_HAVE_MPI
  if (g_mpi && g_size > 1) {
    MPI_Request req;
    MPI_Ibarrier(MPI_COMM_WORLD, &req);
    wait_quietly(req);
  }
#endif
}

std::vector<int> ranks_differing_from_root(const std::vector<long long>& v) {
  std::vector<int> first(v.size(), -1);
#ifdef VX_HAVE_MPI
  if (!g_mpi || g_size == 1 || v.empty()) return first;
  if (v.size() > static_cast<std::size_t>(INT_MAX)) internal_stop("ranks_differing_from_root: count");
  const int n = static_cast<int>(v.size());
  std::vector<long long> root_values(v);
  MPI_Bcast(root_values.data(), n, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  std::vector<int> mine(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) mine[i] = v[i] == root_values[i] ? g_size : g_rank;
  MPI_Allreduce(MPI_IN_PLACE, mine.data(), n, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  for (std::size_t i = 0; i < v.size(); ++i) first[i] = mine[i] < g_size ? mine[i] : -1;
#endif
  return first;
}

// ---------------------------------------------------------------------------
int node_rank() { return g_node_rank; }
int node_size() { return g_node_size; }
int nodes() { return g_nodes; }

void node_barrier() {
  // The fences order this rank's stores to node buffers before the peers'
  // loads after the barrier (and the other way round), whatever the MPI
  // library's own barrier does to memory.
  std::atomic_thread_fence(std::memory_order_seq_cst);
#ifdef VX_HAVE_MPI
  if (g_node_size > 1) {
    MPI_Request req;
    MPI_Ibarrier(g_node_comm, &req);
    wait_quietly(req);
  }
#endif
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void node_sum(const double* mine, int k, double* out) {
#ifdef VX_HAVE_MPI
  if (g_node_size > 1) {
    static std::vector<double> all;  // kept between calls
    all.resize(static_cast<std::size_t>(k) * g_node_size);
    MPI_Request req;
    MPI_Iallgather(mine, k, MPI_DOUBLE, all.data(), k, MPI_DOUBLE, g_node_comm, &req);
    wait_quietly(req);
    for (int q = 0; q < k; ++q) {
      double s = all[static_cast<std::size_t>(q)];
      for (int r = 1; r < g_node_size; ++r) s += all[static_cast<std::size_t>(r) * k + q];
      out[q] = s;
    }
    return;
  }
#endif
  for (int q = 0; q < k; ++q) out[q] = mine[q];
}

void broadcast_root(double* v, int k) {
#ifdef VX_HAVE_MPI
  if (g_mpi && g_size > 1) {
    MPI_Request req;
    MPI_Ibcast(v, k, MPI_DOUBLE, 0, MPI_COMM_WORLD, &req);
    wait_quietly(req);
  }
#else
  (void)v;
  (void)k;
#endif
}

void leaders_allreduce_sum(double* x, std::size_t n) {
#ifdef VX_HAVE_MPI
  if (g_nodes > 1 && g_node_rank == 0) blocked_allreduce(x, n, g_leader_comm);
#else
  (void)x;
  (void)n;
#endif
}

NodeBuffer::NodeBuffer(std::size_t n) : n_(n) {
#ifdef VX_HAVE_MPI
  if (g_node_size > 1) {
    // One allocation on the node's rank 0, seen by every rank of the node.
    MPI_Win win;
    double* base = nullptr;
    const MPI_Aint bytes = g_node_rank == 0 ? static_cast<MPI_Aint>(std::max<std::size_t>(n, 1) * sizeof(double)) : 0;
    if (MPI_Win_allocate_shared(bytes, sizeof(double), MPI_INFO_NULL, g_node_comm, &base, &win) != MPI_SUCCESS)
      throw std::bad_alloc();
    MPI_Aint size = 0;
    int disp = 0;
    MPI_Win_shared_query(win, 0, &size, &disp, &ptr_);
    win_ = new MPI_Win(win);
    if (g_node_rank == 0) std::fill(ptr_, ptr_ + n, 0.0);
    node_barrier();
    return;
  }
#endif
  local_.assign(n, 0.0);
  ptr_ = local_.data();
}

NodeBuffer::~NodeBuffer() { release(); }

void NodeBuffer::release() {
#ifdef VX_HAVE_MPI
  if (win_) {
    MPI_Win* w = static_cast<MPI_Win*>(win_);
    // Freeing is collective over the node: during a stop the peers may never
    // come, and the process ends anyway.
    if (std::uncaught_exceptions() == 0) MPI_Win_free(w);
    delete w;
  }
#endif
  win_ = nullptr;
  ptr_ = nullptr;
  n_ = 0;
  local_.clear();
}

NodeBuffer::NodeBuffer(NodeBuffer&& o) noexcept
    : ptr_(o.ptr_), n_(o.n_), win_(o.win_), local_(std::move(o.local_)) {
  if (!win_) ptr_ = local_.data();
  o.ptr_ = nullptr;
  o.n_ = 0;
  o.win_ = nullptr;
}

NodeBuffer& NodeBuffer::operator=(NodeBuffer&& o) noexcept {
  if (this != &o) {
    release();
    ptr_ = o.ptr_;
    n_ = o.n_;
    win_ = o.win_;
    local_ = std::move(o.local_);
    if (!win_) ptr_ = local_.data();
    o.ptr_ = nullptr;
    o.n_ = 0;
    o.win_ = nullptr;
  }
  return *this;
}

std::vector<std::int64_t> even_blocks(std::int64_t n, int p) {
  std::vector<std::int64_t> off(static_cast<std::size_t>(p) + 1);
  for (int r = 0; r <= p; ++r) off[r] = n * r / p;
  return off;
}

std::vector<std::int64_t> balanced_blocks(const std::vector<double>& cost, int p) {
  const std::int64_t n = static_cast<std::int64_t>(cost.size());
  double total = 0.0;
  for (double c : cost) total += c;
  std::vector<std::int64_t> off(static_cast<std::size_t>(p) + 1, n);
  off[0] = 0;
  if (!(total > 0.0)) return even_blocks(n, p);
  // Block r ends at the first item whose running cost reaches r+1 shares.
  double run = 0.0;
  int r = 1;
  for (std::int64_t i = 0; i < n && r < p; ++i) {
    run += cost[i];
    while (r < p && run >= total * r / p) off[r++] = i + 1;
  }
  return off;
}


// ---------------------------------------------------------------------------
SharedFile::SharedFile(const std::string& path) {
  // The file is created new by the first process (O_CREAT | O_EXCL |
  // O_NOFOLLOW): a link or a FIFO at the name is neither followed nor opened.
#ifdef VX_HAVE_MPI
  if (g_mpi && g_size > 1) {
    int fd0 = -1;
    struct stat made {};
    if (g_rank == 0) {
      fd0 = create_new_file(path);
      if (fd0 >= 0 && ::fstat(fd0, &made) != 0) {
        ::close(fd0);
        fd0 = -1;
      }
    }
    int created = g_rank == 0 ? (fd0 >= 0 ? 1 : 0) : 1;
    MPI_Allreduce(MPI_IN_PLACE, &created, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (created != 1) return;
    made_ = true;
    MPI_File fh;
    const int rc = MPI_File_open(MPI_COMM_WORLD, path.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &fh);
    int ok = rc == MPI_SUCCESS ? 1 : 0;
    if (g_rank == 0) {
      // Still the file made above (not replaced in between by a link).
      struct stat now {};
      if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != made.st_ino ||
          now.st_dev != made.st_dev)
        ok = 0;
      ::close(fd0);
    }
    MPI_Allreduce(MPI_IN_PLACE, &ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (rc == MPI_SUCCESS) handle_ = new MPI_File(fh);
    ok_ = ok == 1;
    return;
  }
#endif
  const int fd = create_new_file(path);
  if (fd >= 0) {
    handle_ = new int(fd);
    ok_ = made_ = true;
  }
}

SharedFile::~SharedFile() {
  if (handle_) close();
}

bool SharedFile::write_at(std::int64_t offset, const void* data, std::size_t bytes) {
  if (!handle_ || !ok_) return false;
  const char* p = static_cast<const char*>(data);
#ifdef VX_HAVE_MPI
  if (g_mpi && g_size > 1) {
    MPI_File fh = *static_cast<MPI_File*>(handle_);
    while (bytes > 0) {
      const int m = static_cast<int>(std::min<std::size_t>(bytes, std::size_t(1) << 30));
      MPI_Status st;
      if (MPI_File_write_at(fh, offset, p, m, MPI_BYTE, &st) != MPI_SUCCESS) return ok_ = false;
      int got = 0;
      MPI_Get_count(&st, MPI_BYTE, &got);
      if (got != m) return ok_ = false;
      p += m;
      offset += m;
      bytes -= static_cast<std::size_t>(m);
    }
    return true;
  }
#endif
  const int fd = *static_cast<int*>(handle_);
  while (bytes > 0) {
    const ssize_t w = ::pwrite(fd, p, bytes, offset);
    if (w <= 0) return ok_ = false;
    p += w;
    offset += w;
    bytes -= static_cast<std::size_t>(w);
  }
  return true;
}

bool SharedFile::close() {
  if (!handle_) return ok_;
#ifdef VX_HAVE_MPI
  if (g_mpi && g_size > 1) {
    MPI_File* fh = static_cast<MPI_File*>(handle_);
    // Every rank's bytes on the disk before the file is renamed into place.
    const bool synced = MPI_File_sync(*fh) == MPI_SUCCESS;
    int ok = (MPI_File_close(fh) == MPI_SUCCESS && ok_ && synced) ? 1 : 0;
    delete fh;
    handle_ = nullptr;
    MPI_Allreduce(MPI_IN_PLACE, &ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    ok_ = ok == 1;
    return ok_;
  }
#endif
  int* fd = static_cast<int*>(handle_);
  // The bytes on the disk before the file is renamed into place (file
  // systems that cannot sync a file say so with EINVAL or ENOTSUP).
  if (::fsync(*fd) != 0 && errno != EINVAL && errno != ENOTSUP) ok_ = false;
  if (::close(*fd) != 0) ok_ = false;
  delete fd;
  handle_ = nullptr;
  return ok_;
}

}  // namespace vx::dist
