#include "model_io_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>

#include "atomic_file_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "layout_mod.h"

namespace vx {

namespace {

const std::string value_prefix = "VALUE ";

// The text without its leading blanks: "  VALUE 1" is a constant too.
std::string unindented(const std::string& spec) {
  const std::size_t b = spec.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : spec.substr(b);
}

bool is_constant(const std::string& spec) {
  return unindented(spec).compare(0, value_prefix.size(), value_prefix) == 0;
}

// The constant of a "VALUE c" model text; stops when c is not a number.
double constant_value(const std::string& spec, const std::string& kind) {
  double c = 0.0;
  if (parse_reals(unindented(spec).substr(value_prefix.size()), &c, 1) != ReadStatus::ok || !std::isfinite(c))
    fatal_exit("\nERROR reading constant value for " + trim(kind) + "\n" + trim(spec) + "\n");
  to_log(rjust(kind + " was set to: ", 31) + fmt_es(c, 11, 4) + "\n");
  return c;
}

// Air cells of column (i, j), clamped to the column height; 0 without counts.
inline int air_count(const Mesh& m, const ColumnCounts* above, int i, int j) {
  if (!above || above->empty()) return 0;
  return std::min(std::max((*above)[column_index(m, i, j)], 0), m.nz);
}

// "nx x ny x nz = n": the number of values a file of one value per cell holds.
std::string cell_count_text(const Mesh& m) {
  return std::to_string(m.nz * static_cast<long long>(m.nx) * m.ny) + " values expected (one per cell: " +
         std::to_string(m.nx) + " x " + std::to_string(m.ny) + " x " + std::to_string(m.nz) + ")";
}

// Stops on a failed read: the message of the kind first, then where the
// reader stopped and how many values the file must hold.
void stop_on_read(ReadStatus st, FreeFormatReader& r, std::size_t done, const Mesh& m, const std::string& kind,
                  const std::string& name) {
  if (st == ReadStatus::end)
    fatal_exit("\nERROR: end reached reading " + kind + " file " + name + "\n" + "the file ends after " +
               std::to_string(done) + " values; " + cell_count_text(m) + "\n");
  if (st == ReadStatus::error)
    fatal_exit("\nERROR reading " + kind + " file " + name + "\n" + "line " + std::to_string(r.lines_read()) +
               ": value " + std::to_string(done + 1) + " is not a finite number\n");
}

// After the last value the file must end: a number on a later line is an error.
void check_file_end(FreeFormatReader& r, const Mesh& m, const std::string& kind, const std::string& name) {
  double extra = 0.0;
  if (r.read_reals(&extra, 1) == ReadStatus::ok)
    fatal_exit("\nERROR: too many values in " + kind + " file " + name + "\n" + cell_count_text(m) +
               "; a further value stands on line " + std::to_string(r.lines_read()) + "\n");
  to_log(rjust(kind + " was read from file: ", 40) + trim(name) + "\n");
}

// Walks the cells below the ground (columns in cell order, each from its first
// cell below the ground down) with a running index r into the weights,
// calling fn(cell, r) for each; r must end at `size`, the number of weights.
template <class Fn> void walk_below(const Mesh& m, const ColumnCounts* above, std::size_t size, Fn fn) {
  std::size_t r = 0;
  for (int j = 0; j < m.ny; ++j) {
    for (int i = 0; i < m.nx; ++i) {
      const int k0 = air_count(m, above, i, j);
      const std::size_t c0 = m.cell(i, j, 0);
      if (r + static_cast<std::size_t>(m.nz - k0) > size) internal_stop("idx1 /= size(wtz)");
      for (int k = k0; k < m.nz; ++k) fn(c0 + k, r++);
    }
  }
  if (r != size) internal_stop("idx1 /= size(wtz)");
}

// The WARNING for densities beyond any rock: the value of largest magnitude
// among values[0..n) (the air marker -100 of model files and the values for
// which air(i) holds aside), with its 1-based position in the file
// (`position` maps an index to it).
template <class Pos, class Air>
void check_densities(const double* values, std::size_t n, Pos position, Air air, const std::string& kind,
                     const std::string& spec) {
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    if (v == -100.0 || air(i)) continue;
    if (std::fabs(v) > std::fabs(worst)) {
      worst = v;
      at = i;
    }
  }
  if (!(std::fabs(worst) > max_rock_density)) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", worst);
  const std::string where = is_constant(spec) ? trim(spec) : "value " + std::to_string(position(at)) + " of " + trim(spec);
  std::string text = "WARNING: " + kind + ": " + buf + " g/cm3 (" + where +
                     "), beyond any rock (|density| > 10 g/cm3).\n"
                     "         Densities are in g/cm3; a model in kg/m3 looks like this (divide it by 1000).\n";
  if (kind.find("bounds") != std::string::npos)
    text += "         Bounds this wide leave the cells free; if that is meant, ignore this.\n";
  warn_both(text + "\n");
}

// Values given in memory: one per cell, every one finite.
void check_given_values(const ModelSource& src, const Mesh& m) {
  const std::vector<double>& v = *src.values;
  if (v.size() != m.ncells())
    fatal_exit("\nERROR: " + src.name + ": " + std::to_string(v.size()) + " values given; " + cell_count_text(m) +
               "\n");
  for (std::size_t c = 0; c < v.size(); ++c)
    if (!std::isfinite(v[c])) {
      const int nz = m.nz, nx = m.nx;
      const long long k = static_cast<long long>(c % nz), i = static_cast<long long>((c / nz) % nx),
                      j = static_cast<long long>(c / (static_cast<std::size_t>(nz) * nx));
      fatal_exit("\nERROR: " + src.name + ": the value of cell " + std::to_string(c) + " (i, j, k) = (" +
                 std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) +
                 ") is not a finite number\n");
    }
}

}  // namespace

