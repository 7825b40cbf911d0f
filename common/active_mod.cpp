/*
 * Turns per-cell -1/0/1 flags, given in memory or read from a file, into the numbering of active
 * and influence cells, and later collects the reference-model values of the cells that are not
 * active. get_active_cells checks the flags and marks the top layers of each column, as given by
 * the column counts, as air. It numbers the remaining cells in one fixed j, i, k walk, writes the
 * counts to the log and stops when none is active. set_inactive_values repeats the same walk with
 * the same mesh and column counts, so its output lines up with that numbering.
 */
#include "active_mod.h"

#include <algorithm>
#include <fstream>
#include <new>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

// Air cells of column (i, j), clamped to the column height.
inline int air_count(const Mesh& m, const ColumnCounts& above, int i, int j) {
  // No column counts means no air in any column.
  if (above.empty()) return 0;
  // A negative count gives 0 and one above nz gives nz: with nz = 10, a count of 12 makes the
  // whole column air.
  return std::min(std::max(above[column_index(m, i, j)], 0), m.nz);
}

// Reads the -1/0/1 flag of every cell from the active-cell file.
void read_active_file(const std::string& name, const Mesh& mesh, std::vector<int>& flag) {
  std::ifstream in(name);
  if (!in) report_missing_file("active cells", name);
  FreeFormatReader reader(in);
  // Asks for exactly one value per cell, in free format across lines.
  const ReadStatus st = reader.read_ints(flag.data(), flag.size());
  const std::string expected = std::to_string(flag.size()) + " values expected (one per cell: " +
                               std::to_string(mesh.nx) + " x " + std::to_string(mesh.ny) + " x " +
                               std::to_string(mesh.nz) + ")";
  // With a 2 x 2 x 3 mesh, a file of 10 numbers stops here as "ends after 10 values; 12 values
  // expected".
  if (st == ReadStatus::end)
    fatal_exit("\nERROR: end reached reading active cell file " + name + "\nthe file ends after " +
               std::to_string(reader.values_of_read()) + " values; " + expected + "\n");
  // The bad value is the one after those read, hence the +1.
  if (st == ReadStatus::error)
    fatal_exit("\nERROR reading active cell file " + name + "\nline " + std::to_string(reader.lines_read()) +
               ": value " + std::to_string(reader.values_of_read() + 1) + " is not an integer (-1, 0 or 1)\n");
  // The file must end after the last flag: one more number on a later line is an error.
  long long extra = 0;
  // Only a successful read of one further integer counts as surplus.
  if (reader.read_ints(&extra, 1) == ReadStatus::ok)
    fatal_exit("\nERROR: too many values in active cell file " + name + "\n" + expected +
               "; a further value stands on line " + std::to_string(reader.lines_read()) + "\n");
  // The position in the message is 1-based, from the element's offset in flag.
  for (const int& v : flag)
    if (v < -1 || v > 1)
      fatal_exit("\nERROR: values in the active cell file should be -1, 0 or 1.\n" + name + "\n" + "value " +
                 std::to_string(&v - flag.data() + 1) + " is " + std::to_string(v) + "\n");
  to_log("active cells were read from file: " + trim(name) + "\n");
}

}  // namespace

