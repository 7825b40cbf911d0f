#include "mesh_mod.h"

#include <fstream>
#include <new>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

Mesh make_mesh(int nx, int ny, int nz, double x0, double y0, double ztop, const std::vector<double>& dx,
               const std::vector<double>& dy, const std::vector<double>& dz) {
  Mesh m;
  m.nx = nx;
  m.ny = ny;
  m.nz = nz;
  m.ztop = ztop;
  m.dx = dx;
  m.dy = dy;
  m.dz = dz;
  m.xn.assign(nx + 1, 0.0);
  m.yn.assign(ny + 1, 0.0);
  m.zn.assign(nz + 1, 0.0);
  m.xn[0] = x0;
  m.yn[0] = y0;
  for (int j = 0; j < ny; ++j) m.yn[j + 1] = m.yn[j] + dy[j];
  for (int i = 0; i < nx; ++i) m.xn[i + 1] = m.xn[i] + dx[i];
  for (int k = 0; k < nz; ++k) m.zn[k + 1] = m.zn[k] + dz[k];
  return m;
}

Mesh mesh_from_nodes(int nx, int ny, int nz, std::vector<double> xn, std::vector<double> yn, std::vector<double> zn,
                     double ztop) {
  Mesh m;
  m.nx = nx;
  m.ny = ny;
  m.nz = nz;
  m.ztop = ztop;
  m.xn = std::move(xn);
  m.yn = std::move(yn);
  m.zn = std::move(zn);
  m.dx.resize(nx);
  m.dy.resize(ny);
  m.dz.resize(nz);
  for (int i = 0; i < nx; ++i) m.dx[i] = m.xn[i + 1] - m.xn[i];
  for (int j = 0; j < ny; ++j) m.dy[j] = m.yn[j + 1] - m.yn[j];
  for (int k = 0; k < nz; ++k) m.dz[k] = m.zn[k + 1] - m.zn[k];
  return m;
}

Mesh read_mesh(const std::string& name) {
  std::ifstream in(name);
  if (!in) report_missing_file("mesh", name);
  const std::string read_error = "\nERROR reading mesh file: " + trim(name) + "\n";
  FreeFormatReader r(in);

  int counts[3];
  if (r.read_ints(counts, 3) != ReadStatus::ok) fatal_exit(read_error);
  const int nx = counts[0], ny = counts[1], nz = counts[2];
  if (nx < 1 || ny < 1 || nz < 1)
    fatal_exit("\nERROR: cell counts in mesh file " + trim(name) + " must be at least 1 (nx, ny, nz = " +
               std::to_string(nx) + ", " + std::to_string(ny) + ", " + std::to_string(nz) + ").\n");
  if (static_cast<long long>(nx) * ny * nz > max_mesh_cells)
    fatal_exit("\nERROR: mesh in " + trim(name) + " has too many cells (" + std::to_string(nx) + " x " +
               std::to_string(ny) + " x " + std::to_string(nz) + "); at most 2147483647 are supported.\n");

  double origin[3];
  std::vector<double> dx, dy, dz;
  try {
    dx.resize(nx);
    dy.resize(ny);
    dz.resize(nz);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("read_mesh");
  }
  if (r.read_reals(origin, 3) != ReadStatus::ok) fatal_exit(read_error);
  if (r.read_reals(dx.data(), nx) != ReadStatus::ok) fatal_exit(read_error);
  if (r.read_reals(dy.data(), ny) != ReadStatus::ok) fatal_exit(read_error);
  if (r.read_reals(dz.data(), nz) != ReadStatus::ok) fatal_exit(read_error);
  return make_mesh(nx, ny, nz, origin[0], origin[1], origin[2], dx, dy, dz);
}

std::size_t cells_below_topo(const Mesh& m, const ColumnCounts& above) {
  std::size_t n = 0;
  for (int i = 0; i < m.nx; ++i)
    for (int j = 0; j < m.ny; ++j) n += static_cast<std::size_t>(m.nz - above[column_index(m, i, j)]);
  return n;
}

}  // namespace vx