void apply_cell_weighting(const Mesh& mesh, const ActiveCells& act, std::vector<double>& amodel,
                          const CellWeighting& w) {
  if (!w.wtz) return;
  const int* idx = act.index.data();
  walk_below(mesh, w.above, w.wtz->size(), [&](std::size_t c, std::size_t r) {
    if (idx[c] > 0) amodel[idx[c] - 1] *= (*w.wtz)[r];
  });
}

void read_model_full(const ModelSource& source, const std::string& kind, const Mesh& mesh, std::vector<double>& full,
                     const CellWeighting& w, ModelValues values) {
  const std::string& spec = source.values ? source.name : source.text;
  const std::size_t n = mesh.ncells();
  try {
    full.assign(n, 0.0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("read_model_full");
  }
  if (source.values) {
    check_given_values(source, mesh);
    std::copy(source.values->begin(), source.values->end(), full.begin());
  } else if (is_constant(spec)) {
    std::fill(full.begin(), full.end(), constant_value(spec, kind));
  } else {
    const std::string name = trim(spec);
    std::ifstream in(name);
    if (!in) report_missing_file(kind, name);
    // "!" starts a comment (the run identifier at the head of a model vxrecov writes).
    FreeFormatReader reader(in, true);
    const ReadStatus st = reader.read_reals(full.data(), n);
    stop_on_read(st, reader, reader.values_of_read(), mesh, kind, name);
    check_file_end(reader, mesh, kind, name);
  }
  if (values == ModelValues::density) {
    // Cells above the ground (when the counts are given) carry no density.
    auto air = [&](std::size_t c) {
      if (!w.above || w.above->empty()) return false;
      const std::size_t nz = static_cast<std::size_t>(mesh.nz), nx = static_cast<std::size_t>(mesh.nx);
      return static_cast<int>(c % nz) < air_count(mesh, w.above, static_cast<int>((c / nz) % nx), static_cast<int>(c / (nz * nx)));
    };
    check_densities(full.data(), full.size(), [](std::size_t i) { return i + 1; }, air, kind, spec);
  }
  if (w.wtz) walk_below(mesh, w.above, w.wtz->size(), [&](std::size_t c, std::size_t r) { full[c] *= (*w.wtz)[r]; });
}

void read_model_active(const ModelSource& source, const std::string& kind, const Mesh& mesh, const ActiveCells& act,
                       std::vector<double>& amodel, const CellWeighting& w, ModelValues values) {
  const std::string& spec = source.values ? source.name : source.text;
  if (amodel.size() != static_cast<std::size_t>(act.ncell)) internal_stop("size(model) /= ncell");
  if (act.index.size() != mesh.ncells()) internal_stop("size(active_index) /= # of cells");
  if (source.values) {
    check_given_values(source, mesh);
    for (std::size_t c = 0; c < act.index.size(); ++c)
      if (act.index[c] > 0) amodel[act.index[c] - 1] = (*source.values)[c];
  } else if (is_constant(spec)) {
    std::fill(amodel.begin(), amodel.end(), constant_value(spec, kind));
  } else {
    const std::string name = trim(spec);
    std::ifstream in(name);
    if (!in) report_missing_file(kind, name);
    // One value per line for every mesh cell: each read takes the first number
    // of its line; values of cells that are not active are dropped.  "!"
    // starts a comment.
    FreeFormatReader reader(in, true);
    const std::size_t n = mesh.ncells();
    for (std::size_t c = 0; c < n; ++c) {
      double v = 0.0;
      stop_on_read(reader.read_reals(&v, 1), reader, c, mesh, kind, name);
      const int a = act.index[c];
      if (a > 0) amodel[a - 1] = v;
    }
    check_file_end(reader, mesh, kind, name);
  }
  if (values == ModelValues::density && !amodel.empty()) {
    // Positions in the file of the active values: found only for a message.
    auto position = [&](std::size_t a) {
      for (std::size_t c = 0; c < act.index.size(); ++c)
        if (act.index[c] == static_cast<int>(a) + 1) return c + 1;
      return a + 1;
    };
    check_densities(amodel.data(), amodel.size(), position, [](std::size_t) { return false; }, kind, spec);
  }
  apply_cell_weighting(mesh, act, amodel, w);
}

std::string model_file_text(const Mesh& mesh, const ActiveCells& act, const std::vector<double>& amodel,
                            const std::vector<double>& wtz, const ColumnCounts& above) {
  std::vector<double> full;
  try {
    full.resize(mesh.ncells());
  } catch (const std::bad_alloc&) {
    report_allocation_failure("output_model");
  }
  expand_active_model(CellLayout{mesh, act, above}, amodel, full);

  // Every cell below the ground is divided by its weight (no division when no
  // weights are given); air cells are written as -100.
  std::vector<double> out(mesh.ncells(), -100.0);
  if (wtz.empty()) {
    for (int j = 0; j < mesh.ny; ++j)
      for (int i = 0; i < mesh.nx; ++i)
        for (int k = air_count(mesh, &above, i, j); k < mesh.nz; ++k) out[mesh.cell(i, j, k)] = full[mesh.cell(i, j, k)];
  } else {
    walk_below(mesh, &above, wtz.size(), [&](std::size_t c, std::size_t r) { out[c] = full[c] / wtz[r]; });
  }

  // 12 columns and a line end per cell, wider only for three-digit exponents.
  std::string text;
  try {
    text.reserve(out.size() * 13 + 64);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("output_model");
  }
  for (double v : out) {
    append_es(text, v, 12, 5);
    text += '\n';
  }
  return text;
}

void output_model(const std::string& stem, const std::string& ext, int it, const Mesh& mesh, const ActiveCells& act,
                  const std::vector<double>& amodel, const std::vector<double>& wtz, const ColumnCounts& above) {
  // stem_NNN.ext: three digits with leading zeros, more when the number needs them.
  char num[16];
  std::snprintf(num, sizeof num, "%03d", it);
  write_file_atomic(stem + "_" + num + "." + ext, model_file_text(mesh, act, amodel, wtz, above));
}

}  // namespace vx