ActiveCells get_active_cells(const ActiveSource& spec, const Mesh& mesh, const ColumnCounts& above) {
  if (!above.empty() && above.size() != mesh.ncolumns()) internal_stop("size(cells_above_topo) /= # of columns");
  const std::size_t ncells = mesh.ncells();
  ActiveCells act;
  std::vector<int> flag;
  try {
    act.index.assign(ncells, 0);
    // Every cell starts as flag 1, so it stays active when the text gives no file.
    flag.assign(ncells, 1);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("get_active_cells");
  }
  // Flags held in memory take precedence, and the text is then ignored.
  if (spec.flags) {
    if (spec.flags->size() != ncells)
      fatal_exit("\nERROR: " + spec.name + ": " + std::to_string(spec.flags->size()) + " values given; " +
                 std::to_string(ncells) + " expected (one per cell)\n");
    for (std::size_t c = 0; c < ncells; ++c) {
      const int v = (*spec.flags)[c];
      if (v < -1 || v > 1)
        fatal_exit("\nERROR: " + spec.name + ": values should be -1, 0 or 1; cell " + std::to_string(c) + " holds " +
                   std::to_string(v) + "\n");
      flag[c] = v;
    }
  } else {
    // Only the first four characters are compared, so any text starting with "null" or "NULL"
    // reads no file.
    const std::string head = spec.text.substr(0, 4);
    if (head != "null" && head != "NULL") read_active_file(trim(spec.text), mesh, flag);
  }

  // Number the cells in cell order: active ones 1, 2, ...; inactive with
  // influence -1, -2, ...; air cells and cells marked 0 get 0.
  int pos = 0, neg = 0;
  long long zero = 0, air = 0;
  // The cells of one column are taken as consecutive from c0, and the first na layers (k < na) are
  // air.
  for (int j = 0; j < mesh.ny; ++j) {
    for (int i = 0; i < mesh.nx; ++i) {
      const int na = air_count(mesh, above, i, j);
      air += na;
      const std::size_t c0 = mesh.cell(i, j, 0);
      for (int k = 0; k < mesh.nz; ++k) {
        const std::size_t c = c0 + k;
        int a = 0;
        if (k >= na) {
          // With na = 1 and flags 1, -1, 1, 0 down a column, k = 0 gets 0 (air), k = 1 the next
          // negative number, k = 2 the next positive one and k = 3 gets 0.
          if (flag[c] == 1) a = ++pos;
          else if (flag[c] == -1) a = -(++neg);
        }
        // This count includes the air cells.
        if (a == 0) ++zero;
        act.index[c] = a;
      }
    }
  }
  act.ncell = pos;
  act.ninf = neg;

  const long long below = static_cast<long long>(ncells) - air;
  std::string r;
  r += rjust("# of cells:", 30) + " " + std::to_string(mesh.nx) + " x " + std::to_string(mesh.ny) + " x " +
       std::to_string(mesh.nz) + "\n";
  r += rjust("total # of cells:", 30) + fmt_i(static_cast<long long>(ncells), 8) + "\n";
  // Shown only when some cell below the ground was flagged -1 or 0.
  if (pos != below) r += rjust("# of active cells:", 30) + fmt_i(pos, 8) + "\n";
  r += rjust("# of cells below topo:", 30) + fmt_i(below, 8) + "\n";
  if (neg > 0) r += rjust("# of inactive cells (inf):", 30) + fmt_i(neg, 8) + "\n";
  if (zero > 0) r += rjust("# of inactive cells:", 30) + fmt_i(zero, 8) + "\n";
  r += "\n";
  to_log(r);

  // Checked after the log is written, so the report still appears.
  if (act.ncell == 0) fatal_exit("\nERROR: all cells are inactive.\n");
  return act;
}

void set_inactive_values(ActiveCells& act, const Mesh& mesh, const ColumnCounts& above,
                         const std::vector<double>& full) {
  if (full.size() != mesh.ncells() || act.index.size() != mesh.ncells())
    internal_stop("size(model) /= # of cells");
  act.inactive_values.clear();
  // The slot of index -b is b - 1.
  act.m_inf.assign(static_cast<std::size_t>(act.ninf), 0.0);
  for (int j = 0; j < mesh.ny; ++j) {
    for (int i = 0; i < mesh.nx; ++i) {
      const int na = air_count(mesh, above, i, j);
      const std::size_t c0 = mesh.cell(i, j, 0);
      for (int k = 0; k < mesh.nz; ++k) {
        const int a = act.index[c0 + k];
        if (a == 0) {
          // Air cells store 0.0; a cell below the ground that was flagged 0 keeps its model value.
          act.inactive_values.push_back(k >= na ? full[c0 + k] : 0.0);
        } else if (a < 0) {
          const std::size_t b = static_cast<std::size_t>(-a) - 1;
          if (b >= act.m_inf.size()) internal_stop("active index /= ninf");
          act.m_inf[b] = full[c0 + k];
        }
      }
    }
  }
}

}  // namespace vx
