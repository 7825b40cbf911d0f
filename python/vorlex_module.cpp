// The compiled part of the Python package vorlex: meshes, the file readers,
// forward modelling, the sensitivity matrix and the inversion, all through
// the same library code as the programs.  The package's __init__.py adds the
// conveniences written in Python (shapes and orders of cell arrays, writers
// of the simple text formats, scipy and discretize helpers).
//
// Units: metres (x easting, y northing, z elevation positive up; mesh depths
// positive down from the top of the mesh), density contrast in g/cm3, gz in
// mGal, positive for a positive density below the point.
//
// Every call that computes releases the GIL, runs on `threads` OpenMP
// threads (default: the machine's processors; at most the programs' limit),
// reports through its own output sink (PySink: warnings, logging and
// sys.stdout on the Python side), and polls Ctrl-C between data, rows and
// conjugate-gradient passes when called from the main thread.  Inputs are
// file names or arrays; arrays become the readers' records here, never
// files.  A stop of the library becomes ValueError (input), OSError (files),
// MemoryError (allocation) or RuntimeError (internal check) with the text
// the programs print.
#include <omp.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "active_mod.h"
#include "calc_row_mod.h"
#include "model_objective_mod.h"
#include "cell_weight_mod.h"
#include "cg_mod.h"
#include "compress_row_mod.h"
#include "forward_pipeline_mod.h"
#include "frame_mod.h"
#include "interrupt_mod.h"
#include "recov_files_mod.h"
#include "recover_run_mod.h"
#include "inversion_mod.h"
#include "layout_mod.h"
#include "ensemble_mod.h"
#include "matrix_file_mod.h"
#include "mesh_design_mod.h"
#include "projection_mod.h"
#include "station_table_mod.h"
#include "terrain_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "prediction_pipeline_mod.h"
#include "sens_handle.h"
#include "sens_settings_mod.h"
#include "sensitivity_pipeline_mod.h"
#include "topography_mod.h"
#include "weighting_mod.h"
#include "weight_file_mod.h"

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

// The library's output during a call, sent to Python's channels by the
// package's function vorlex._emit(kind, text, done, total, verbose):
// console text and progress to sys.stdout when verbose, warnings to the
// warnings module (and the "vorlex" logger), log lines to the "vorlex"
// logger.  Python is called only from the thread that made the call (thread
// 0 of every parallel region it opens), with the GIL taken; what other
// threads report waits in a queue until the calling thread reports again or
// the call ends.  An exception raised by the Python side (a warning turned
// into an error) is kept and raised when the call returns.
class PySink final : public vx::OutputSink {
 public:
  explicit PySink(bool verbose)  // with the GIL held
      : verbose_(verbose), owner_(std::this_thread::get_id()), emit_(py::module_::import("vorlex").attr("_emit")) {}
  ~PySink() override {
    py::gil_scoped_acquire gil;
    emit_ = py::object();
  }

  void console(const std::string& text) override { post({Kind::console, text, 0, 0}); }
  void log(const std::string& text) override { post({Kind::log, text, 0, 0}); }
  void warning(const std::string& text) override { post({Kind::warning, text, 0, 0}); }
  void progress(long long done, long long total) override { post({Kind::progress, "", done, total}); }

  // Delivers the queued events (the calling thread only).
  void drain() {
    if (std::this_thread::get_id() != owner_) return;
    std::vector<Event> events;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events.swap(queue_);
    }
    if (events.empty()) return;
    py::gil_scoped_acquire gil;
    for (const Event& e : events) {
      if (error_) break;
      try {
        emit_(kind_name(e.kind), e.text, e.done, e.total, verbose_);
      } catch (py::error_already_set& err) {
        error_ = std::make_unique<py::error_already_set>(std::move(err));
      }
    }
  }
  // Raises what the Python side raised (GIL held).
  void raise_pending() {
    if (!error_) return;
    std::unique_ptr<py::error_already_set> e = std::move(error_);
    e->restore();
    throw py::error_already_set();
  }

 private:
  enum class Kind { console, log, warning, progress };
  struct Event {
    Kind kind;
    std::string text;
    long long done, total;
  };
  static const char* kind_name(Kind k) {
    switch (k) {
      case Kind::console:
        return "console";
      case Kind::log:
        return "log";
      case Kind::warning:
        return "warning";
      default:
        return "progress";
    }
  }
  void post(Event e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(e));
    }
    drain();
  }

  bool verbose_;
  std::thread::id owner_;
  py::object emit_;
  std::mutex mutex_;
  std::vector<Event> queue_;
  std::unique_ptr<py::error_already_set> error_;
};

// The thread count of a call: 0 or None one per processor; more than the
// programs accept is refused.
int thread_count(int threads) {
  if (threads < 0) throw py::value_error("threads must be positive (0 or None: one per processor)");
  if (threads > vx::max_thread_count())
    throw py::value_error("threads: " + std::to_string(threads) + " asked for; at most " +
                          std::to_string(vx::max_thread_count()) + " (4 per processor, at least 64) are accepted");
  return threads > 0 ? threads : omp_get_num_procs();
}

class ThreadCount {
 public:
  explicit ThreadCount(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

// Ctrl-C: the Python signal handlers run on the main thread, so only a call
// made from it installs the hook.
bool python_interrupt_hook() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    PyErr_Clear();
    return true;
  }
  return false;
}

bool on_main_thread() {  // with the GIL held
  const py::module_ threading = py::module_::import("threading");
  return threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident"));
}

// Runs fn(sink) with the GIL released, `threads` OpenMP threads, the call's
// output sink and (on the main thread) the Ctrl-C hook; then delivers what
// the sink still holds and raises what the Python side raised.  Called with
// the GIL held.  Calls on different Python threads run side by side; what
// they share is locked where it is used (a matrix's work buffers).
template <class Fn>
void computing(int threads, bool verbose, Fn&& fn) {
  const int n = thread_count(threads);
  PySink out(verbose);
  const bool main_thread = on_main_thread();
  try {
    py::gil_scoped_release release;
    vx::SinkScope scope(out);
    vx::elapsed_time_report("start", 0);  // the timer lines of the call count from its start
    ThreadCount count(n);
    std::optional<vx::InterruptScope> irq;
    if (main_thread) irq.emplace(python_interrupt_hook);
    fn(out);
  } catch (...) {
    out.drain();
    throw;
  }
  out.drain();
  out.raise_pending();
}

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
  for (const auto& [w, name] : {std::pair<const DArray*, const char*>{&dx, "dx"}, {&dy, "dy"}, {&dz, "dz"}})
    if (w->ndim() != 1)
      throw py::value_error(std::string(name) + ": expected a one-dimensional array of widths, got " +
                            std::to_string(w->ndim()) + " dimensions");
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

// ---- inputs given as arrays or files ---------------------------------------------
//
// Every input of a computing call is a file name (read by the programs'
// readers) or numbers held by the caller, turned here into the records the
// readers make, with the same checks; messages name the argument and the
// datum (0-based row) or cell (0-based cell-order index).

bool is_text(const py::object& o) { return py::isinstance<py::str>(o); }

// A cell-valued input: None -> `none_text`, a str -> a file name or
// "VALUE c", a 1-D array of one value per cell (the package resolves shapes
// and orders before).
struct ModelArg {
  std::string text;
  std::vector<double> values;
  bool given = false;
  std::string name;
  vx::ModelSource source() const { return given ? vx::ModelSource(values, name) : vx::ModelSource(text); }
};

ModelArg model_arg(const py::object& o, const std::string& name, const char* none_text = "null") {
  ModelArg a;
  a.name = name;
  if (o.is_none()) {
    a.text = none_text;
  } else if (is_text(o)) {
    a.text = o.cast<std::string>();
  } else {
    const DArray v = o.cast<DArray>();
    if (v.ndim() != 1) throw py::value_error(name + ": expected a one-dimensional array in cell order");
    a.values.assign(v.data(), v.data() + v.size());
    a.given = true;
  }
  return a;
}

