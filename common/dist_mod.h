// Distribution of the work over processes (MPI ranks) when the programs run
// under mpirun, and the single-process behaviour otherwise.
//
// Without a launcher (or in a build without MPI) there is one process of rank
// 0 and every call here is a no-op or a local copy, so a program gives the
// same files with or without this module.  Under mpirun each rank runs the
// same program: rank 0 writes the console, the log and the output files;
// the other ranks keep quiet.  Sums across ranks are formed in one fixed
// tree (rank order), so a fixed rank count gives identical bytes.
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

// x (n values) becomes the sum of every rank's x, on every rank.  The sum is
// formed in a fixed binary tree over the ranks, whatever the MPI library's
// own algorithms.
void allreduce_sum(double* x, std::size_t n);
void allreduce_sum(long long* x, std::size_t n);

// Every rank holds its block [offsets[rank], offsets[rank+1]) of x (the
// other entries undefined); afterwards every rank holds all of x.
void allgather_blocks(double* x, const std::vector<std::int64_t>& offsets);

// Largest and smallest value over the ranks.
double allreduce_max(double v);

void barrier();

// Contiguous blocks of n items over p ranks, equal counts: offsets (p + 1).
std::vector<std::int64_t> even_blocks(std::int64_t n, int p);
// Contiguous blocks with nearly equal sums of cost (cost >= 0 per item).
std::vector<std::int64_t> balanced_blocks(const std::vector<double>& cost, int p);

// One file written by every rank at its own byte offsets (MPI-IO), created
// empty by open (collective) and closed by close (collective).
class SharedFile {
 public:
  explicit SharedFile(const std::string& path);  // collective; stops with `error` texts of the caller on failure
  ~SharedFile();
  bool write_at(std::int64_t offset, const void* data, std::size_t bytes);  // independent
  bool close();                                                             // collective
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  bool ok() const { return ok_; }

 private:
  void* handle_ = nullptr;
  bool ok_ = false;
};

// True when the build has MPI.
bool have_mpi();

}  // namespace vx::dist
