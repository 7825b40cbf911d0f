// The compiled part of the Python package vorlex: meshes, the file readers,
// forward modelling, the sensitivity matrix and the inversion, all through
// the same library code as the programs.  The package's __init__.py adds the
// conveniences written in Python (arrays turned into input files, writers of
// the simple text formats, scipy and discretize helpers).
//
// Units: metres (x easting, y northing, z elevation positive up; mesh depths
// positive down from the top of the mesh), density contrast in g/cm3, gz in
// mGal, positive for a positive density below the point.
//
// Every call that computes releases the GIL, runs on `threads` OpenMP
// threads (default: the machine's processors), keeps the console quiet
// unless verbose is set, and polls Ctrl-C between data, rows and
// conjugate-gradient passes.  A stop of the library becomes ValueError
// (input), OSError (files), MemoryError (allocation) or RuntimeError
// (internal check) with the text the programs print.
#include <fcntl.h>
#include <omp.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "active_mod.h"
#include "calc_row_mod.h"
#include "calc_wtw_mod.h"
#include "cell_weight_mod.h"
#include "cg_mod.h"
#include "compress_row_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "gmodel_mod.h"
#include "gtgprod_mod.h"
#include "interrupt_mod.h"
#include "inv_input_mod.h"
#include "inversion_mod.h"
#include "kernel_mod.h"
#include "layout_mod.h"
#include "linsolv_mod.h"
#include "matrix_file_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"
#include "model_setup_mod.h"
#include "obs_mod.h"
#include "sens_handle.h"
#include "topography_mod.h"
#include "weighting_mod.h"
#include "wops_mod.h"

namespace py = pybind11;
using DArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace vxpy {
namespace {

// ---- arrays ------------------------------------------------------------------

// Hands a vector to numpy without copying: the array owns it.
template <class T>
py::array_t<T> to_numpy(std::vector<T>&& v, std::vector<py::ssize_t> shape = {}) {
  auto* p = new std::vector<T>(std::move(v));
  py::capsule owner(p, [](void* q) { delete static_cast<std::vector<T>*>(q); });
  if (shape.empty()) shape = {static_cast<py::ssize_t>(p->size())};
  return py::array_t<T>(shape, p->data(), owner);
}

std::vector<double> to_vector(const DArray& a, std::size_t n, const char* what) {
  if (n != static_cast<std::size_t>(-1) && static_cast<std::size_t>(a.size()) != n)
    throw py::value_error(std::string(what) + ": expected " + std::to_string(n) + " values, got " +
                          std::to_string(a.size()));
  std::vector<double> v(a.data(), a.data() + a.size());
  for (double x : v)
    if (!std::isfinite(x)) throw py::value_error(std::string(what) + ": values must be finite numbers");
  return v;
}

// An (n, 3) array of x, y, elevation as an observation set.
vx::ObsSet locations_from(const DArray& loc) {
  if (loc.ndim() != 2 || loc.shape(1) != 3 || loc.shape(0) < 1)
    throw py::value_error("locations: expected an (n, 3) array of x, y, elevation with n >= 1");
  const py::ssize_t n = loc.shape(0);
  if (n > 2147483647) throw py::value_error("locations: too many points");
  vx::ObsSet obs;
  obs.ndata = static_cast<int>(n);
  obs.x.resize(n);
  obs.y.resize(n);
  obs.z.resize(n);
  auto r = loc.unchecked<2>();
  for (py::ssize_t p = 0; p < n; ++p) {
    obs.x[p] = r(p, 0);
    obs.y[p] = r(p, 1);
    obs.z[p] = r(p, 2);
    if (!std::isfinite(obs.x[p]) || !std::isfinite(obs.y[p]) || !std::isfinite(obs.z[p]))
      throw py::value_error("locations: values must be finite numbers");
    if (!vx::coordinate_in_range(obs.x[p]) || !vx::coordinate_in_range(obs.y[p]) || !vx::coordinate_in_range(obs.z[p]))
      throw py::value_error("locations: row " + std::to_string(p) + " lies beyond +-1e8 m; coordinates must lie within it");
  }
  return obs;
}

py::array_t<double> locations_to(const vx::ObsSet& obs) {
  std::vector<double> v(3 * static_cast<std::size_t>(obs.ndata));
  for (int p = 0; p < obs.ndata; ++p) {
    v[3 * p] = obs.x[p];
    v[3 * p + 1] = obs.y[p];
    v[3 * p + 2] = obs.z[p];
  }
  return to_numpy(std::move(v), {obs.ndata, 3});
}

// ---- the frame of a computing call --------------------------------------------

// Sends the library's console output (progress, reports) to /dev/null.
class QuietConsole {
 public:
  explicit QuietConsole(bool quiet) {
    if (!quiet) return;
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null < 0) {
      if (null >= 0) close(null);
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
      return;
    }
    null_ = null;
    dup2(null_, 1);
  }
  ~QuietConsole() {
    if (saved_ < 0) return;
    pause();
    close(saved_);
    close(null_);
  }
  // Lets the console through while Python code of the caller runs.
  void pause() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
  }
  void resume() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(null_, 1);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  int saved_ = -1;
  int null_ = -1;
};

