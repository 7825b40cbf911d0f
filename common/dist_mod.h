// Distribution of the work over processes (MPI ranks) when the programs run
// under mpirun, and the single-process behaviour otherwise.
//
// Without a launcher (or in a build without MPI) there is one process of rank
// 0 and every call here is a no-op or a local copy, so a program gives the
// same files with or without this module.  Under mpirun each rank runs the
// same program: rank 0 writes the console, the log and the output files;
// the other ranks keep quiet.  Sums across ranks are added in rank order,
// so a fixed rank count gives identical bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::dist {

int rank();
int size();
inline bool root() { return rank() == 0; }

// Program entry: starts MPI when launched by mpirun, runs `run` through
// run_main and ends MPI.  A stop on any rank prints its message once and
// ends every rank with status 1.
int main_entry(int (*run)(int, char**), int argc, char** argv, const std::string& routine);

// x (n values) becomes the sum of every rank's x, on every rank.  Each rank
// owns one block of the positions and adds every rank's copy of it in rank
// order, whatever the MPI library's own algorithms.  Two ranks exchange their
// whole copies in one collective instead (one wait instead of two; the same
// sums).
void allreduce_sum(double* x, std::size_t n);
void allreduce_sum(long long* x, std::size_t n);

// Every rank holds its block [offsets[rank], offsets[rank+1]) of x (the
// other entries undefined); afterwards every rank holds all of x.
void allgather_blocks(double* x, const std::vector<std::int64_t>& offsets);

// Largest and smallest value over the ranks.
double allreduce_max(double v);

void barrier();

// Collective: for each of the n values (n the same on every rank), the
// lowest rank whose value differs from rank 0's, or -1 when all agree.
// Lets a program stop cleanly, on every rank at once, when the ranks read
// different inputs, before the inputs lead them into different collectives.
std::vector<int> ranks_differing_from_root(const std::vector<long long>& v);

// Ranks of one machine (a node) share the model-space work of an inversion
// as the threads of one process do: they hold the work vectors once, in
// memory every rank of the node sees (NodeBuffer), each handles its own part
// of a pass, and node_barrier separates the passes.  One process, or a build
// without MPI, is a node of one rank.  Across nodes the vectors are
// replicated and only the node leaders (node rank 0) exchange sums.
int node_rank();
int node_size();
int nodes();  // number of nodes
inline bool node_leader() { return node_rank() == 0; }
void node_barrier();
// out[q] = the sum over the node's ranks of mine[q] (q < k), added in rank
// order: the same value on every rank of the node.
void node_sum(const double* mine, int k, double* out);
// Every rank takes rank 0's k values: nodes of different sizes add their
// shares in different orders, and the decisions of a solver must be the
// same on every node.
void broadcast_root(double* v, int k);
// On the node leaders, x becomes the sum of every leader's x (as
// allreduce_sum, over the leaders);
// the other ranks' x is untouched.
void leaders_allreduce_sum(double* x, std::size_t n);

// n doubles (zero-filled) in memory shared by the ranks of the node: one
// allocation per node, collective over the node's ranks (all of them
// construct and destroy their handles together).  A plain array on a node of
// one rank.
class NodeBuffer {
 public:
  NodeBuffer() = default;
  explicit NodeBuffer(std::size_t n);
  ~NodeBuffer();
  NodeBuffer(NodeBuffer&& o) noexcept;
  NodeBuffer& operator=(NodeBuffer&& o) noexcept;
  NodeBuffer(const NodeBuffer&) = delete;
  NodeBuffer& operator=(const NodeBuffer&) = delete;
  double* data() const { return ptr_; }
  std::size_t size() const { return n_; }

 private:
  void release();
  double* ptr_ = nullptr;
  std::size_t n_ = 0;
  void* win_ = nullptr;  // the MPI window, when shared
  std::vector<double> local_;
};

// Part t of T of [0, n): the fixed division every shared pass uses.
inline std::size_t part_begin(std::size_t n, int t, int T) {
  return n * static_cast<std::size_t>(t) / static_cast<std::size_t>(T);
}

// Contiguous blocks of n items over p ranks, equal counts: offsets (p + 1).
std::vector<std::int64_t> even_blocks(std::int64_t n, int p);
// Contiguous blocks with nearly equal sums of cost (cost >= 0 per item).
std::vector<std::int64_t> balanced_blocks(const std::vector<double>& cost, int p);

// One file written by every rank at its own byte offsets (MPI-IO), created
// new by open (collective; the first process creates it with O_EXCL and
// O_NOFOLLOW, so that nothing standing at the name is followed or opened)
// and closed by close (collective).  ok() is false when it could not be
// created: `created()` then tells whether it is ours to remove.
class SharedFile {
 public:
  explicit SharedFile(const std::string& path);  // collective; stops with `error` texts of the caller on failure
  ~SharedFile();
  bool write_at(std::int64_t offset, const void* data, std::size_t bytes);  // independent
  bool close();                                                             // collective
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  bool ok() const { return ok_; }
  bool created() const { return made_; }

 private:
  void* handle_ = nullptr;
  bool made_ = false;
  bool ok_ = false;
};

// True when the build has MPI.
bool have_mpi();

}  // namespace vx::dist
