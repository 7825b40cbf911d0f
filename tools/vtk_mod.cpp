/*
 * Writes cell models as ASCII VTK XML rectilinear-grid files and gathers the ensemble arrays to
 * put in them. hidden_cells flags air cells and, optionally, a given number of top layers per
 * column. write_vtr_arrays writes every array with flagged cells as nan, followed by a
 * vtkGhostType array that marks them hidden. Layers are written bottom first with z as increasing
 * elevation. ensemble_arrays reads the four summary models of a folder and then every member model
 * it finds there.
 */
#include "vtk_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "svg_plot_mod.h"

#include "atomic_file_mod.h"
#include "frame_mod.h"
#include "model_io_mod.h"

namespace vx {

namespace {

constexpr unsigned char hidden_cell_flag = 32;  // vtkDataSetAttributes::HIDDENCELL

// Writes values 6 per line; "%.9g" keeps the model files' digits and prints
// NaN as "nan", which VTK's ASCII reader accepts.
void write_coords(std::FILE* f, const char* name, const std::vector<double>& c) {
  std::fprintf(f, "        <DataArray type=\"Float64\" Name=\"%s\" format=\"ascii\">\n", name);
  for (std::size_t q = 0; q < c.size(); ++q)
    std::fprintf(f, "%s%.12g%s", q % 6 == 0 ? "          " : " ", c[q], (q % 6 == 5 || q + 1 == c.size()) ? "\n" : "");
  std::fprintf(f, "        </DataArray>\n");
}

}  // namespace

// The air marker is -100, matched within 1e-6.
bool is_air_marker(double v) { return std::fabs(v + 100.0) <= 1e-6; }

std::vector<unsigned char> hidden_cells(const Mesh& m, const std::vector<double>& values, const ColumnCounts* above) {
  std::vector<unsigned char> h(m.ncells(), 0);
  for (std::size_t c = 0; c < h.size(); ++c)
    if (is_air_marker(values[c])) h[c] = 1;
  if (above)
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i)
        for (int k = 0; k < std::min((*above)[column_index(m, i, j)], m.nz); ++k) h[m.cell(i, j, k)] = 1;
  return h;
}

void write_vtr_arrays(const std::string& file, const Mesh& m, const std::vector<CellArray>& arrays,
                      const std::vector<unsigned char>& hidden) {
  // At least one array is needed because the first one names the Scalars attribute.
  if (arrays.empty()) internal_stop("write_vtr_arrays: no array");
  AtomicFile out(file);
  std::FILE* f = out.stream();
  const std::string aname = plot::xml_escape(arrays.front().name);
  std::fprintf(f, "<?xml version=\"1.0\"?>\n");
  std::fprintf(f, "<VTKFile type=\"RectilinearGrid\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n");
  std::fprintf(f, "  <RectilinearGrid WholeExtent=\"0 %d 0 %d 0 %d\">\n", m.nx, m.ny, m.nz);
  std::fprintf(f, "    <Piece Extent=\"0 %d 0 %d 0 %d\">\n", m.nx, m.ny, m.nz);
  std::fprintf(f, "      <CellData Scalars=\"%s\">\n", aname.c_str());
  // Shared with the ghost array below and reset for each array so that line breaks restart.
  long n = 0;
  for (const CellArray& a : arrays) {
    if (a.values.size() != m.ncells()) internal_stop("write_vtr_arrays: size(values) /= ncells");
    std::fprintf(f, "        <DataArray type=\"Float64\" Name=\"%s\" format=\"ascii\">\n",
                 plot::xml_escape(a.name).c_str());
    // VTK order: x fastest, then y, then z from the bottom layer up.
    n = 0;
    for (int kv = 0; kv < m.nz; ++kv)
      for (int j = 0; j < m.ny; ++j)
        for (int i = 0; i < m.nx; ++i, ++n) {
          // kv counts layers from the bottom while the mesh's k is used from the top, hence nz - 1
          // - kv.
          const std::size_t c = m.cell(i, j, m.nz - 1 - kv);
          if (n % 6 == 0) std::fputs("          ", f);
          if (hidden[c])
            std::fputs("nan", f);
          else
            std::fprintf(f, "%.9g", a.values[c]);
          std::fputs(n % 6 == 5 ? "\n" : " ", f);
        }
    // Ends a partly filled last line.
    if (n % 6 != 0) std::fputs("\n", f);
    std::fprintf(f, "        </DataArray>\n");
  }
  std::fprintf(f, "        <DataArray type=\"UInt8\" Name=\"vtkGhostType\" format=\"ascii\">\n");
  n = 0;
  for (int kv = 0; kv < m.nz; ++kv)
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i, ++n) {
        const std::size_t c = m.cell(i, j, m.nz - 1 - kv);
        // Ghost flags are short, so twenty fit on a line.
        if (n % 20 == 0) std::fputs("          ", f);
        std::fprintf(f, "%d", hidden[c] ? hidden_cell_flag : 0);
        std::fputs(n % 20 == 19 ? "\n" : " ", f);
      }
  if (n % 20 != 0) std::fputs("\n", f);
  std::fprintf(f, "        </DataArray>\n");
  std::fprintf(f, "      </CellData>\n");
  std::fprintf(f, "      <Coordinates>\n");
  write_coords(f, "x", m.xn);
  write_coords(f, "y", m.yn);
  std::vector<double> z(m.nz + 1);
  // Converts depths below ztop into elevations, bottom first: for nz = 2 the values are ztop -
  // zn[2], ztop - zn[1], ztop - zn[0].
  for (int k = 0; k <= m.nz; ++k) z[k] = m.ztop - m.zn[m.nz - k];  // bottom first, increasing
  write_coords(f, "z", z);
  std::fprintf(f, "      </Coordinates>\n");
  std::fprintf(f, "    </Piece>\n");
  std::fprintf(f, "  </RectilinearGrid>\n");
  std::fprintf(f, "</VTKFile>\n");
  out.commit();
}