int thread_count(int threads) {
  if (threads < 0) throw py::value_error("threads must be positive (0 or None: one per processor)");
  return threads > 0 ? threads : omp_get_num_procs();
}

class ThreadCount {
 public:
  explicit ThreadCount(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(thread_count(threads)); }
  ~ThreadCount() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

// Ctrl-C: the Python signal handlers run on the calling thread.
bool python_interrupt_hook() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// Computing calls run one at a time (the matrix state, the console and the
// interrupt hook are shared); a callback may call the module again.
std::recursive_mutex& module_lock() {
  static std::recursive_mutex m;
  return m;
}

// Everything a computing call sets up, undone in reverse order.  The GIL is
// released before the module lock is taken, so a thread waiting for the lock
// never holds the GIL.
struct Computing {
  Computing(int threads, bool verbose)
      : nthreads(thread_count(threads)),
        lock(module_lock()),
        quiet(!verbose),
        count(nthreads),
        irq(python_interrupt_hook) {}
  int nthreads;
  py::gil_scoped_release release;
  std::lock_guard<std::recursive_mutex> lock;
  QuietConsole quiet;
  ThreadCount count;
  vx::InterruptScope irq;
};

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ---- mesh ----------------------------------------------------------------------

void check_widths(const std::vector<double>& w, const char* axis) {
  if (w.empty()) throw py::value_error(std::string("widths along ") + axis + ": at least one cell is needed");
  for (double x : w)
    if (!(x > 0.0) || !std::isfinite(x))
      throw py::value_error(std::string("widths along ") + axis + ": every width must be a finite number > 0");
}

vx::Mesh mesh_from_arrays(const std::vector<double>& origin, const DArray& dx, const DArray& dy, const DArray& dz) {
  if (origin.size() != 3) throw py::value_error("origin: expected (x0, y0, ztop)");
  for (double v : origin)
    if (!std::isfinite(v)) throw py::value_error("origin: values must be finite numbers");
  std::vector<double> wx = to_vector(dx, -1, "dx"), wy = to_vector(dy, -1, "dy"), wz = to_vector(dz, -1, "dz");
  check_widths(wx, "east (dx)");
  check_widths(wy, "north (dy)");
  check_widths(wz, "depth (dz)");
  if (static_cast<double>(wx.size()) * wy.size() * wz.size() > static_cast<double>(vx::max_mesh_cells))
    throw py::value_error("mesh too large: more than 2147483647 cells");
  // The same range as the mesh file reader: origin, widths and nodes within +-1e8 m.
  for (double v : origin)
    if (!vx::coordinate_in_range(v)) throw py::value_error("origin: coordinates must lie within +-1e8 m");
  for (const std::vector<double>* w : {&wx, &wy, &wz})
    for (double v : *w)
      if (!vx::coordinate_in_range(v)) throw py::value_error("widths: every width must lie within 1e8 m");
  vx::Mesh m = vx::make_mesh(static_cast<int>(wx.size()), static_cast<int>(wy.size()), static_cast<int>(wz.size()),
                             origin[0], origin[1], origin[2], wx, wy, wz);
  const std::string beyond = vx::mesh_range_problem(m);
  if (!beyond.empty()) throw py::value_error("mesh: " + beyond + "; coordinates must lie within +-1e8 m");
  return m;
}

py::array_t<double> cell_centers(const vx::Mesh& m) {
  std::vector<double> c(3 * m.ncells());
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = 0; k < m.nz; ++k) {
        const std::size_t p = m.cell(i, j, k);
        c[3 * p] = 0.5 * (m.xn[i] + m.xn[i + 1]);
        c[3 * p + 1] = 0.5 * (m.yn[j] + m.yn[j + 1]);
        c[3 * p + 2] = m.ztop - 0.5 * (m.zn[k] + m.zn[k + 1]);
      }
  return to_numpy(std::move(c), {static_cast<py::ssize_t>(m.ncells()), 3});
}

std::vector<double> full_model(const vx::Mesh& mesh, const DArray& model) {
  return to_vector(model, mesh.ncells(), "model (one value per mesh cell, cell order)");
}

// ---- sensitivity ------------------------------------------------------------------

struct Sensitivity {
  std::shared_ptr<SensHandle> h;
  double ratio = 0.0;            // stored values of a full matrix over the kept ones
  double achieved_error = -1.0;  // mean relative error of the test data (-1: not measured)
  std::vector<double> avg;       // average |G| per matrix column (empty when loaded)
};