// The density of a forward call, read as vxfield reads its model (a file,
// "VALUE c" or the caller's values, checked the same way): a density beyond
// any rock below the ground gives vxfield's WARNING (a VorlexWarning).
std::vector<double> forward_density(const ModelArg& m, const vx::Mesh& mesh, const vx::ColumnCounts& above) {
  std::vector<double> density;
  vx::read_model_full(m.source(), "model", mesh, density, vx::CellWeighting{nullptr, &above}, vx::ModelValues::density);
  return density;
}

// Flags of the active cells: None, a file name, or one of -1, 0, 1 per cell.
struct ActiveArg {
  std::string text = "null";
  std::vector<int> flags;
  bool given = false;
  vx::ActiveSource source() const { return given ? vx::ActiveSource(flags, "active") : vx::ActiveSource(text); }
};

ActiveArg active_arg(const py::object& o) {
  ActiveArg a;
  if (o.is_none()) return a;
  if (is_text(o)) {
    a.text = o.cast<std::string>();
    return a;
  }
  const auto v = o.cast<py::array_t<int, py::array::c_style | py::array::forcecast>>();
  if (v.ndim() != 1) throw py::value_error("active: expected a one-dimensional array in cell order");
  a.flags.assign(v.data(), v.data() + v.size());
  a.given = true;
  return a;
}

// Topography: None (no air cells), a topography file, or an (m, 3) array of
// x, y, ground elevation (the points of a file, in its order).
struct TopoArg {
  std::string text = "null";
  vx::TopoPoints points;
  bool given = false;
  vx::ColumnCounts counts(const vx::Mesh& mesh) const {
    return given ? vx::topography_counts(points, mesh) : vx::read_topography(text, mesh);
  }
  std::vector<double> ground(const vx::Mesh& mesh, const std::vector<double>& x, const std::vector<double>& y) const {
    if (!given && (text.compare(0, 4, "null") == 0 || text.compare(0, 4, "NULL") == 0))
      throw py::value_error("topography: a topography file or an (m, 3) array is needed");
    return given ? vx::ground_elevations(points, mesh, x, y) : vx::ground_elevations(text, mesh, x, y);
  }
};

TopoArg topo_arg(const py::object& o) {
  TopoArg t;
  if (o.is_none()) return t;
  if (is_text(o)) {
    t.text = o.cast<std::string>();
    return t;
  }
  const DArray a = o.cast<DArray>();
  if (a.ndim() != 2 || a.shape(1) != 3)
    throw py::value_error("topography: expected an (m, 3) array of x, y, ground elevation");
  const py::ssize_t n = a.shape(0);
  auto r = a.unchecked<2>();
  for (py::ssize_t p = 0; p < n; ++p)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(r(p, c)) || !vx::coordinate_in_range(r(p, c)))
        throw py::value_error("topography: row " + std::to_string(p) + " (" + (c == 0 ? "x" : c == 1 ? "y" : "elevation") +
                              ") is not a finite number within +-1e8 m");
  for (py::ssize_t p = 0; p < n; ++p) {
    t.points.x.push_back(r(p, 0));
    t.points.y.push_back(r(p, 1));
    t.points.z.push_back(r(p, 2));
  }
  t.given = true;
  return t;
}

// The component of every datum from a name per datum (the component lines
// of a data file, datum by datum); a set of gz alone keeps no list, as the
// reader leaves it.
void set_datum_components(vx::ObsSet& obs, const std::vector<std::string>& names, const char* what) {
  if (names.empty()) return;
  if (names.size() != static_cast<std::size_t>(obs.ndata))
    throw py::value_error(std::string(what) + ": one component name per datum (" + std::to_string(obs.ndata) +
                          " data, " + std::to_string(names.size()) + " names)");
  obs.component.resize(names.size());
  bool any = false;
  for (std::size_t n = 0; n < names.size(); ++n) {
    std::string lower;
    for (char ch : names[n]) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!vx::find_component(lower, obs.component[n]))
      throw py::value_error(std::string(what) + ": the component of datum " + std::to_string(n) + ", \"" + names[n] +
                            "\", is none of gx gy gz gxx gxy gxz gyy gyz gzz");
    any = any || obs.component[n] != vx::Component::gz;
  }
  if (!any) obs.component.clear();
}

// Observations with values: a file name, or (locations, values, sd) arrays
// with, as a fourth member, the component of every datum.
struct ObsArg {
  std::string file;
  vx::ObsSet obs;
  bool given = false;
};

ObsArg obs_arg(const py::object& o) {
  ObsArg a;
  if (is_text(o)) {
    a.file = o.cast<std::string>();
    return a;
  }
  py::tuple t;
  try {
    t = o.cast<py::tuple>();
  } catch (const py::cast_error&) {
    t = py::tuple();
  }
  if (t.size() != 3 && t.size() != 4)
    throw py::value_error("data: an observation file name or a tuple (locations, values, sd[, components])");
  a.obs = locations_from(t[0].cast<DArray>());
  if (t.size() == 4) set_datum_components(a.obs, t[3].cast<std::vector<std::string>>(), "data");
  const DArray gz = t[1].cast<DArray>(), sd = t[2].cast<DArray>();
  if (gz.ndim() != 1 || sd.ndim() != 1)
    throw py::value_error("data: gz and sd must be one-dimensional arrays (one value per datum)");
  const std::vector<double> g = to_vector(gz, a.obs.ndata, "data: gz (one value per datum)");
  a.obs.sd = to_vector(sd, a.obs.ndata, "data: sd (one value per datum)");
  a.obs.d.resize(g.size());
  for (std::size_t n = 0; n < g.size(); ++n) {
    if (!(a.obs.sd[n] > 0.0))
      throw py::value_error("data: the standard deviation of datum " + std::to_string(n) + " should be greater than 0");
    a.obs.d[n] = g[n] / a.obs.sd[n];
  }
  a.given = true;
  return a;
}

// The weights of the model objective: None, a 3-D weighting file, or a
// dict/tuple of the four blocks (smallness, easting, northing, vertical).
struct WeightArg {
  std::string text = "null";
  vx::ObjectiveWeights w;
  bool given = false;
};

WeightArg weight_arg(const py::object& o, const vx::Mesh& mesh) {
  WeightArg a;
  if (o.is_none()) return a;
  if (is_text(o)) {
    a.text = o.cast<std::string>();
    return a;
  }
  const std::size_t nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  const char* names[4] = {"smallness", "easting", "northing", "vertical"};
  const std::size_t sizes[4] = {nz * nx * ny, nz * (nx - 1) * ny, nz * nx * (ny - 1), (nz - 1) * nx * ny};
  std::vector<double>* blocks[4] = {&a.w.ws, &a.w.wE, &a.w.wN, &a.w.wZ};
  py::object items[4];
  if (py::isinstance<py::dict>(o)) {
    const py::dict d = o.cast<py::dict>();
    for (int b = 0; b < 4; ++b) {
      if (!d.contains(names[b]))
        throw py::value_error(std::string("weights: the key \"") + names[b] +
                              "\" is missing (smallness, easting, northing, vertical)");
      items[b] = d[names[b]];
    }
  } else {
    const py::sequence q = o.cast<py::sequence>();
    if (q.size() != 4) throw py::value_error("weights: four blocks (smallness, easting, northing, vertical)");
    for (int b = 0; b < 4; ++b) items[b] = q[b];
  }
  for (int b = 0; b < 4; ++b) {
    const DArray v = items[b].cast<DArray>();
    const std::string what = std::string("weights: ") + names[b] + " (" + std::to_string(sizes[b]) + " values)";
    if (v.ndim() != 1) throw py::value_error(what + ": expected a one-dimensional array");
    *blocks[b] = to_vector(v, sizes[b], what.c_str());
    for (std::size_t c = 0; c < blocks[b]->size(); ++c)
      if ((*blocks[b])[c] < 0.0)
        throw py::value_error(what + ": value " + std::to_string(c) + " is negative");
  }
  a.given = true;
  return a;
}

// ---- sensitivity ------------------------------------------------------------------