void write_vtr(const std::string& file, const Mesh& m, const std::vector<double>& values,
               const std::vector<unsigned char>& hidden, const std::string& name) {
  write_vtr_arrays(file, m, {CellArray{name, values}}, hidden);
}

std::vector<CellArray> ensemble_arrays(const std::string& folder, const Mesh& mesh) {
  namespace fs = std::filesystem;
  // An empty folder means the current directory.
  const std::string dir = folder.empty() ? "." : folder;
  std::vector<CellArray> arrays;
  const std::pair<const char*, const char*> summary[] = {{"vxrecov_ens_mean.den", "ensemble_mean"},
                                                         {"vxrecov_ens_spread.den", "ensemble_spread"},
                                                         {"vxrecov_ens_sign.den", "sign_agreement"},
                                                         {"vxrecov_ens_body.den", "body_agreement"}};
  std::error_code ec;
  // Without the mean file the result is empty and no summary or member file is read.
  if (!fs::is_regular_file(dir + "/" + summary[0].first, ec)) return arrays;
  for (const auto& [file, name] : summary) {
    CellArray a{name, {}};
    read_model_full(dir + "/" + file, "model", mesh, a.values);
    arrays.push_back(std::move(a));
  }
  std::vector<std::string> members;
  // A directory error ends the scan early, keeping the members found so far.
  for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string f = d->path().filename().string();
    const std::string stem = "vxrecov_ens_";
    // Needs the stem, a non-empty name and ".den"; the four summary names are skipped below.
    if (f.size() <= stem.size() + 4 || f.compare(0, stem.size(), stem) != 0 || f.compare(f.size() - 4, 4, ".den") != 0)
      continue;
    const std::string name = f.substr(stem.size(), f.size() - stem.size() - 4);
    if (name == "mean" || name == "spread" || name == "sign" || name == "body") continue;
    members.push_back(name);
  }
  // Sorting fixes the order of member arrays, whatever order the directory lists them in.
  std::sort(members.begin(), members.end());
  for (const std::string& name : members) {
    CellArray a{"member_" + name, {}};
    read_model_full(dir + "/vxrecov_ens_" + name + ".den", "model", mesh, a.values);
    arrays.push_back(std::move(a));
  }
  return arrays;
}

}  // namespace vx