std::vector<double> column_vector(const DArray& x, std::size_t n, const char* what) {
  if (x.ndim() != 1) throw py::value_error(std::string(what) + ": expected a one-dimensional array");
  return to_vector(x, n, what);
}

// One product of the operator on a checked vector of length n, with the GIL
// released and the given thread count.
template <class Product>
py::array_t<double> product(const DArray& x, std::size_t n, const char* what, int threads, Product&& apply) {
  const std::vector<double> v = column_vector(x, n, what);
  std::vector<double> y;
  {
    Computing run(threads, false);
    apply(v, y);
  }
  return to_numpy(std::move(y));
}

Sensitivity make_sensitivity(std::shared_ptr<SensHandle> h, double error) {
  Sensitivity s;
  s.h = std::move(h);
  const long long kept = s.h->stored_values();
  s.ratio = kept > 0 ? static_cast<double>(s.h->width()) * s.h->height() / static_cast<double>(kept) : 0.0;
  s.achieved_error = error;
  return s;
}

// The components of a list of names (parse_components' message on an unknown
// one); empty list: gz alone.
std::vector<vx::Component> components_of(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
  if (list.empty()) return {vx::Component::gz};
  return vx::parse_components(list);
}

// The locations repeated once per component, component by component (the
// rows of a joint matrix), each datum carrying its component.
vx::ObsSet joint_locations(const vx::ObsSet& at, const std::vector<vx::Component>& comps) {
  if (comps.size() == 1 && comps[0] == vx::Component::gz) return at;
  vx::ObsSet obs;
  for (vx::Component c : comps) {
    obs.x.insert(obs.x.end(), at.x.begin(), at.x.end());
    obs.y.insert(obs.y.end(), at.y.begin(), at.y.end());
    obs.z.insert(obs.z.end(), at.z.begin(), at.z.end());
    obs.component.insert(obs.component.end(), at.x.size(), c);
  }
  obs.ndata = static_cast<int>(obs.x.size());
  return obs;
}

Sensitivity compute_sensitivity(const vx::Mesh& mesh, const DArray& loc, const std::string& topo_spec,
                                const std::string& weight_spec, const std::string& wavelet,
                                const std::string& threshold, int threads, bool verbose, bool exact_rows,
                                const std::vector<std::string>& components) {
  const vx::ObsSet obs = joint_locations(locations_from(loc), components_of(components));
  std::string wname = wavelet.substr(0, 5);
  wname.resize(5, ' ');
  Computing run(threads, verbose);
  const bool compress = wname.compare(0, 4, "none") != 0 && wname.compare(0, 4, "NONE") != 0;
  if (compress) vx::padded_cube(mesh);
  const vx::ColumnCounts above = vx::read_topography(topo_spec, mesh);
  const vx::ActiveCells act = vx::get_active_cells("null", mesh, above);
  const vx::DataClasses classes = vx::classify_data(obs, mesh, above);
  const std::vector<double> cell_weight = vx::read_cell_weight(weight_spec, mesh, act);
  const vx::SensProblem P{mesh, above, act, obs, classes.location_type, cell_weight};
  std::vector<double> sens_avg(static_cast<std::size_t>(act.ncell), 0.0);
  std::vector<double> sens_diag(static_cast<std::size_t>(act.ncell), 0.0);
  vx::Compression cz;
  vx::setup_compression(cz, P, wname, threshold);
  cz.far_field = !exact_rows;
  // One process holds every row.
  vx::KernelResult kr = vx::kernel(P, cz, sens_avg, sens_diag);
  const double error = cz.compressed ? vx::compression_report(P.ncell(), P.ndata(), kr.nnz, &kr.d_full, &kr.d_comp, obs,
                                                              false, &kr.b_full, &kr.b_comp)
                                     : -1.0;
  vx::MatrixFile mf = vx::matrix_file_of(P, cz, std::move(sens_diag));
  Sensitivity s = make_sensitivity(std::make_shared<SensHandle>(std::move(mf)), error);
  s.avg = std::move(sens_avg);
  return s;
}

// ---- inversion ------------------------------------------------------------------------

// Full-mesh density (g/cm3) of an active model in the weighted form: inactive
// cells take their fixed values, every cell below the ground is divided by its
// cell weight, air cells get `air`.
std::vector<double> density_of(const vx::CellLayout& L, const std::vector<double>& m,
                               const std::vector<double>& cell_weight, double air) {
  std::vector<double> full(L.mesh.ncells(), 0.0);
  vx::expand_active_model(L, m, full);
  std::size_t r = 0;
  for (int j = 0; j < L.mesh.ny; ++j)
    for (int i = 0; i < L.mesh.nx; ++i) {
      const int n_air = L.above[vx::column_index(L.mesh, i, j)];
      for (int k = 0; k < L.mesh.nz; ++k) {
        double& v = full[L.mesh.cell(i, j, k)];
        v = k < n_air ? air : v / cell_weight[r++];
      }
    }
  return full;
}