struct Sensitivity {
  std::shared_ptr<SensHandle> h;
  // The operator keeps work buffers between products: one product at a time
  // per matrix (calls on other matrices run side by side).
  std::shared_ptr<std::mutex> busy = std::make_shared<std::mutex>();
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
py::array_t<double> product(const Sensitivity& s, const DArray& x, std::size_t n, const char* what, int threads,
                            Product&& apply) {
  const std::vector<double> v = column_vector(x, n, what);
  std::vector<double> y;
  computing(threads, false, [&](PySink&) {
    std::lock_guard<std::mutex> lock(*s.busy);
    apply(v, y);
  });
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

// The settings of Sensitivity.compute as typed values: a fixed relative
// threshold when one is given, else the relative accuracy; exact rows from
// the environment unless the caller chose.
vx::SensSettings sens_settings(const std::string& wavelet, std::optional<double> threshold, double accuracy,
                               std::optional<bool> exact_rows) {
  vx::SensSettings s;
  // Only the first 5 characters of the name count, as on the input file's line.
  std::string name = wavelet.substr(0, 5);
  name.resize(5, ' ');
  s.wavelet = vx::wavelet_named(name);
  s.threshold = threshold ? vx::SensThreshold::relative_threshold(*threshold)
                          : vx::SensThreshold::relative_accuracy(accuracy);
  s.exact_rows = exact_rows ? *exact_rows : vx::exact_rows_from_environment();
  s.held_in_memory = true;  // written only when the caller saves it
  return s;
}

Sensitivity compute_sensitivity(const vx::Mesh& mesh, const DArray& loc, const py::object& topography,
                                const py::object& weights, const std::string& wavelet, std::optional<double> threshold,
                                double accuracy, int threads, bool verbose, std::optional<bool> exact_rows,
                                const std::vector<std::string>& components,
                                const std::vector<std::string>& datum_components) {
  vx::ObsSet obs;
  if (datum_components.empty()) {
    obs = joint_locations(locations_from(loc), components_of(components));
  } else {  // a component per datum: the rows of the data as they come
    if (!components.empty()) throw py::value_error("give components (every location) or a component per datum, not both");
    obs = locations_from(loc);
    set_datum_components(obs, datum_components, "component");
  }
  const TopoArg topo = topo_arg(topography);
  ModelArg weight = model_arg(weights, "weights");
  if (weights.is_none()) {  // no weighting: 1 in every cell
    weight.values.assign(mesh.ncells(), 1.0);
    weight.given = true;
  }
  const vx::SensSettings settings = sens_settings(wavelet, threshold, accuracy, exact_rows);
  Sensitivity s;
  computing(threads, verbose, [&](PySink& out) {
    if (settings.compressed()) vx::padded_cube(mesh);
    const vx::ColumnCounts above = topo.counts(mesh);
    const vx::ActiveCells act = vx::get_active_cells("null", mesh, above);
    const vx::DataClasses classes = vx::classify_data(obs, mesh, above);
    const std::vector<double> cell_weight = vx::read_cell_weight(weight.source(), mesh, act);
    const vx::SensProblem P{mesh, above, act, obs, classes.location_type, cell_weight};
    vx::SensResult r = vx::sensitivity_pipeline(P, settings, out);
    s = make_sensitivity(std::make_shared<SensHandle>(std::move(r.file)), r.achieved_error);
    s.avg = std::move(r.sens_avg);
  });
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
  double beta, phid;
  vx::TermArray norms;  // by Term
  double total, phi, eps;
  int niter, ntrunc;
};

class TableObserver : public vx::InversionObserver {
 public:
  TableObserver(double air, const py::object& callback, PySink& out) : air_(air), callback_(callback), out_(out) {}

  void setup(const vx::InversionProblem& P, const std::vector<double>& cell_weight) override {
    L_ = &P.L;
    obs_ = &P.obs;
    cell_weight_ = &cell_weight;
  }

  // The result in the user's units: the full-mesh density and gz in mGal.
  void finish(const std::vector<double>& m, const std::vector<double>& pred) override {
    density = density_of(*L_, m, *cell_weight_, air_);
    predicted = data_of(pred);
  }

  void start(double phid, const vx::Norms& norms) override {
    phid0 = phid;
    norms0 = norms;
  }

  void iteration(const vx::IterationRecord& r) override {
    const bool sparse = r.stage == vx::InversionStage::sparse;
    const double eps = sparse ? r.eps : std::nan("");
    vx::TermArray norms{};
    for (int t = 0; t < vx::term_count; ++t) norms[static_cast<std::size_t>(t)] = vx::term_norm(r.norms, t);
    table.push_back({r.it, sparse, r.beta, r.phid, norms, r.norms[vx::norm_total], r.phi, eps, r.niter, r.ntrunc});
    if (!callback_.is_none()) {
      std::vector<double> dens = density_of(*L_, *r.m, *cell_weight_, air_);
      std::vector<double> dpred = data_of(*r.pred);
      out_.drain();  // the output so far comes before what the callback prints
      py::gil_scoped_acquire gil;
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

  // The resolution on the full mesh: active cells their value, the other
  // cells below the ground 0, `air` above it.
  void resolution(const vx::ModelResolutionRecord& r) override {
    std::vector<double> ones(cell_weight_->size(), 1.0);
    vx::ActiveCells act = L_->act;
    std::fill(act.inactive_values.begin(), act.inactive_values.end(), 0.0);
    std::fill(act.m_inf.begin(), act.m_inf.end(), 0.0);
    const vx::CellLayout L{L_->mesh, act, L_->above};
    resolution_values = density_of(L, *r.diag, ones, air_);
    resolution_info = r;
    resolution_info.diag = nullptr;
  }

  // A prior ensemble: its arrays in the user's units (full mesh, air cells
  // `air`) and its records, turned into Python objects once the call is back
  // on the thread that holds the GIL.
  void ensemble(const vx::EnsembleResult& e) override {
    ens.present = true;
    ens.result = e;
    auto full = [&](const std::vector<double>& v, bool fixed, double other) {
      return vx::ensemble_full_values(*L_, *cell_weight_, v, fixed, other, air_);
    };
    ens.mean = full(e.mean, true, 0.0);
    ens.spread = full(e.spread, false, 0.0);
    ens.sign = full(e.sign_agreement, false, 1.0);
    ens.body = full(e.body_agreement, false, 0.0);
    for (vx::MemberResult& m : ens.result.members) {
      if (m.finished) m.density = full(m.density, true, 0.0);
    }
    ens.table = vx::ensemble_table_text(e);
  }

  void stage_end(vx::InversionStage, const std::string& message) override {
    // The first line, without the indent of the console.
    end_message = trimmed(message.substr(0, message.find('\n')));
  }

  // gz (mGal) of data divided by their standard deviations.
  std::vector<double> data_of(const std::vector<double>& p) const {
    std::vector<double> d(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) d[i] = p[i] * obs_->sd[i];
    return d;
  }

  std::vector<TableRow> table;
  double phid0 = 0.0;
  vx::Norms norms0{};
  std::string end_message;
  std::vector<double> density, predicted;
  std::vector<double> resolution_values;
  vx::ModelResolutionRecord resolution_info;
  struct EnsembleKeep {
    bool present = false;
    vx::EnsembleResult result;  // the members' densities on the full mesh
    std::vector<double> mean, spread, sign, body;
    std::string table;
  } ens;

 private:
  const vx::CellLayout* L_ = nullptr;
  const vx::ObsSet* obs_ = nullptr;
  const std::vector<double>* cell_weight_ = nullptr;
  double air_;
  const py::object& callback_;
  PySink& out_;
};

// The name of a term in the table's columns and the module's term list: its
// letter in lower case ("s", "e", "n", "z").
std::string term_name(int term) {
  std::string name = vx::term_letter(term);
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

// A short sequence of finite numbers (alphas, length scales), named in its
// message; `given` receives the values as Python writes them, for a message
// of the alpha checks.
std::vector<double> finite_numbers(const py::object& values, const char* name, std::size_t count, const char* what,
                                   std::string& given) {
  std::vector<double> v;
  std::vector<std::string> reprs;
  try {
    for (const py::handle item : py::iter(values)) {
      v.push_back(py::float_(py::reinterpret_borrow<py::object>(item)).cast<double>());
      reprs.push_back(py::repr(py::float_(v.back())).cast<std::string>());
    }
  } catch (const py::error_already_set&) {
    throw py::value_error(std::string(name) + ": " + what + ", each a finite number; got " +
                          py::repr(values).cast<std::string>());
  }
  if (v.size() != count) throw py::value_error(std::string(name) + ": " + what);
  std::string joined;
  for (std::size_t q = 0; q < reprs.size(); ++q) joined += (q ? ", " : "") + reprs[q];
  for (double x : v)
    if (!std::isfinite(x)) throw py::value_error(std::string(name) + ": " + what + ", each a finite number; got " + joined);
  given.clear();
  for (std::size_t q = 0; q < reprs.size(); ++q) given += (q ? " " : "") + reprs[q];
  return v;
}

// A number argument as float() reads it.
double number_arg(const py::object& value, const char* name) {
  try {
    return py::float_(value).cast<double>();
  } catch (const py::error_already_set&) {
    throw py::value_error(std::string(name) + ": a number; got " + py::repr(value).cast<std::string>());
  }
}

// The keyword arguments of invert that say what to compute, each checked once,
// into the settings record the control file also fills (same checks, same
// sentences where the control file has them).
// The ensemble of a call as the package hands it on (vorlex.Ensemble).
py::dict ensemble_dict(TableObserver::EnsembleKeep&& k) {
  const vx::EnsembleResult& e = k.result;
  py::dict d, members, info;
  d["mean"] = to_numpy(std::move(k.mean));
  d["spread"] = to_numpy(std::move(k.spread));
  d["sign_agreement"] = to_numpy(std::move(k.sign));
  d["body_agreement"] = to_numpy(std::move(k.body));
  for (vx::MemberResult& m : k.result.members) {
    if (m.finished) members[py::str(m.member.name())] = to_numpy(std::move(m.density));
    py::dict i;
    i["end"] = vx::member_end_text(m);
    i["converged"] = m.converged;
    i["steps"] = m.steps;
    i["cg_iterations"] = m.cg;
    i["misfit"] = m.phid;
    i["beta"] = m.beta;
    i["counted"] = m.counted;      // in the statistics and the decision
    i["own_stage"] = m.own_stage;  // the run's own sparse stage (its prior is the run's)
    info[py::str(m.member.name())] = i;
  }
  d["members"] = members;
  d["member_info"] = info;
  py::list bodies;
  for (const vx::EnsembleBody& b : e.bodies) {
    py::dict x;
    x["sign"] = b.sign;
    x["cells"] = b.cells;
    x["centre"] = py::make_tuple(b.x, b.y, b.depth);
    x["agreement"] = b.agreement;
    py::dict per;
    for (std::size_t q = 0; q < b.members.size() && q < e.members.size(); ++q) {
      const vx::MemberBody& mb = b.members[q];
      per[py::str(e.members[q].member.name())] =
          mb.found ? py::object(py::make_tuple(mb.peak, mb.depth, mb.volume)) : py::object(py::none());
    }
    x["members"] = per;
    x["peak_range"] = py::make_tuple(b.peak_min, b.peak_max);
    x["depth_range"] = py::make_tuple(b.depth_min, b.depth_max);
    x["volume_range"] = py::make_tuple(b.volume_min, b.volume_max);
    x["decided"] = b.decided;
    x["depth_decided"] = b.depth_decided;
    x["peak_decided"] = b.peak_decided;
    x["volume_decided"] = b.volume_decided;
    bodies.append(x);
  }
  d["bodies"] = bodies;
  d["table"] = k.table;
  return d;
}

vx::InversionSettingsValues inversion_settings(const py::object& mode, const py::object& chifact,
                                               const py::object& beta, const py::object& alphas,
                                               const py::object& length_scales, const py::object& smooth_mod_dif,
                                               const py::object& max_iterations, const py::object& sparse,
                                               const py::object& sparse_controls, const py::object& method,
                                               const py::object& ensemble, const py::object& resolution) {
  using namespace vx;
  InversionSettingsValues s;
  // resolution: the RESOLUTION line (a bool, as the line is there or not).
  if (!py::isinstance<py::bool_>(resolution)) throw py::value_error("resolution must be True or False");
  s.resolution = resolution.cast<bool>();
  // method: how mode 1 finds beta (the METHOD line).
  if (!py::isinstance<py::str>(method) || !method_named(method.cast<std::string>(), s.hybrid))
    throw py::value_error("method must be \"schedule\" or \"hybrid\"");
  // sparse: the norms of the SPARSE line; None adds no stage.
  if (!sparse.is_none()) {
    std::vector<double> p;
    bool ok = true;
    try {
      for (const py::handle item : py::iter(sparse)) p.push_back(py::float_(py::reinterpret_borrow<py::object>(item)).cast<double>());
    } catch (const py::error_already_set&) {
      ok = false;
    }
    if (!ok || !sparse_norms_valid(p.data(), p.size()))
      throw py::value_error("sparse: four norms (S, E, N, Z), each from 0 to 2");
    s.sparse = true;
    for (int q = 0; q < user_term_count; ++q) s.p[q] = p[static_cast<std::size_t>(q)];
  }
  // max_iterations: the limit of the smooth stage (vxrecov's third argument).
  if (!max_iterations.is_none()) {
    const py::object integral = py::module_::import("numbers").attr("Integral");
    long long n = 0;
    if (!py::isinstance<py::bool_>(max_iterations) && py::isinstance(max_iterations, integral)) {
      try {
        n = py::int_(max_iterations).cast<long long>();
      } catch (const py::error_already_set&) {
        n = 0;
      } catch (const py::cast_error&) {
        n = 0;
      }
    }
    if (!iteration_limit_valid(n))
      throw py::value_error("max_iterations must be a positive integer (at most " + std::to_string(max_iterations_limit) +
                            ")");
    s.max_iterations = static_cast<int>(n);
  }
  // alphas or length scales (line 10).
  if (!alphas.is_none() && !length_scales.is_none()) throw py::value_error("give alphas or length_scales, not both");
  std::string given;
  std::vector<double> a;
  if (!alphas.is_none()) a = finite_numbers(alphas, "alphas", 4, "four values (S, E, N, Z)", given);
  else if (!length_scales.is_none())
    a = finite_numbers(length_scales, "length_scales", 3, "three values (easting, northing, vertical)", given);
  s.alphas = a.empty() ? default_alphas() : alphas_from_values(a.data(), static_cast<int>(a.size()));
  if (!s.alphas.ok) throw py::value_error(s.alphas.error + "\n" + given);
  s.smooth_mod_dif = py::bool_(smooth_mod_dif);
  // mode, chifact, beta (lines 1 and 2): mode 2 when only beta is given.
  long long m = beta.is_none() ? 1 : 2;
  if (!mode.is_none()) {
    try {
      m = py::int_(mode).cast<long long>();
    } catch (const py::error_already_set&) {
      m = 0;
    }
  }
  if (!mode_valid(m)) throw py::value_error("mode must be 1 (target misfit) or 2 (fixed beta)");
  s.mode = static_cast<int>(m);
  if (s.mode == 2 && beta.is_none()) throw py::value_error("mode 2 needs beta");
  if (s.mode == 2 && !chifact.is_none())
    throw py::value_error("chifact sets the target misfit of mode 1; with a fixed beta (mode 2) it has no effect: "
                          "give mode=1 to start from beta and lower it to the target, or leave chifact out");
  // Leaving beta out asks for the automatic first beta; a beta given is the
  // one to use.
  const double b = beta.is_none() ? 0.0 : number_arg(beta, "beta");
  if (!beta.is_none() && !(b > 0.0 && std::isfinite(b))) throw py::value_error("beta must be a finite number > 0");
  s.trade_off() = s.mode == 2 ? b : chifact.is_none() ? 1.0 : number_arg(chifact, "chifact");
  if (!std::isfinite(s.trade_off())) throw py::value_error("chifact must be a finite number > 0");
  const std::string trade_off = trade_off_problem(s.mode, s.trade_off());
  if (!trade_off.empty()) throw py::value_error(trade_off);
  s.first_beta = s.mode == 1 ? b : 0.0;
  // The options of the SPARSE line, by their names there.
  if (!sparse_controls.is_none()) {
    if (!s.sparse) throw py::value_error("sparse_controls: a sparse stage (sparse=...) is needed");
    if (!py::isinstance<py::dict>(sparse_controls))
      throw py::value_error("sparse_controls: a dict of steps, eps_floor, cooling, cg_budget, irls, cell_weights, beta_rule, scaling, scales and hybrid_steps");
    for (const auto& kv : sparse_controls.cast<py::dict>()) {
      const std::string name = py::str(kv.first);
      SparseControl which{};
      if (!py::isinstance<py::str>(kv.first) || !sparse_control_named(name, which))
        throw py::value_error("sparse_controls: \"" + name + "\" is not a SPARSE option (steps, eps_floor, cooling, cg_budget, irls, cell_weights, beta_rule, scaling, scales or hybrid_steps)");
      if (sparse_control_is_word(which)) {
        const std::string problem = set_sparse_word(
            s.sparse_controls, which, py::isinstance<py::str>(kv.second) ? kv.second.cast<std::string>() : "");
        if (!problem.empty()) throw py::value_error("sparse_controls: " + problem);
        continue;
      }
      double v = std::nan("");
      if (!py::isinstance<py::bool_>(kv.second)) {
        try {
          v = kv.second.cast<double>();
        } catch (const py::cast_error&) {
        }
      }
      const std::string problem = set_sparse_control(s.sparse_controls, which, v);
      if (!problem.empty()) throw py::value_error("sparse_controls: " + problem);
    }
  }
  // A prior ensemble (the ENSEMBLE line): the members as the line names
  // them, a list of option words; an empty list: the default members.
  if (!ensemble.is_none()) {
    const bool lp = s.sparse && (s.p[0] < 2.0 || s.p[1] < 2.0 || s.p[2] < 2.0 || s.p[3] < 2.0);
    if (!lp) throw py::value_error("ensemble: a sparse stage with a norm below 2 (sparse=...) is needed");
    std::vector<EnsembleMember> members;
    if (!py::isinstance<py::list>(ensemble)) throw py::value_error("ensemble: a list of members as option words");
    for (const py::handle w : ensemble.cast<py::list>()) {
      if (!py::isinstance<py::str>(w)) throw py::value_error("ensemble: members as option words, e.g. \"depth=3\"");
      EnsembleMember m;
      const std::string why = ensemble_member_from_option(w.cast<std::string>(), m);
      if (!why.empty()) throw py::value_error("ensemble: " + why);
      members.push_back(m);
    }
    if (members.empty()) members = default_ensemble_members();
    const std::string why = ensemble_members_valid(members);
    if (!why.empty()) throw py::value_error("ensemble: " + why);
    s.ensemble = true;
    s.ensemble_members = members;
  }
  return s;
}

py::dict invert_run(const Sensitivity& sens, const py::object& data, const vx::InversionSettingsValues& settings,
                    const py::object& initial, const py::object& reference, const py::object& active,
                    const py::object& lower, const py::object& upper, const py::object& weights, double air,
                    const py::object& callback, int threads, bool verbose, const py::object& start) {
  using namespace vx;
  std::shared_ptr<SmoothEnd> from;
  if (!start.is_none()) {
    from = start.cast<std::shared_ptr<SmoothEnd>>();
    if (!settings.sparse) throw py::value_error("start: give the norms of the sparse stage (sparse=...)");
  }
  InversionInputs in;
  in.settings = settings;
  const vx::Mesh& mesh = sens.h->head().mesh;
  const ObsArg obs_in = obs_arg(data);
  const ModelArg m_initial = model_arg(initial, "initial"), m_reference = model_arg(reference, "reference");
  const ModelArg m_lower = model_arg(lower, "lower"), m_upper = model_arg(upper, "upper");
  const ActiveArg act_in = active_arg(active);
  WeightArg w_in = weight_arg(weights, mesh);
  in.obs_file = obs_in.file;
  if (obs_in.given) in.obs = &obs_in.obs;
  in.initial = m_initial.source();
  in.reference = m_reference.source();
  in.lower = m_lower.source();
  in.upper = m_upper.source();
  in.active = act_in.source();
  in.weight_file = w_in.text;
  if (w_in.given) in.weights = &w_in.w;
  in.start = from.get();
  std::vector<TableRow> table;
  std::vector<double> density, predicted;
  std::shared_ptr<SmoothEnd> smooth_end;
  std::vector<double> resolution;
  ModelResolutionRecord resolution_info;
  double phid0 = 0.0, target = 0.0;
  Norms norms0{};
  std::string finish;
  TableObserver::EnsembleKeep kept;
  computing(threads, verbose, [&](PySink& out) {
    MatrixFile copy;
    {
      std::lock_guard<std::mutex> lock(*sens.busy);
      copy = sens.h->copy();
    }
    in.matrix = &copy;
    // vxrecov's pipeline, with the iteration results kept instead of written.
    TableObserver keep(air, callback, out);
    auto end = from ? nullptr : std::make_shared<SmoothEnd>();
    target = recover_run(in, &keep, end.get()).target;
    smooth_end = std::move(end);
    density = std::move(keep.density);
    predicted = std::move(keep.predicted);
    resolution = std::move(keep.resolution_values);
    resolution_info = keep.resolution_info;
    table = std::move(keep.table);
    phid0 = keep.phid0;
    norms0 = keep.norms0;
    finish = keep.end_message;
    kept = std::move(keep.ens);
  });
  const std::size_t n = table.size();
  std::vector<int> it(n), niter(n), ntrunc(n);
  std::vector<double> beta_c(n), phid_c(n), tot_c(n), phi_c(n), eps_c(n);
  std::vector<std::vector<double>> norm_c(term_count, std::vector<double>(n));
  py::list stage;
  for (std::size_t r = 0; r < n; ++r) {
    it[r] = table[r].it;
    stage.append(table[r].sparse ? "sparse" : "smooth");
    beta_c[r] = table[r].beta;
    phid_c[r] = table[r].phid;
    for (int t = 0; t < term_count; ++t) norm_c[static_cast<std::size_t>(t)][r] = table[r].norms[static_cast<std::size_t>(t)];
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
  for (int q = 0; q < term_count; ++q)
    t[py::str("norm_" + term_name(q))] = to_numpy(std::move(norm_c[static_cast<std::size_t>(q)]));
  t["model_norm"] = to_numpy(std::move(tot_c));
  t["objective"] = to_numpy(std::move(phi_c));
  t["cg_iterations"] = to_numpy(std::move(niter));
  t["truncated"] = to_numpy(std::move(ntrunc));
  t["eps"] = to_numpy(std::move(eps_c));
  py::list initial_norms, sparse_norms;
  for (int q = 0; q < term_count; ++q) initial_norms.append(term_norm(norms0, q));
  initial_norms.append(norms0[norm_total]);
  for (int q = 0; q < user_term_count; ++q) sparse_norms.append(settings.p[q]);
  py::dict result;
  result["table"] = t;
  result["model"] = to_numpy(std::move(density));
  result["predicted"] = to_numpy(std::move(predicted));
  result["initial_misfit"] = phid0;
  result["initial_norms"] = py::tuple(initial_norms);
  result["target"] = settings.mode == 1 ? target : std::nan("");
  result["message"] = finish;
  result["method"] = settings.hybrid ? "hybrid" : "schedule";
  result["ensemble"] = kept.present ? py::object(ensemble_dict(std::move(kept))) : py::object(py::none());
  result["smooth_end"] = smooth_end ? py::cast(smooth_end) : py::object(py::none());
  if (!resolution.empty()) {
    py::dict rd;
    rd["beta"] = resolution_info.beta;
    rd["method"] = resolution_info.local ? "local" : "krylov";
    rd["tiles"] = resolution_info.tiles;
    rd["basis"] = resolution_info.basis;
    rd["passes"] = resolution_info.passes;
    rd["accuracy"] = resolution_info.change;
    rd["trace"] = resolution_info.trace;
    rd["converged"] = resolution_info.converged;
    rd["held"] = resolution_info.held;
    result["resolution"] = to_numpy(std::move(resolution));
    result["resolution_info"] = rd;
  } else {
    result["resolution"] = py::none();
    result["resolution_info"] = py::none();
  }
  result["sparse_norms"] = settings.sparse ? py::object(py::tuple(sparse_norms)) : py::object(py::none());
  return result;
}

// ---- field formats and the mesh designed from the data --------------------------

// The ground points of a topography argument as given (no mesh yet): a file's
// points as read, or the array's.
vx::TopoPoints raw_topography(const TopoArg& t) {
  if (t.given) return t.points;
  if (t.text.compare(0, 4, "null") == 0 || t.text.compare(0, 4, "NULL") == 0) return {};
  return vx::read_topography_file(t.text);
}

py::tuple design_mesh_run(const DArray& loc, const py::object& topography, double cell, double margin, double growth,
                          double pad, double top, double layer_growth, double depth, std::optional<double> ztop,
                          bool power_of_two, double accuracy, int cores, const std::string& crs) {
  const vx::ObsSet obs = locations_from(loc);
  const TopoArg topo = topo_arg(topography);
  vx::MeshDesignOptions opt;
  opt.cell = cell;
  opt.margin = margin;
  opt.growth = growth;
  opt.pad = pad;
  opt.top = top;
  opt.layer_growth = layer_growth;
  opt.depth = depth;
  opt.have_ztop = ztop.has_value();
  opt.ztop = ztop.value_or(0.0);
  opt.power_of_two = power_of_two;
  opt.accuracy = accuracy;
  opt.cores = cores;
  vx::MeshDesign d;
  std::string summary;
  computing(1, false, [&](PySink&) {
    const vx::TopoPoints ground =
        !topo.given && vx::is_terrain_file(topo.text)
            ? vx::terrain_over_survey(vx::Terrain(topo.text, crs.empty() ? crs : vx::crs_text(crs)), obs.x, obs.y,
                                      obs.z, opt)
            : raw_topography(topo);
    d = vx::design_mesh(obs.x, obs.y, obs.z, ground.x.empty() ? nullptr : &ground, opt);
    const vx::ColumnCounts above =
        ground.x.empty() ? vx::ColumnCounts(d.mesh.ncolumns(), 0) : vx::topography_counts(ground, d.mesh);
    d.estimate = vx::estimate_run(d.mesh, above, obs, opt.accuracy, opt.cores);
    summary = vx::design_summary(d);
  });
  py::dict info;
  info["summary"] = summary.substr(1, summary.size() - 2);
  info["notes"] = d.notes;
  info["cell"] = d.cell;
  info["core"] = py::make_tuple(d.core_x, d.core_y);
  info["padding"] = py::make_tuple(d.pad_x, d.pad_y);
  info["padding_reach"] = py::make_tuple(d.pad_reach_x, d.pad_reach_y);
  info["station_spacing"] = py::make_tuple(d.survey.nn_median, d.survey.mean_spacing);
  info["cells_below"] = d.estimate.cells_below;
  info["compression_ratio"] = d.estimate.ratio;
  info["matrix_bytes"] = d.estimate.file_bytes;
  info["vxmatrx_seconds"] = d.estimate.matrx_seconds;
  info["vxrecov_seconds"] = d.estimate.recov_seconds;
  info["vxmatrx_memory"] = d.estimate.matrx_bytes;
  info["vxrecov_memory"] = d.estimate.recov_bytes;
  info["estimate"] = vx::estimate_text(d, obs.ndata, opt);
  return py::make_tuple(d.mesh, info);
}

py::tuple import_stations_run(const std::string& table, const std::optional<std::string>& out,
                              const vx::StationTableOptions& opt) {
  vx::StationTable t;
  computing(1, false, [&](PySink&) {
    t = vx::read_station_table(table, opt);
    if (out) vx::write_station_file(*out, t, opt.component);
  });
  py::object values = py::none(), sd = py::none();
  if (t.has_values) {
    values = to_numpy(std::vector<double>(t.value));
    sd = to_numpy(std::vector<double>(t.obs.sd));
  }
  std::vector<std::string> names(static_cast<std::size_t>(t.obs.ndata), vx::component_name(opt.component));
  return py::make_tuple(locations_to(t.obs), values, sd, names, t.comments);
}

py::tuple import_terrain_run(const std::string& terrain, const vx::Mesh& mesh, const std::string& crs,
                             const std::optional<std::string>& out) {
  vx::TopoPoints pts;
  std::string text;
  computing(1, false, [&](PySink&) {
    const std::string c = crs.empty() ? std::string() : vx::crs_text(crs);
    const vx::Terrain t(terrain, c);
    std::string note;
    pts = vx::terrain_for_mesh(t, mesh, note);
    text = "ground of " + t.description() + " at " + note;
    std::vector<std::string> comments = {text};
    if (!c.empty()) comments.push_back("coordinates in " + c);
    if (out) vx::write_topography_file(*out, pts, comments);
  });
  std::vector<double> v(3 * pts.x.size());
  for (std::size_t p = 0; p < pts.x.size(); ++p) {
    v[3 * p] = pts.x[p];
    v[3 * p + 1] = pts.y[p];
    v[3 * p + 2] = pts.z[p];
  }
  py::array_t<double> a = to_numpy(std::move(v));
  return py::make_tuple(a.reshape({static_cast<py::ssize_t>(pts.x.size()), static_cast<py::ssize_t>(3)}), text);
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
          "read",
          [](const std::string& path) {
            vx::Mesh m;
            computing(1, false, [&](PySink&) { m = vx::read_mesh(path); });
            return m;
          },
          py::arg("path"))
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
      .def(
          "cell_index",
          [](const vx::Mesh& m, long long i, long long j, long long k) {
            if (i < 0 || i >= m.nx || j < 0 || j >= m.ny || k < 0 || k >= m.nz)
              throw py::index_error("cell (" + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) +
                                    ") lies outside the mesh: 0 <= i < " + std::to_string(m.nx) + ", 0 <= j < " +
                                    std::to_string(m.ny) + ", 0 <= k < " + std::to_string(m.nz));
            return m.cell(static_cast<int>(i), static_cast<int>(j), static_cast<int>(k));
          },
          py::arg("i"), py::arg("j"), py::arg("k"));

  mod.def(
      "read_locations",
      [](const std::string& path) {
        vx::ObsSet obs;
        computing(1, false, [&](PySink&) { obs = vx::read_data_file(path, false); });
        return locations_to(obs);
      },
      py::arg("path"));
  mod.def(
      "read_observations",
      [](const std::string& path) {
        vx::ObsSet obs;
        computing(1, false, [&](PySink&) {
          // The count of the file itself: there is no matrix to compare it with.
          const int n = vx::read_data_file(path, false).ndata;
          obs = vx::read_data_file(path, true, n);
        });
        std::vector<double> gz(obs.d.size());
        for (std::size_t i = 0; i < gz.size(); ++i) gz[i] = obs.d[i] * obs.sd[i];
        return py::make_tuple(locations_to(obs), to_numpy(std::move(gz)), to_numpy(std::move(obs.sd)));
      },
      py::arg("path"));
  // An observation file with the component of every datum (names), for
  // files of component blocks.
  mod.def(
      "read_observation_components",
      [](const std::string& path, bool with_values) {
        vx::ObsSet obs;
        computing(1, false, [&](PySink&) {
          const int n = vx::read_data_file(path, false).ndata;
          obs = with_values ? vx::read_data_file(path, true, n) : vx::read_data_file(path, false);
        });
        std::vector<double> values(obs.d.size());
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = obs.d[i] * obs.sd[i];
        std::vector<std::string> names(static_cast<std::size_t>(obs.ndata));
        for (int n = 0; n < obs.ndata; ++n) names[n] = vx::component_name(vx::datum_component(obs, n));
        return py::make_tuple(locations_to(obs), to_numpy(std::move(values)), to_numpy(std::move(obs.sd)), names);
      },
      py::arg("path"), py::arg("with_values") = true);
  mod.def(
      "read_predicted",
      [](const std::string& path) {
        std::vector<double> v;
        vx::ObsSet obs;
        computing(1, false, [&](PySink&) { obs = vx::read_predicted_file(path, v); });
        return py::make_tuple(locations_to(obs), to_numpy(std::move(v)));
      },
      py::arg("path"));
  mod.def(
      "write_predicted",
      [](const std::string& path, const DArray& loc, const DArray& values) {
        const vx::ObsSet obs = locations_from(loc);
        const std::vector<double> v = to_vector(values, obs.ndata, "values");
        computing(1, false, [&](PySink&) { vx::write_data_file(path, obs, v); });
      },
      py::arg("path"), py::arg("locations"), py::arg("values"));
  mod.def(
      "read_model",
      [](const std::string& spec, const vx::Mesh& mesh) {
        std::vector<double> full;
        computing(1, false, [&](PySink&) { vx::read_model_full(spec, "model", mesh, full); });
        return to_numpy(std::move(full));
      },
      py::arg("source"), py::arg("mesh"));
  mod.def(
      "air_cells",
      [](const vx::Mesh& mesh, const py::object& topography) {
        const TopoArg topo = topo_arg(topography);
        vx::ColumnCounts c;
        computing(1, false, [&](PySink&) { c = topo.counts(mesh); });
        return to_numpy(std::move(c), {mesh.nx, mesh.ny});
      },
      py::arg("mesh"), py::arg("topography"));
  mod.def(
      "ground_elevation",
      [](const vx::Mesh& mesh, const py::object& topography, const DArray& x, const DArray& y) {
        const TopoArg topo = topo_arg(topography);
        const std::vector<double> xv = to_vector(x, -1, "x");
        const std::vector<double> yv = to_vector(y, xv.size(), "y");
        std::vector<double> g;
        computing(1, false, [&](PySink&) { g = topo.ground(mesh, xv, yv); });
        return to_numpy(std::move(g));
      },
      py::arg("mesh"), py::arg("topography"), py::arg("x"), py::arg("y"));
  mod.def(
      "active_index",
      [](const vx::Mesh& mesh, const py::object& active, const py::object& topography) {
        const TopoArg topo = topo_arg(topography);
        const ActiveArg act_in = active_arg(active);
        vx::ActiveCells act;
        computing(1, false, [&](PySink&) { act = vx::get_active_cells(act_in.source(), mesh, topo.counts(mesh)); });
        return to_numpy(std::move(act.index));
      },
      py::arg("mesh"), py::arg("active"), py::arg("topography"));
  mod.def(
      "read_weights",
      [](const std::string& path, const vx::Mesh& mesh) {
        vx::ObjectiveWeights w;
        computing(1, false, [&](PySink&) { vx::read_weight_file(path, mesh, w); });
        return py::make_tuple(to_numpy(std::move(w.ws)), to_numpy(std::move(w.wE)), to_numpy(std::move(w.wN)),
                              to_numpy(std::move(w.wZ)));
      },
      py::arg("path"), py::arg("mesh"));

  mod.def(
      "forward_components",
      [](const vx::Mesh& mesh, const DArray& loc, const py::object& model, const py::object& topography,
         const std::vector<std::string>& names, int threads, bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        const TopoArg topo = topo_arg(topography);
        const ModelArg density = model_arg(model, "model");
        if (names.empty()) throw py::value_error("components: at least one component name (None: gz alone)");
        const std::vector<vx::Component> comps = components_of(names);
        std::vector<std::vector<double>> out;
        computing(threads, verbose, [&](PySink& sink) {
          const vx::ColumnCounts above = topo.counts(mesh);
          vx::classify_data(obs, mesh, above);
          out = vx::forward_pipeline(mesh, above, forward_density(density, mesh, above), obs, comps, sink);
        });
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
      [](const vx::Mesh& mesh, const DArray& loc, const py::object& model, const py::object& topography, int threads,
         bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        const TopoArg topo = topo_arg(topography);
        const ModelArg density = model_arg(model, "model");
        std::vector<std::vector<double>> gz;
        computing(threads, verbose, [&](PySink& sink) {
          const vx::ColumnCounts above = topo.counts(mesh);
          vx::classify_data(obs, mesh, above);
          gz = vx::forward_pipeline(mesh, above, forward_density(density, mesh, above), obs, {}, sink);  // gz alone
        });
        return to_numpy(std::move(gz[0]));
      },
      py::arg("mesh"), py::arg("locations"), py::arg("model"), py::arg("topography") = py::none(),
      py::arg("threads") = 0, py::arg("verbose") = false);

  // ---- cell weighting (vxweight) ----
  // Full cell-order arrays; parameters <= 0 take vxweight's defaults.
  mod.def(
      "depth_weighting",
      [](const vx::Mesh& mesh, const DArray& loc, const py::object& topography, double beta, double z0) {
        const vx::ObsSet obs = locations_from(loc);
        const TopoArg topo = topo_arg(topography);
        std::vector<double> w;
        computing(1, false, [&](PySink&) {
          const vx::ColumnCounts above = topo.counts(mesh);
          const std::vector<int> type = vx::data_location_types(obs, mesh, above);
          vx::warn_depth_weighting_boreholes(type);
          if (!(z0 > 0.0)) z0 = vx::default_depth_z0(mesh, above, obs, type);
          w = vx::depth_weighting(mesh, above, z0, beta);
        });
        return to_numpy(std::move(w));
      },
      py::arg("mesh"), py::arg("locations"), py::arg("topography"), py::arg("beta"), py::arg("z0"));
  mod.def(
      "distance_weighting",
      [](const vx::Mesh& mesh, const DArray& loc, const py::object& topography, double alpha, double r0, int threads,
         bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        const TopoArg topo = topo_arg(topography);
        std::vector<double> w;
        computing(threads, verbose, [&](PySink&) {
          const vx::ColumnCounts above = topo.counts(mesh);
          if (!(r0 > 0.0)) r0 = vx::default_r0(mesh);
          w = vx::distance_weighting(mesh, above, obs, alpha, r0);
        });
        return to_numpy(std::move(w));
      },
      py::arg("mesh"), py::arg("locations"), py::arg("topography"), py::arg("alpha"), py::arg("r0"),
      py::arg("threads") = 0, py::arg("verbose") = false);
  mod.def(
      "sensitivity_diagonal",
      [](const vx::Mesh& mesh, const DArray& loc, const py::object& topography, int threads, bool verbose) {
        const vx::ObsSet obs = locations_from(loc);
        const TopoArg topo = topo_arg(topography);
        std::vector<double> d;
        computing(threads, verbose, [&](PySink&) { d = vx::sensitivity_diagonal(mesh, topo.counts(mesh), obs); });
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
        computing(1, false, [&](PySink&) { w = vx::sensitivity_weighting(mesh, above, d, power, floor); });
        return to_numpy(std::move(w));
      },
      py::arg("mesh"), py::arg("air_cells"), py::arg("diagonal"), py::arg("power"), py::arg("floor"));

  // Where the smooth stage of an inversion ended (InversionResult keeps it
  // for a sparse stage started later).
  py::class_<vx::SmoothEnd, std::shared_ptr<vx::SmoothEnd>>(mod, "_SmoothEnd");
  // The settings of an inversion, checked, as one record: invert fills it from
  // its keywords before reading any input.
  py::class_<vx::InversionSettingsValues>(mod, "_InversionSettings");

  py::class_<Sensitivity>(mod, "_Sensitivity")
      .def_static("compute", &compute_sensitivity, py::arg("mesh"), py::arg("locations"), py::arg("topography"),
                  py::arg("weights"), py::arg("wavelet"), py::arg("threshold") = py::none(),
                  py::arg("accuracy") = 0.05, py::arg("threads") = 0, py::arg("verbose") = false,
                  py::arg("exact_rows") = py::none(),
                  py::arg("components") = std::vector<std::string>{},
                  py::arg("datum_components") = std::vector<std::string>{})
      .def_static(
          "load",
          [](const std::string& path, int threads, bool verbose) {
            std::shared_ptr<SensHandle> h;
            computing(threads, verbose,
                      [&](PySink&) { h = std::make_shared<SensHandle>(SensHandle::load(path)); });
            return make_sensitivity(std::move(h), -1.0);
          },
          py::arg("path"), py::arg("threads") = 0, py::arg("verbose") = false)
      .def(
          "save",
          [](const Sensitivity& s, const std::string& path, bool verbose) {
            // Writing is a file operation: every failure is an OSError.
            try {
              computing(1, verbose, [&](PySink&) {
                std::lock_guard<std::mutex> lock(*s.busy);
                s.h->save(path);
              });
            } catch (const vx::Stop& stop) {
              if (stop.kind == vx::Stop::Kind::memory) throw;
              const std::string msg = trimmed(trimmed(stop.console).empty() ? stop.log : stop.console);
              PyErr_SetString(PyExc_OSError, msg.c_str());
              throw py::error_already_set();
            }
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
          "predict",
          [](const Sensitivity& s, const py::object& density, int threads) {
            ModelArg m = model_arg(density, "density");
            if (m.given) {
              // Cells above the ground are no matrix column: whatever they
              // hold (NaN for air, say) is dropped, as a model file's are.
              const vx::MatrixFile& f = s.h->head();
              const vx::Mesh& g = f.mesh;
              std::size_t c = 0;
              if (m.values.size() == g.ncells() && !f.above.empty())
                for (int j = 0; j < g.ny; ++j)
                  for (int i = 0; i < g.nx; ++i)
                    for (int k = 0; k < g.nz; ++k, ++c)
                      if (k < f.above[vx::column_index(g, i, j)]) m.values[c] = 0.0;
            }
            std::vector<double> pred;
            computing(threads, false, [&](PySink& sink) {
              const vx::MatrixFile& f = s.h->head();
              const vx::ActiveCells act = vx::get_active_cells("null", f.mesh, f.above);
              std::vector<double> density(static_cast<std::size_t>(act.ncell));
              vx::read_model_active(m.source(), "model", f.mesh, act, density, {}, vx::ModelValues::density);
              std::lock_guard<std::mutex> lock(*s.busy);
              pred = vx::prediction_pipeline(f, s.h->op(), std::move(density), sink);
            });
            return to_numpy(std::move(pred));
          },
          py::arg("density"), py::arg("threads") = 0)
      .def(
          "matvec",
          [](const Sensitivity& s, const DArray& x, int threads) {
            return product(s, x, s.h->width(), "x (one value per matrix column)", threads,
                           [&](const std::vector<double>& v, std::vector<double>& y) { s.h->mult(v, y); });
          },
          py::arg("x"), py::arg("threads") = 0)
      .def(
          "rmatvec",
          [](const Sensitivity& s, const DArray& x, int threads) {
            return product(s, x, s.h->height(), "v (one value per datum)", threads,
                           [&](const std::vector<double>& v, std::vector<double>& y) { s.h->mult_transpose(v, y); });
          },
          py::arg("v"), py::arg("threads") = 0)
      .def(
          "normal",
          [](const Sensitivity& s, const DArray& x, int threads) {
            return product(s, x, s.h->width(), "x (one value per matrix column)", threads,
                           [&](const std::vector<double>& v, std::vector<double>& y) { s.h->normal(v, y); });
          },
          py::arg("x"), py::arg("threads") = 0)
      .def("_invert", &invert_run, py::arg("data"), py::kw_only(), py::arg("settings"), py::arg("initial"),
           py::arg("reference"), py::arg("active"), py::arg("lower"), py::arg("upper"), py::arg("weights"),
           py::arg("air"), py::arg("callback"), py::arg("threads"), py::arg("verbose"), py::arg("start"));

  mod.def("_inversion_settings", &inversion_settings, py::kw_only(), py::arg("mode"), py::arg("chifact"),
          py::arg("beta"), py::arg("alphas"), py::arg("length_scales"), py::arg("smooth_mod_dif"),
          py::arg("max_iterations"), py::arg("sparse"), py::arg("sparse_controls"), py::arg("method"),
          py::arg("ensemble") = py::none(), py::arg("resolution") = false);
  // The terms of the model objective in the order S, E, N, Z: the table's
  // columns are "norm_" and the name.
  {
    py::list names;
    for (int q = 0; q < vx::term_count; ++q) names.append(term_name(q));
    mod.attr("terms") = py::tuple(names);
  }

  mod.def(
      "sparse_norms_valid",
      [](const std::vector<double>& p) { return vx::sparse_norms_valid(p.data(), p.size()); },
      "True for four lp norms (S, E, N, Z), each from 0 to 2 (the check of the SPARSE line).", py::arg("p"));

  mod.attr("grav_factor") = vx::grav_factor;

  // Field formats and the mesh designed from the data (vximport, vxmesh).
  mod.def("_design_mesh", &design_mesh_run, py::arg("locations"), py::arg("topography"), py::arg("cell"),
          py::arg("margin"), py::arg("growth"), py::arg("pad"), py::arg("top"), py::arg("layer_growth"),
          py::arg("depth"), py::arg("ztop"), py::arg("power_of_two"), py::arg("accuracy"), py::arg("cores"),
          py::arg("crs") = std::string());
  mod.def(
      "_import_stations",
      [](const std::string& table, const std::optional<std::string>& out, const py::dict& columns,
         const std::string& crs, const std::string& from, double floor, double rel, double lift,
         const std::string& component, const std::string& terrain) {
        vx::StationTableOptions opt;
        const std::pair<const char*, std::string*> cols[] = {{"x", &opt.x},   {"y", &opt.y},         {"lon", &opt.lon},
                                                             {"lat", &opt.lat}, {"z", &opt.z},       {"value", &opt.value},
                                                             {"sd", &opt.sd}};
        for (const auto& kv : columns) {
          const std::string key = kv.first.cast<std::string>();
          bool found = false;
          for (const auto& c : cols)
            if (key == c.first) {
              *c.second = py::str(kv.second).cast<std::string>();
              found = true;
            }
          if (!found) throw py::value_error("columns: \"" + key + "\" is none of x, y, lon, lat, z, value, sd");
        }
        opt.crs = crs;
        opt.from = from;
        if (!(floor > 0.0)) throw py::value_error("floor must be greater than 0");
        if (!(rel >= 0.0 && rel <= 1.0)) throw py::value_error("rel must lie from 0 to 1");
        if (!std::isfinite(lift)) throw py::value_error("lift must be a finite number");
        opt.floor = floor;
        opt.rel = rel;
        opt.lift = lift;
        opt.terrain = terrain;
        std::string lower;
        for (char ch : component) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (!vx::find_component(lower, opt.component))
          throw py::value_error("component: one of gx gy gz gxx gxy gxz gyy gyz gzz, not \"" + component + "\"");
        return import_stations_run(table, out, opt);
      },
      py::arg("table"), py::arg("out"), py::arg("columns"), py::arg("crs"), py::arg("from_crs"), py::arg("floor"),
      py::arg("rel"), py::arg("lift"), py::arg("component"), py::arg("terrain"));
  mod.def("_import_terrain", &import_terrain_run, py::arg("terrain"), py::arg("mesh"), py::arg("crs"), py::arg("out"));
  mod.attr("projection_available") = vx::projection_available();
  mod.attr("raster_available") = vx::raster_available();
}
