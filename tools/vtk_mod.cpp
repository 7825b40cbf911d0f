#include "vtk_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "svg_plot_mod.h"

#include "atomic_file_mod.h"
#include "frame_mod.h"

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

void write_vtr(const std::string& file, const Mesh& m, const std::vector<double>& values,
               const std::vector<unsigned char>& hidden, const std::string& name) {
  AtomicFile out(file);
  std::FILE* f = out.stream();
  const std::string aname = plot::xml_escape(name);
  std::fprintf(f, "<?xml version=\"1.0\"?>\n");
  std::fprintf(f, "<VTKFile type=\"RectilinearGrid\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n");
  std::fprintf(f, "  <RectilinearGrid WholeExtent=\"0 %d 0 %d 0 %d\">\n", m.nx, m.ny, m.nz);
  std::fprintf(f, "    <Piece Extent=\"0 %d 0 %d 0 %d\">\n", m.nx, m.ny, m.nz);
  std::fprintf(f, "      <CellData Scalars=\"%s\">\n", aname.c_str());
  std::fprintf(f, "        <DataArray type=\"Float64\" Name=\"%s\" format=\"ascii\">\n", aname.c_str());
  // VTK order: x fastest, then y, then z from the bottom layer up.
  long n = 0;
  for (int kv = 0; kv < m.nz; ++kv)
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i, ++n) {
        const std::size_t c = m.cell(i, j, m.nz - 1 - kv);
        if (n % 6 == 0) std::fputs("          ", f);
        if (hidden[c])
          std::fputs("nan", f);
        else
          std::fprintf(f, "%.9g", values[c]);
        std::fputs(n % 6 == 5 ? "\n" : " ", f);
      }
  if (n % 6 != 0) std::fputs("\n", f);
  std::fprintf(f, "        </DataArray>\n");
  std::fprintf(f, "        <DataArray type=\"UInt8\" Name=\"vtkGhostType\" format=\"ascii\">\n");
  n = 0;
  for (int kv = 0; kv < m.nz; ++kv)
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i, ++n) {
        const std::size_t c = m.cell(i, j, m.nz - 1 - kv);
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
  for (int k = 0; k <= m.nz; ++k) z[k] = m.ztop - m.zn[m.nz - k];  // bottom first, increasing
  write_coords(f, "z", z);
  std::fprintf(f, "      </Coordinates>\n");
  std::fprintf(f, "    </Piece>\n");
  std::fprintf(f, "  </RectilinearGrid>\n");
  std::fprintf(f, "</VTKFile>\n");
  out.commit();
}

}  // namespace vx