struct TableRow {
  int it;
  bool sparse;
  double beta, phid, s, e, n, z, total, phi, eps;
  int niter, ntrunc;
};

// The Python side of the loop: keeps the table, hands every iteration to the
// user's callback (with the GIL and the console back) and stops on Ctrl-C.
class TableObserver : public vx::InversionObserver {
 public:
  TableObserver(const vx::CellLayout& L, const vx::ObsSet& obs, const std::vector<double>& cell_weight, double air,
                const py::object& callback, QuietConsole& quiet)
      : L_(L), obs_(obs), cell_weight_(cell_weight), air_(air), callback_(callback), quiet_(quiet) {}

  void start(double phid, const vx::Norms& norms) override {
    phid0 = phid;
    norms0 = norms;
  }

  void iteration(const vx::IterationRecord& r) override {
    const bool sparse = r.stage == vx::InversionStage::sparse;
    const double eps = sparse ? r.eps : std::nan("");
    table.push_back({r.it, sparse, r.beta, r.phid, r.norms[1], r.norms[3], r.norms[2], r.norms[4], r.norms[0], r.phi,
                     eps, r.niter, r.ntrunc});
    if (!callback_.is_none()) {
      std::vector<double> dens = density_of(L_, *r.m, cell_weight_, air_);
      std::vector<double> dpred = data_of(*r.pred);
      py::gil_scoped_acquire gil;
      quiet_.pause();
      struct Resume {
        QuietConsole& q;
        ~Resume() { q.resume(); }
      } resume{quiet_};
      py::dict info;
      info["iteration"] = r.it;
      info["stage"] = sparse ? "sparse" : "smooth";
      info["beta"] = r.beta;
      info["misfit"] = r.phid;
      info["model_norm"] = r.norms[0];
      info["objective"] = r.phi;
      info["cg_iterations"] = r.niter;
      info["truncated"] = r.ntrunc;
      info["eps"] = eps;
      info["model"] = to_numpy(std::move(dens));
      info["predicted"] = to_numpy(std::move(dpred));
      callback_(info);
    }
    vx::poll_interrupt();
  }

  void stage_end(vx::InversionStage, const std::string& message) override {
    // The first line, without the indent of the console.
    finish = trimmed(message.substr(0, message.find('\n')));
  }

  // gz (mGal) of data divided by their standard deviations.
  std::vector<double> data_of(const std::vector<double>& p) const {
    std::vector<double> d(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) d[i] = p[i] * obs_.sd[i];
    return d;
  }

  std::vector<TableRow> table;
  double phid0 = 0.0;
  vx::Norms norms0{};
  std::string finish;

 private:
  const vx::CellLayout& L_;
  const vx::ObsSet& obs_;
  const std::vector<double>& cell_weight_;
  double air_;
  const py::object& callback_;
  QuietConsole& quiet_;
};

py::dict invert_run(const Sensitivity& sens, const std::string& obs_file, int mode, double par,
                    const std::string& initial, const std::string& reference, const std::string& active,
                    const std::string& lower, const std::string& upper, const std::string& alpha_line,
                    bool smooth_mod_dif, const std::string& weight_text, double first_beta, double air,
                    int max_iterations, const std::vector<double>& sparse_p, const py::object& callback, int threads,
                    bool verbose) {
  using namespace vx;
  if (mode != 1 && mode != 2) throw py::value_error("mode must be 1 (target misfit) or 2 (fixed beta)");
  if (!(par > 0.0) || !std::isfinite(par))
    throw py::value_error(mode == 1 ? "chifact must be a finite number > 0" : "beta must be a finite number > 0");
  if (!(first_beta >= 0.0) || !std::isfinite(first_beta)) throw py::value_error("beta must be a finite number > 0");
  if (max_iterations < 1) throw py::value_error("max_iterations must be a positive integer");
  if (!sparse_p.empty()) {
    bool ok = sparse_p.size() == 4;
    for (double v : sparse_p) ok = ok && v >= 0.0 && v <= 2.0;
    if (!ok) throw py::value_error("sparse: four norms (S, E, N, Z), each from 0 to 2");
  }
  std::vector<TableRow> table;
  std::vector<double> density, predicted;
  double phid0 = 0.0, target = 0.0, beta = mode == 1 ? first_beta : par;
  Norms norms0{};
  std::string finish;
  {
    Computing run(threads, verbose);
    SensMatrix G = make_sens_matrix(sens.h->copy());
    const ObsSet obs = apply_data_weights(G, obs_file);
    ModelSetup ms = setup_models(active, initial, reference, lower, upper, smooth_mod_dif, G.file.mesh, G.file.above,
                                 G.file.cell_weight);
    const Alphas alphas = get_alphas(alpha_line);
    Operators ops = calc_W_components(weight_text, G.file.mesh, ms.act, alphas);
    calc_inactive_cell_components(ops, ms.act);
    const InversionProblem P{*G.op, CellLayout{G.file.mesh, ms.act, G.file.above}, ops, obs, smooth_mod_dif};
    std::vector<double> pred, gdiag, wdiag;
    prepare_inversion(P, mode, par, G.file.sens_diag, ms.mref, obs.d, pred, gdiag, wdiag, beta);
    target = G.file.ndata * par;

    // vxrecov's loop, with the iteration results kept instead of written.
    TableObserver keep(P.L, obs, G.file.cell_weight, air, callback, run.quiet);
    InversionOutput io;
    io.observer = &keep;
    io.cell_weight = &G.file.cell_weight;
    io.mode = mode;
    io.par = par;
    io.alphas = alphas;
    io.max_iterations = max_iterations;
    io.sparse = !sparse_p.empty();
    for (std::size_t q = 0; q < sparse_p.size(); ++q) io.p[q] = sparse_p[q];
    std::vector<double> m = ms.m0;
    int counter = 0;
    run_inversion(P, ms.bounds, io, ms.mref, obs.d, beta, target, gdiag, wdiag, m, pred, counter);
    density = density_of(P.L, m, G.file.cell_weight, air);
    predicted = keep.data_of(pred);
    table = std::move(keep.table);
    phid0 = keep.phid0;
    norms0 = keep.norms0;
    finish = keep.finish;
  }
  const std::size_t n = table.size();
  std::vector<int> it(n), niter(n), ntrunc(n);
  std::vector<double> beta_c(n), phid_c(n), s_c(n), e_c(n), n_c(n), z_c(n), tot_c(n), phi_c(n), eps_c(n);
  py::list stage;
  for (std::size_t r = 0; r < n; ++r) {
    it[r] = table[r].it;
    stage.append(table[r].sparse ? "sparse" : "smooth");
    beta_c[r] = table[r].beta;
    phid_c[r] = table[r].phid;
    s_c[r] = table[r].s;
    e_c[r] = table[r].e;
    n_c[r] = table[r].n;
    z_c[r] = table[r].z;
    tot_c[r] = table[r].total;
    phi_c[r] = table[r].phi;
    eps_c[r] = table[r].eps;
    niter[r] = table[r].niter;
    ntrunc[r] = table[r].ntrunc;
  }
  py::dict t;
  t["iteration"] = to_numpy(std::move(it));
  t["stage"] = stage;
  t["beta"] = to_numpy(std::move(beta_c));
  t["misfit"] = to_numpy(std::move(phid_c));
  t["norm_s"] = to_numpy(std::move(s_c));
  t["norm_e"] = to_numpy(std::move(e_c));
  t["norm_n"] = to_numpy(std::move(n_c));
  t["norm_z"] = to_numpy(std::move(z_c));
  t["model_norm"] = to_numpy(std::move(tot_c));
  t["objective"] = to_numpy(std::move(phi_c));
  t["cg_iterations"] = to_numpy(std::move(niter));
  t["truncated"] = to_numpy(std::move(ntrunc));
  t["eps"] = to_numpy(std::move(eps_c));
  py::dict result;
  result["table"] = t;
  result["model"] = to_numpy(std::move(density));
  result["predicted"] = to_numpy(std::move(predicted));
  result["initial_misfit"] = phid0;
  result["initial_norms"] = py::make_tuple(norms0[1], norms0[3], norms0[2], norms0[4], norms0[0]);
  result["target"] = mode == 1 ? target : std::nan("");
  result["message"] = finish;
  result["sparse_norms"] = sparse_p.empty()
                               ? py::object(py::none())
                               : py::object(py::make_tuple(sparse_p[0], sparse_p[1], sparse_p[2], sparse_p[3]));
  return result;
}

}  // namespace
}  // namespace vxpy

PYBIND11_MODULE(_vorlex, mod) {
  using namespace vxpy;
  mod.doc() = "Gravity forward modelling, sensitivity and inversion on tensor meshes (compiled part).";

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const vx::Stop& s) {
      const std::string msg = trimmed(trimmed(s.console).empty() ? s.log : s.console);
      PyObject* type = PyExc_ValueError;
      switch (s.kind) {
        case vx::Stop::Kind::io:
          type = PyExc_OSError;
          break;
        case vx::Stop::Kind::memory:
          type = PyExc_MemoryError;
          break;
        case vx::Stop::Kind::internal:
          type = PyExc_RuntimeError;
          break;
        default:
          break;
      }
      PyErr_SetString(type, msg.c_str());
    } catch (const vx::Interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });

  py::class_<vx::Mesh>(mod, "Mesh")
      .def(py::init([](std::vector<double> origin, DArray dx, DArray dy, DArray dz) {
             return mesh_from_arrays(origin, dx, dy, dz);
           }),
           py::arg("origin"), py::arg("dx"), py::arg("dy"), py::arg("dz"))
      .def_static(
          "read", [](const std::string& path) { return vx::read_mesh(path); }, py::arg("path"))
      .def_readonly("nx", &vx::Mesh::nx)
      .def_readonly("ny", &vx::Mesh::ny)
      .def_readonly("nz", &vx::Mesh::nz)
      .def_readonly("ztop", &vx::Mesh::ztop)
      .def_property_readonly("n_cells", &vx::Mesh::ncells)
      .def_property_readonly("xn", [](const vx::Mesh& m) { return to_numpy(std::vector<double>(m.xn)); })
      .def_property_readonly("yn", [](const vx::Mesh& m) { return to_numpy(std::vector<double>(m.yn)); })
      .def_property_readonly("zn", [](const vx::Mesh& m) { return to_numpy(std::vector<double>(m.zn)); })
      .def_property_readonly("dx", [](const vx::Mesh& m) { return to_numpy(std::vector<double>(m.dx)); })
      .def_property_readonly("dy", [](const vx::Mesh& m) { return to_numpy(std::vector<double>(m.dy)); })
      .def_property_readonly("dz", [](const vx::Mesh& m) { return to_numpy(std::vector<double>(m.dz)); })
      .def_property_readonly("cell_centers", &cell_centers)
      .def("cell_index", &vx::Mesh::cell, py::arg("i"), py::arg("j"), py::arg("k"));

  mod.def(
      "read_locations",
      [](const std::string& path) {
        vx::ObsSet obs;
        {
          Computing run(1, false);
          obs = vx::read_data_file(path, false);
        }
        return locations_to(obs);
      },
      py::arg("path"));
  mod.def(
      "read_observations",
      [](const std::string& path) {
        vx::ObsSet obs;
        {
          Computing run(1, false);
          // The count of the file itself: there is no matrix to compare it with.
          const int n = vx::read_data_file(path, false).ndata;
          obs = vx::read_data_file(path, true, n);
        }
        std::vector<double> gz(obs.d.size());
        for (std::size_t i = 0; i < gz.size(); ++i) gz[i] = obs.d[i] * obs.sd[i];
        return py::make_tuple(locations_to(obs), to_numpy(std::move(gz)), to_numpy(std::move(obs.sd)));
      },
      py::arg("path"));
  mod.def(
      "read_predicted",
      [](const std::string& path) {
        std::vector<double> v;
        vx::ObsSet obs;
        {
          Computing run(1, false);
          obs = vx::read_predicted_file(path, v);
        }
        return py::make_tuple(locations_to(obs), to_numpy(std::move(v)));
      },
      py::arg("path"));
  mod.def(
      "write_predicted",
      [](const std::string& path, const DArray& loc, const DArray& values) {
        const vx::ObsSet obs = locations_from(loc);
        const std::vector<double> v = to_vector(values, obs.ndata, "values");
        vx::write_data_file(path, obs, v);
      },
      py::arg("path"), py::arg("locations"), py::arg("values"));
  mod.def(
      "read_model",
      [](const std::string& spec, const vx::Mesh& mesh) {
        std::vector<double> full;
        vx::read_model_full(spec, "model", mesh, full);
        return to_numpy(std::move(full));
      },
      py::arg("source"), py::arg("mesh"));
  mod.def(
      "air_cells",
      [](const vx::Mesh& mesh, const std::string& topo_spec) {
        vx::ColumnCounts c;
        {
          Computing run(1, false);
          c = vx::read_topography(topo_spec, mesh);
        }
        return to_numpy(std::move(c), {mesh.nx, mesh.ny});
      },
      py::arg("mesh"), py::arg("topography"));
  mod.def(
      "ground_elevation",
      [](const vx::Mesh& mesh, const std::string& topo_file, const DArray& x, const DArray& y) {
        const std::vector<double> xv = to_vector(x, -1, "x");
        const std::vector<double> yv = to_vector(y, xv.size(), "y");
        std::vector<double> g;
        {
          Computing run(1, false);
          g = vx::ground_elevations(topo_file, mesh, xv, yv);
        }
        return to_numpy(std::move(g));
      },
      py::arg("mesh"), py::arg("topography"), py::arg("x"), py::arg("y"));
  mod.def(
      "active_index",
      [](const vx::Mesh& mesh, const std::string& active_spec, const std::string& topo_spec) {
        vx::ActiveCells act;
        {
          Computing run(1, false);
          act = vx::get_active_cells(active_spec, mesh, vx::read_topography(topo_spec, mesh));
        }
        return to_numpy(std::move(act.index));
      },
      py::arg("mesh"), py::arg("active"), py::arg("topography"));
  mod.def(
      "read_weights",
      [](const std::string& path, const vx::Mesh& mesh) {
        vx::ObjectiveWeights w;
        vx::read_weight_file(path, mesh, w);
        return py::make_tuple(to_numpy(std::move(w.ws)), to_numpy(std::move(w.wE)), to_numpy(std::move(w.wN)),
                              to_numpy(std::move(w.wZ)));
      },
      py::arg("path"), py::arg("mesh"));

  mod.def(
      "forward_components",
      [](const vx::Mesh& mesh, const DArray& loc, const DArray& model, const std::string& topo_spec,
         const std::vector<std::string>& names, int threads, bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        const std::vector<double> density = full_model(mesh, model);
        const std::vector<vx::Component> comps = components_of(names);
        std::vector<std::vector<double>> out;
        {
          Computing run(threads, verbose);
          const vx::ColumnCounts above = vx::read_topography(topo_spec, mesh);
          vx::classify_data(obs, mesh, above);
          vx::gmodel_components(mesh, above, density, obs, comps, out);
        }
        // (n, k): column q is component comps[q].
        py::array_t<double> a({static_cast<py::ssize_t>(obs.ndata), static_cast<py::ssize_t>(comps.size())});
        auto w = a.mutable_unchecked<2>();
        for (std::size_t q = 0; q < comps.size(); ++q)
          for (int n = 0; n < obs.ndata; ++n) w(n, static_cast<py::ssize_t>(q)) = out[q][static_cast<std::size_t>(n)];
        return a;
      },
      py::arg("mesh"), py::arg("locations"), py::arg("model"), py::arg("topography"), py::arg("components"),
      py::arg("threads") = 0, py::arg("verbose") = false);
  mod.def(
      "forward",
      [](const vx::Mesh& mesh, const DArray& loc, const DArray& model, const std::string& topo_spec, int threads,
         bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        const std::vector<double> density = full_model(mesh, model);
        std::vector<double> gz(static_cast<std::size_t>(obs.ndata), 0.0);
        {
          Computing run(threads, verbose);
          const vx::ColumnCounts above = vx::read_topography(topo_spec, mesh);
          vx::classify_data(obs, mesh, above);
          vx::gmodel(mesh, above, density, obs, gz);
        }
        return to_numpy(std::move(gz));
      },
      py::arg("mesh"), py::arg("locations"), py::arg("model"), py::arg("topography") = "null", py::arg("threads") = 0,
      py::arg("verbose") = false);

  // ---- cell weighting (vxweight) ----
  // Full cell-order arrays; parameters <= 0 take vxweight's defaults.
  mod.def(
      "depth_weighting",
      [](const vx::Mesh& mesh, const DArray& loc, const std::string& topo_spec, double beta, double z0) {
        const vx::ObsSet obs = locations_from(loc);
        std::vector<double> w;
        {
          Computing run(1, false);
          const vx::ColumnCounts above = vx::read_topography(topo_spec, mesh);
          const std::vector<int> type = vx::data_location_types(obs, mesh, above);
          if (!(z0 > 0.0)) z0 = vx::default_depth_z0(mesh, above, obs, type);
          w = vx::depth_weighting(mesh, above, z0, beta);
        }
        return to_numpy(std::move(w));
      },
      py::arg("mesh"), py::arg("locations"), py::arg("topography"), py::arg("beta"), py::arg("z0"));
  mod.def(
      "distance_weighting",
      [](const vx::Mesh& mesh, const DArray& loc, const std::string& topo_spec, double alpha, double r0, int threads,
         bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        std::vector<double> w;
        {
          Computing run(threads, verbose);
          const vx::ColumnCounts above = vx::read_topography(topo_spec, mesh);
          if (!(r0 > 0.0)) r0 = vx::default_r0(mesh);
          w = vx::distance_weighting(mesh, above, obs, alpha, r0);
        }
        return to_numpy(std::move(w));
      },
      py::arg("mesh"), py::arg("locations"), py::arg("topography"), py::arg("alpha"), py::arg("r0"),
      py::arg("threads") = 0, py::arg("verbose") = false);
  mod.def(
      "sensitivity_diagonal",
      [](const vx::Mesh& mesh, const DArray& loc, const std::string& topo_spec, int threads, bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        std::vector<double> d;
        {
          Computing run(threads, verbose);
          d = vx::sensitivity_diagonal(mesh, vx::read_topography(topo_spec, mesh), obs);
        }
        return to_numpy(std::move(d));
      },
      py::arg("mesh"), py::arg("locations"), py::arg("topography"), py::arg("threads") = 0,
      py::arg("verbose") = false);
  mod.def(
      "sensitivity_weighting",
      [](const vx::Mesh& mesh, const py::array_t<int, py::array::c_style | py::array::forcecast>& air,
         const DArray& diag, double power, double floor) {
        if (air.size() != static_cast<py::ssize_t>(mesh.ncolumns()))
          throw py::value_error("air cells: expected one count per column");
        vx::ColumnCounts above(air.data(), air.data() + air.size());
        for (int& c : above) c = std::min(std::max(c, 0), mesh.nz);
        const std::vector<double> d = to_vector(diag, mesh.ncells(), "diagonal (one value per mesh cell)");
        std::vector<double> w;
        {
          Computing run(1, false);
          w = vx::sensitivity_weighting(mesh, above, d, power, floor);
        }
        return to_numpy(std::move(w));
      },
      py::arg("mesh"), py::arg("air_cells"), py::arg("diagonal"), py::arg("power"), py::arg("floor"));

  py::class_<Sensitivity>(mod, "_Sensitivity")
      .def_static("compute", &compute_sensitivity, py::arg("mesh"), py::arg("locations"), py::arg("topography"),
                  py::arg("weights"), py::arg("wavelet"), py::arg("threshold"), py::arg("threads") = 0,
                  py::arg("verbose") = false, py::arg("exact_rows") = false,
                  py::arg("components") = std::vector<std::string>{})
      .def_static(
          "load",
          [](const std::string& path, int threads, bool verbose) {
            std::shared_ptr<SensHandle> h;
            {
              Computing run(threads, verbose);
              h = std::make_shared<SensHandle>(SensHandle::load(path));
            }
            return make_sensitivity(std::move(h), -1.0);
          },
          py::arg("path"), py::arg("threads") = 0, py::arg("verbose") = false)
      .def(
          "save",
          [](const Sensitivity& s, const std::string& path, bool verbose) {
            Computing run(1, verbose);
            s.h->save(path);
          },
          py::arg("path"), py::arg("verbose") = false)
      .def_property_readonly("shape", [](const Sensitivity& s) { return py::make_tuple(s.h->height(), s.h->width()); })
      .def_property_readonly("compression_ratio", [](const Sensitivity& s) { return s.ratio; })
      .def_property_readonly("achieved_error",
                             [](const Sensitivity& s) -> py::object {
                               if (s.achieved_error < 0) return py::none();
                               return py::float_(s.achieved_error);
                             })
      .def_property_readonly("compressed", [](const Sensitivity& s) { return s.h->op().compressed(); })
      .def_property_readonly("stored_values", [](const Sensitivity& s) { return s.h->stored_values(); })
      .def_property_readonly("mesh", [](const Sensitivity& s) { return s.h->head().mesh; })
      .def_property_readonly("components",
                             [](const Sensitivity& s) {
                               // The component of every row ("gz" for a matrix of gz alone).
                               const vx::MatrixFile& f = s.h->head();
                               std::vector<std::string> names(static_cast<std::size_t>(f.ndata), "gz");
                               for (std::size_t i = 0; i < f.component.size() && i < names.size(); ++i)
                                 names[i] = vx::component_name(f.component[i]);
                               return names;
                             })
      .def_property_readonly("air_cells",
                             [](const Sensitivity& s) {
                               const vx::MatrixFile& f = s.h->head();
                               return to_numpy(vx::ColumnCounts(f.above), {f.mesh.nx, f.mesh.ny});
                             })
      .def_property_readonly(
          "cell_weight", [](const Sensitivity& s) { return to_numpy(std::vector<double>(s.h->head().cell_weight)); })
      .def_property_readonly("diagonal",
                             [](const Sensitivity& s) { return to_numpy(std::vector<double>(s.h->diagonal())); })
      .def_property_readonly("average_sensitivity",
                             [](const Sensitivity& s) -> py::object {
                               if (s.avg.empty()) return py::none();
                               return to_numpy(std::vector<double>(s.avg));
                             })
      .def(
          "matvec",
          [](const Sensitivity& s, const DArray& x, int threads) {
            return product(x, s.h->width(), "x (one value per matrix column)", threads,
                           [&](const std::vector<double>& v, std::vector<double>& y) { s.h->mult(v, y); });
          },
          py::arg("x"), py::arg("threads") = 0)
      .def(
          "rmatvec",
          [](const Sensitivity& s, const DArray& x, int threads) {
            return product(x, s.h->height(), "v (one value per datum)", threads,
                           [&](const std::vector<double>& v, std::vector<double>& y) { s.h->mult_transpose(v, y); });
          },
          py::arg("v"), py::arg("threads") = 0)
      .def(
          "normal",
          [](const Sensitivity& s, const DArray& x, int threads) {
            return product(x, s.h->width(), "x (one value per matrix column)", threads,
                           [&](const std::vector<double>& v, std::vector<double>& y) { s.h->normal(v, y); });
          },
          py::arg("x"), py::arg("threads") = 0)
      .def("_invert", &invert_run);

  mod.attr("grav_factor") = vx::grav_factor;
}
