/*
 * Sets up and applies wavelet compression of weighted sensitivity rows, and writes the log figures
 * that go with it. setup_compression fills a Compression from the settings in a fixed order: the
 * filter taps, then the padded cube and the row store (or the dense matrix), then the thresholds
 * from set_thresholds. For itol = 1, set_thresholds calls threshold_estimate on one representative
 * row per component and location type. In the row loop, compress_row lays a row into the cube, and
 * compress_cube transforms it and lists candidate coefficients. keep_listed then stores those at
 * or above thr * max|c| as floats in position order. CompressWork is per-thread scratch sized from
 * the cube by alloc_work.
 */
#include "compress_row_mod.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format_mod.h"
#include "frame_mod.h"
#include "vector_isa.h"

namespace vx {

namespace {

// Energy levels of the threshold estimate: t(j) = 10^(-6 + 5(j-1)/9),
// from 1e-6 (j = 1) to 0.1 (j = 10), written as exp of ln-spaced steps.
constexpr int n_levels = 10;
constexpr double level_step = 1.2792139405522476;     // ln(10) * 5/9
constexpr double level_first = -13.815510557964274;   // ln(1e-6)
constexpr double energy_floor = 1e-12;                 // smaller normalised energies are never counted

// For example, j = 1 gives exp(level_first) = 1e-6, and j = 10 gives exp(9 * level_step +
// level_first) = 0.1.
double level(int j) { return std::exp((j - 1) * level_step + level_first); }


// Every log figure shares this layout: the label right-justified to 30 columns, then the value in
// a 12-wide exponent format with 4 digits.
std::string report_line(const std::string& label, double v) { return rjust(label, 30) + fmt_es(v, 12, 4) + "\n"; }


// Index of the datum of location type t and component c nearest the centre
// of the mesh, or -1.
int representative_datum(const SensProblem& P, int t, Component comp) {
  const Mesh& m = P.mesh;
  // The centre is the node at index ny/2 (and nx/2) of the node arrays; for nx = 10 that is xn[5].
  const double yc = m.yn[m.ny / 2];
  const double xc = m.xn[m.nx / 2];
  // Borehole data also compare depths with the node at half the mesh depth
  // (zn(nz/2) in 1-based numbering); callers make sure nz >= 2 then.
  const double zc = (t < 0) ? m.zn[m.nz / 2 - 1] : 0.0;
  // best starts above any squared distance the loop should meet; ibest stays -1 when no datum has
  // both this type and this component.
  double best = 1e21;
  int ibest = -1;
  for (int i = 0; i < P.ndata(); ++i) {
    if (P.location_type[i] != t || datum_component(P.obs, i) != comp) continue;
    // Squared horizontal distance; only borehole data add the vertical term below.
    double d = (yc - P.obs.y[i]) * (yc - P.obs.y[i]) + (xc - P.obs.x[i]) * (xc - P.obs.x[i]);
    if (t < 0) {
      const double dz = P.obs.z[i] + zc - m.ztop;
      d += dz * dz;
    }
    // The strict comparison keeps the first datum among equally near ones.
    if (d < best) {
      best = d;
      ibest = i;
    }
  }
  return ibest;
}

// The accuracy of the compressed rows of each component: the uniform test
// model's L2 relative error and the block model's two figures.
std::string component_accuracy(int ndata, const std::vector<double>* d_full, const std::vector<double>* d_comp,
                               const ObsSet& obs, const std::vector<double>* b_full,
                               const std::vector<double>* b_comp) {
  std::string t;
  for (Component c : components_present(obs)) {
    // ue and uf are the squared error and squared norm of the uniform model's data; se and sf are
    // the same for the block model, with emax and peak its largest error and largest |datum|.
    double ue = 0.0, uf = 0.0, se = 0.0, sf = 0.0, emax = 0.0, peak = 0.0;
    int n = 0;
    for (int i = 0; i < ndata; ++i) {
      if (datum_component(obs, i) != c) continue;
      ++n;
      if (d_full && d_comp) {
        const double e = (*d_comp)[i] - (*d_full)[i];
        ue += e * e;
        uf += (*d_full)[i] * (*d_full)[i];
      }
      if (b_full && b_comp) {
        const double e = (*b_comp)[i] - (*b_full)[i];
        se += e * e;
        sf += (*b_full)[i] * (*b_full)[i];
        emax = std::max(emax, std::fabs(e));
        peak = std::max(peak, std::fabs((*b_full)[i]));
      }
    }
    t += std::string("  component ") + component_name(c) + ": " + std::to_string(n) + " data\n";
    // A component whose full data have zero norm reports 0 rather than dividing by zero.
    if (d_full && d_comp) t += report_line("uniform model L2 rel. error:", uf > 0.0 ? std::sqrt(ue / uf) : 0.0);
    if (b_full && b_comp) {
      t += report_line("block model L2 rel. error:", sf > 0.0 ? std::sqrt(se / sf) : 0.0);
      t += report_line("block model max err / peak:", peak > 0.0 ? emax / peak : 0.0);
    }
  }
  return t + "\n";
}

}  // namespace

CubeDims padded_cube(const Mesh& mesh) {
  CubeDims d;
  // Each count is raised to a power of two, e.g. nz = 30 gives pz = 32.
  d.pz = next_pow2(mesh.nz);
  d.px = next_pow2(mesh.nx);
  d.py = next_pow2(mesh.ny);
  // Kept positions are stored as 32-bit integers (1-based in the file).
  if (d.nw() > static_cast<std::size_t>(INT_MAX))
    fatal_exit("\nERROR: the padded wavelet cube of " + std::to_string(d.pz) + " x " + std::to_string(d.px) + " x " +
               std::to_string(d.py) + " values is too large for 32-bit coefficient positions.\nUse a smaller mesh.\n");
  return d;
}

ThresholdReport setup_compression(Compression& cz, const SensProblem& P, const SensSettings& settings,
                                  int row_begin, int row_end) {
  ThresholdReport report;
  // The filter must be installed before padded_cube and set_thresholds run, because
  // threshold_estimate transforms with cz.filter over cz.dims.
  check_wavelet(settings.wavelet);
  cz.coeffs = get_wavelet_filter(settings.wavelet.wavelet);
  cz.compressed = settings.compressed();
  if (!cz.compressed)
    warn_both(settings.held_in_memory
                  ? "\nWARNING: no compression will be used for the sensitivity matrix.\n"
                    "The full matrix needs a lot of memory (4 bytes per datum and cell).\n\n"
                  : "\nWARNING: no compression will be used for the sensitivity matrix.\n"
                    "The program will need a lot of memory and disk space to store the matrix.\n\n");
  // A compressed run must have filter taps and an uncompressed one none; any mismatch is an
  // internal stop.
  if (cz.compressed == cz.coeffs.empty()) internal_stop("setup_compression: wavelet");
  cz.far_field = !settings.exact_rows;
  cz.dims = CubeDims{};
  cz.row_begin = row_begin;
  // A negative row_end means every datum; the check below then requires 0 <= row_begin <= row_end
  // <= ndata.
  cz.row_end = row_end < 0 ? P.ndata() : row_end;
  if (cz.row_begin < 0 || cz.row_end < cz.row_begin || cz.row_end > P.ndata()) internal_stop("setup_compression: rows");
  if (cz.compressed) {
    cz.dims = padded_cube(P.mesh);
    // One SparseRow per datum held, each empty until its row is compressed.
    cz.rows.assign(static_cast<std::size_t>(cz.held()), SparseRow{});
    cz.filter = set_wavelet_filter(cz.coeffs);
    report = set_thresholds(cz, P, settings.threshold);
  } else {
    try {
      // The size is computed in size_t so that ncell * rows cannot overflow int; a failed
      // allocation becomes the fatal message below.
      cz.gfull.assign(static_cast<std::size_t>(P.ncell()) * static_cast<std::size_t>(cz.held()), 0.0f);
    } catch (const std::bad_alloc&) {
      fatal_exit("\nError: not enough memory to allocate for the uncompressed\nsensitivity matrix.  Try using "
                 "compression.\n\n");
    }
  }
  return report;
}

ThresholdReport set_thresholds(Compression& cz, const SensProblem& P, const SensThreshold& given) {
  ThresholdReport report;
  const long long itol = given.itol;
  const double eps = given.eps;
  const ThresholdText st = given.status;
  const std::string& threshold = given.text;
  // The parse status is checked before itol and eps are used, so a malformed threshold line never
  // reaches the range checks.
  if (st == ThresholdText::error)
    fatal_exit("Unrecognized input for compression threshold,\nprogram is terminated.\n"
               "ERROR: the compression threshold (line 6) must be \"itol eps\" or null; found: " + trim(threshold) +
               "\n");
  if (st == ThresholdText::one_number)
    fatal_exit("\nERROR: the compression threshold needs two numbers, itol and eps; found only: " + trim(threshold) +
               "\n");
  cz.itol = itol;
  cz.eps = eps;
  // With itol = 2, eps is every threshold as it stands: no row is computed and the returned report
  // holds no estimate.
  if (itol == 2) {
    // A threshold relative to the row's largest coefficient: 0 keeps every
    // coefficient, 1 only the largest; anything else has no meaning.
    if (!(eps >= 0.0 && eps <= 1.0))
      fatal_exit("\nERROR: the relative threshold must lie between 0 and 1 when itol = 2; found: " +
                 trim(threshold) + "\n");
    cz.thr_surface = cz.thr_borehole = eps;
    // Every component slot gets eps, including components absent from the data.
    for (auto& t : cz.thr_component) t[0] = t[1] = eps;
    return report;
  }
  // Any itol other than 1 or 2 ends the run through a Stop carrying two message texts.
  if (itol != 1)
    throw Stop("Error:  itol should be 1 or 2.\nERROR: the compression threshold (line 6) begins with itol = " +
                   std::to_string(itol) + "\n",
               "Error:  itol should be 1 or 2.\n");
  if (!(eps > 0.0 && eps < 1.0))
    fatal_exit("\nERROR: the required relative accuracy must lie strictly between 0 and 1 when itol = 1; found: " +
               trim(threshold) + "\n");

  const Mesh& m = P.mesh;
  bool has_borehole = false;
  for (int t : P.location_type) has_borehole = has_borehole || (t < 0);
  // The borehole representative reads zn[nz/2 - 1], which needs nz >= 2 to be a valid index.
  if (has_borehole && m.nz < 2)
    fatal_exit("\nERROR: the threshold estimate for borehole data needs a mesh of at least 2 cells in depth.\n"
               "Give the relative threshold itself (itol = 2).\n");

  std::vector<double> row;
  NodeTable tab;
  // One buffer of ncell values is reused for every representative row.
  row.assign(static_cast<std::size_t>(P.ncell()), 0.0);
  const CellLayout L = P.layout();
  // Each component's rows decay differently with distance (a gradient as
  // 1/r^3, gz as 1/r^2), so each gets a threshold from a row of its own.
  for (Component c : components_present(P.obs))
    for (int t : {+1, -1}) {
      const int i = representative_datum(P, t, c);
      if (i < 0) continue;
      // The estimate is added before its row is computed, with done still false. A Stop inside
      // then carries the log text, which names this row without figures.
      ThresholdEstimate& e = report.estimates.emplace_back();
      e.location_type = t;
      e.component = c;
      e.eps = eps;
      long long count = 0;
      try {
        component_row(tab, m, P.above, P.obs.x[i], P.obs.y[i], m.ztop - P.obs.z[i], c, row);
        // Dividing by the cell weight gives the weighted row G/w that the compressed rows hold.
        for (std::size_t k = 0; k < row.size(); ++k) row[k] /= P.cell_weight[k];
        e.threshold = threshold_estimate(cz, L, row, eps, count);
      } catch (Stop& stop) {
        stop.log = threshold_log_text(report) + stop.log;
        throw;
      }
      e.done = true;
      // Predicted ratio: cells per kept coefficient, e.g. 1e6 cells with 2e4 kept gives 50.
      e.ratio = static_cast<double>(P.ncell()) / static_cast<double>(count);
      const double thr = e.threshold;
      // gz goes to thr_surface and thr_borehole and every other component to thr_component[c][0 or
      // 1]. This is the split that Compression::threshold reads back.
      if (c == Component::gz) {
        if (t > 0) cz.thr_surface = thr;
        else cz.thr_borehole = thr;
      } else {
        cz.thr_component[static_cast<int>(c)][t > 0 ? 0 : 1] = thr;
      }
    }
  return report;
}

namespace {

// The three log lines of an estimate.
std::string estimate_lines(double eps, double thr, double ratio) {
  return "\n" + report_line("At the relative  accuracy of:", eps) + report_line("Estimated relative threshold:", thr) +
         report_line("Predicted compression  ratio:", ratio);
}

}  // namespace

std::string threshold_log_text(const ThresholdReport& report) {
  std::string text;
  for (const ThresholdEstimate& e : report.estimates) {
    text += e.location_type > 0 ? "\n    Sensitivity of surface  data" : "\n    Sensitivity of borehole data";
    // gz rows carry no component name; every other component is named after the data type.
    if (e.component != Component::gz) text += std::string(" (") + component_name(e.component) + ")";
    text += ":\n";
    // An estimate that stopped gets only its header line.
    if (e.done) text += estimate_lines(e.eps, e.threshold, e.ratio);
  }
  return text;
}

double wctol(const Compression& cz, const CellLayout& L, const std::vector<double>& row, int ncell, double eps) {
  long long count = 0;
  const double thr = threshold_estimate(cz, L, row, eps, count);
  to_log(estimate_lines(eps, thr, static_cast<double>(ncell) / static_cast<double>(count)));
  return thr;
}

// Builds its own Compression from the wavelet alone, independent of the settings. An empty filter
// (an uncompressed name) returns 1 at once.
double predicted_ratio(const SensProblem& P, const Wavelet& wavelet, double eps, double* row_seconds) {
  const auto start = std::chrono::steady_clock::now();
  int rows_done = 0;
  Compression cz;
  cz.coeffs = get_wavelet_filter(wavelet);
  if (cz.coeffs.empty()) return 1.0;
  cz.compressed = true;
  cz.dims = padded_cube(P.mesh);
  cz.filter = set_wavelet_filter(cz.coeffs);
  std::vector<double> row(static_cast<std::size_t>(P.ncell()), 0.0);
  NodeTable tab;
  const CellLayout L = P.layout();
  double kept = 0.0;  // kept values of all rows, each type's from its representative row
  for (Component c : components_present(P.obs))
    for (int t : {+1, -1}) {
      const int i = representative_datum(P, t, c);
      if (i < 0) continue;
      long long n = 0;
      // Counts the data of this type and component; each matching bool adds 1.
      for (int k = 0; k < P.ndata(); ++k) n += P.location_type[k] == t && datum_component(P.obs, k) == c;
      component_row(tab, P.mesh, P.above, P.obs.x[i], P.obs.y[i], P.mesh.ztop - P.obs.z[i], c, row);
      for (std::size_t k = 0; k < row.size(); ++k) row[k] /= P.cell_weight[k];
      long long count = 0;
      threshold_estimate(cz, L, row, eps, count);
      // Each datum of the group is assumed to keep as many coefficients as its representative row.
      kept += static_cast<double>(n) * static_cast<double>(count);
      ++rows_done;
    }
  if (row_seconds)
    *row_seconds = rows_done > 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rows_done
                                 : 0.0;
  // For example, 1e5 cells and 1000 data with 2e6 kept in total give 1e5 * 1000 / 2e6 = 50.
  return kept > 0.0 ? static_cast<double>(P.ncell()) * P.ndata() / kept : 1.0;
}

// Transforms the row in the padded cube and squares each coefficient to get energies. These are
// sorted ascending and divided by the largest. Dropping everything at or below level t[j] then
// leaves a relative L2 error err[j] = sqrt(dropped / total).
double threshold_estimate(const Compression& cz, const CellLayout& L, const std::vector<double>& row, double eps,
                          long long& count) {
  const std::size_t nw = cz.dims.nw();
  std::vector<double> cube, e;
  cube.assign(nw, 0.0);
  e.assign(nw, 0.0);
  int nn[3];
  cz.cube_dims(nn);
  model_to_cube(L, row, cube.data(), cz.dims, 0);
  wtn(cz.filter, cube.data(), nn, 1);
  for (std::size_t k = 0; k < nw; ++k) e[k] = cube[k] * cube[k];
  // Swapping with an empty vector frees the cube's memory before the sort.
  std::vector<double>().swap(cube);
  std::sort(e.begin(), e.end());

  // After the ascending sort, the last energy is the largest.
  const double emax = e[nw - 1];
  if (!(emax > 0.0) || !std::isfinite(emax))
    fatal_exit("\nERROR: the representative sensitivity row has no non-zero wavelet coefficient;\n"
               "the relative threshold cannot be estimated.\n");
  double S = 0.0;
  for (std::size_t k = 0; k < nw; ++k) {
    e[k] /= emax;
    S += e[k];
  }
  std::size_t p = 0;
  while (p < nw && e[p] < energy_floor) ++p;

  double t[n_levels + 1] = {0.0};
  double err[n_levels + 1] = {0.0};
  double a = 0.0;
  int J = 0;
  // err[0] is 0, so the first level is always tried. The loop stops at the first level whose error
  // reaches eps, or after the last level.
  while (J < n_levels && err[J] < eps) {
    const int j = J + 1;
    t[j] = level(j);
    while (p < nw && e[p] <= t[j]) a += e[p++];
    err[j] = std::sqrt(a / S);
    J = j;
  }
  // J <= 1 means the smallest level already drops at least eps, so there is no lower level to
  // interpolate from.
  if (J <= 1)
    throw Stop(" Cannot achieve the required relative accuracy,\n program is terminated.\n"
               "ERROR: the required relative accuracy " + trim(fmt_es(eps, 10, 3)) + " cannot be achieved.\n",
               " Cannot achieve the required relative accuracy,\n program is terminated.\n");

  // Linear interpolation of ln(error) against ln(level) between J-1 and J
  // (an extrapolation beyond 0.1 when even the last level stays below eps).
  if (!(err[J - 1] > 0.0) || err[J] == err[J - 1])
    fatal_exit("\nERROR: the relative threshold cannot be estimated: the wavelet coefficients of the\n"
               "representative row give no error below the energy level " + fmt_es(t[J - 1], 10, 3) +
               " to interpolate from.\nGive the relative threshold itself (itol = 2).\n");
  // For example, err[J-1] = 0.01, err[J] = 0.04 and eps = 0.02 give a fraction ln 2 / ln 4 = 0.5.
  // So tt = sqrt(t[J-1] * t[J]), halfway in log.
  const double lnt = std::log(t[J - 1]) +
                     std::log(t[J] / t[J - 1]) * std::log(eps / err[J - 1]) / std::log(err[J] / err[J - 1]);
  const double tt = std::exp(lnt);

  count = 0;
  // Counts from the largest energy down; because of the sort, the first energy below tt ends the
  // count.
  for (std::size_t k = nw; k-- > 0;) {
    if (e[k] >= tt) ++count;
    else break;
  }
  // The energies are squared amplitudes over the largest squared amplitude. Their square root is
  // thus relative to max|c|, the form in which compress_cube compares thresholds.
  return std::sqrt(tt);
}

void alloc_work(CompressWork& w, const CubeDims& dims) {
  // pos and cval hold nw + 1 entries. keys is left alone here and grows on demand in keep_listed.
  w.cube.assign(dims.nw(), 0.0);
  w.pos.assign(dims.nw() + 1, 0);
  w.cval.assign(dims.nw() + 1, 0.0);
}

void dealloc_work(CompressWork& w) {
  // Swapping with empty vectors releases their capacity, which clear() would keep.
  std::vector<double>().swap(w.cube);
  std::vector<std::int32_t>().swap(w.pos);
  std::vector<double>().swap(w.cval);
  std::vector<std::uint64_t>().swap(w.keys);
}

namespace {

[[noreturn]] void out_of_row_memory() {
  fatal_exit("\nERROR: cannot allocate any more memory for the compressed sensitivity matrix.\n\n");
}

// A row of no coefficient (a zero or non-finite row, or a threshold that no
// coefficient reaches) would predict nothing for its datum.
void check_kept(std::size_t kept, double amax) {
  // A non-finite amax also stops here, even when some coefficients were kept.
  if (kept == 0 || !std::isfinite(amax))
    fatal_exit("\nERROR: a compressed sensitivity row keeps no coefficient (its largest is " + fmt_es(amax, 10, 3) +
               ").\n");
}

}  // namespace

namespace {

// The row of the n listed coefficients (pos, val) with |val| >= rel_thr *
// amax, in position order, the values as float: the row select_coefficients
// gives from the whole cube.  Each kept pair is one 64-bit key, position
// above the value's bits, so that one sort orders them.
std::size_t keep_listed(const std::int32_t* pos, const double* val, std::size_t n, double amax, double rel_thr,
                        SparseRow& row, CompressWork& w) {
  // tau is the absolute cutoff. The first pass counts the kept values so that keys is sized once
  // per row.
  const double tau = amax * rel_thr;
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n; ++j) kept += std::fabs(val[j]) >= tau ? 1 : 0;
  try {
    // keys only grows, so one buffer serves every row of the thread.
    if (w.keys.size() < kept) w.keys.resize(kept);
    std::uint64_t* key = w.keys.data();
    std::size_t q = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // The same comparison as the counting pass, so q ends equal to kept; a NaN value fails both
      // tests.
      if (!(std::fabs(val[j]) >= tau)) continue;
      std::uint32_t bits;
      const float v = static_cast<float>(val[j]);
      std::memcpy(&bits, &v, sizeof bits);
      // The position sits in the upper 32 bits and the float's bits in the lower ones. With
      // distinct positions, the sort orders by position alone and the value bits travel along
      // unchanged.
      key[q++] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pos[j])) << 32) | bits;
    }
    std::sort(key, key + kept);
    row.idx.resize(kept);
    row.val.resize(kept);
    for (std::size_t j = 0; j < kept; ++j) {
      row.idx[j] = static_cast<std::int32_t>(key[j] >> 32);
      const std::uint32_t bits = static_cast<std::uint32_t>(key[j]);
      // memcpy puts back the exact float bits taken from the key.
      std::memcpy(&row.val[j], &bits, sizeof bits);
    }
  } catch (const std::bad_alloc&) {
    out_of_row_memory();
  }
  check_kept(kept, amax);
  return kept;
}

}  // namespace

std::size_t select_coefficients(const double* c, std::size_t nw, double rel_thr, SparseRow& row, CompressWork& w) {
  // Every coefficient listed, then kept as the transform's listing is.
  double m = 0.0;
  for (std::size_t k = 0; k < nw; ++k) {
    const double a = std::fabs(c[k]);
    m = a > m ? a : m;
    w.pos[k] = static_cast<std::int32_t>(k);
    w.cval[k] = c[k];
  }
  return keep_listed(w.pos.data(), w.cval.data(), nw, m, rel_thr, row, w);
}

void compress_row(const Compression& cz, const CellLayout& L, const std::vector<double>& g, SparseRow& row,
                  long long& nnz, int location_type, CompressWork& w, Component c) {
  // Lays the weighted row into w.cube and takes the full-transform path (planes_done false).
  model_to_cube(L, g, w.cube.data(), cz.dims, 0);
  compress_cube(cz, w.cube.data(), false, row, nnz, location_type, w, c);
}

void compress_cube(const Compression& cz, double* cube, bool planes_done, SparseRow& row, long long& nnz,
                   int location_type, CompressWork& w, Component c, LineEnergies* le) {
  // Swapping releases the previous row's storage; keep_listed then sizes idx and val exactly.
  std::vector<std::int32_t>().swap(row.idx);
  std::vector<float>().swap(row.val);
  int nn[3];
  cz.cube_dims(nn);
  const double thr = cz.threshold(location_type, c);
  double amax = 0.0;
  // Each transform call fills w.pos and w.cval with the listed coefficients, sets amax and returns
  // how many it listed. The _last variants are used when the per-plane passes have already run.
  const std::size_t listed = planes_done
                                 ? (le ? wtn_forward_pick_last(cz.filter, cube, nn, thr, w.pos.data(), w.cval.data(), amax, *le)
                                       : wtn_forward_pick_last(cz.filter, cube, nn, thr, w.pos.data(), w.cval.data(), amax))
                                 : wtn_forward_pick(cz.filter, cube, nn, thr, w.pos.data(), w.cval.data(), amax);
  // Only the count kept at thr * amax is added to the running nnz.
  nnz += static_cast<long long>(keep_listed(w.pos.data(), w.cval.data(), listed, amax, thr, row, w));
}

double sparse_row_dot(const SparseRow& row, const double* T) {
  double s = 0.0;
  const std::size_t n = row.idx.size();
  // idx holds cube positions, so T must be laid out in the padded cube of nw values. Each float
  // value is widened to double before the product.
  for (std::size_t j = 0; j < n; ++j) s += static_cast<double>(row.val[j]) * T[row.idx[j]];
  return s;
}

double compression_report(int ncell, int ndata, long long total, const std::vector<double>* d_full,
                          const std::vector<double>* d_comp, const ObsSet& obs,
                          const std::vector<double>* b_full, const std::vector<double>* b_comp) {
  std::string t = "\n\n" + rjust("Number of non-zeros:", 30) + fmt_i(total, 10) + "\n";
  // Ratio of the dense size to the non-zeros, e.g. 1e5 cells, 2000 data and 4e6 kept give 50.
  const double ratio = static_cast<double>(ncell) * static_cast<double>(ndata) / static_cast<double>(total);
  t += report_line("Compression   ratio:", ratio);
  t += "\n";
  // mean stays -1 when no uniform-model test data are given.
  double mean = -1.0;
  if (d_full && d_comp) {
    double s = 0.0;
    // A datum of a component that vanishes for the uniform model (a
    // horizontal or mixed component over a wide slab) has no relative error;
    // a set of gz alone has none of those.
    int n = 0;
    for (int i = 0; i < ndata; ++i)
      if ((*d_full)[i] != 0.0) {
        s += std::fabs(((*d_full)[i] - (*d_comp)[i]) / (*d_full)[i]);
        ++n;
      }
    // With no non-zero uniform datum, the reported mean is 0.
    mean = n > 0 ? s / n : 0.0;
    t += report_line("achieved relative error:", mean);
  }
  if (b_full && b_comp) {
    double se = 0.0, sf = 0.0, emax = 0.0, peak = 0.0;
    for (int i = 0; i < ndata; ++i) {
      const double e = (*b_comp)[i] - (*b_full)[i];
      se += e * e;
      sf += (*b_full)[i] * (*b_full)[i];
      emax = std::max(emax, std::fabs(e));
      peak = std::max(peak, std::fabs((*b_full)[i]));
    }
    t += report_line("block model L2 rel. error:", sf > 0.0 ? std::sqrt(se / sf) : 0.0);
    t += report_line("block model max err / peak:", peak > 0.0 ? emax / peak : 0.0);
    // The uniform model is smooth: its transform lies in the coarse
    // coefficients, which are all kept, so its error says little of a
    // geological model.  A compact body meets the dropped fine-scale
    // coefficients as real anomalies do.
    if (d_full && d_comp)
      t += "\n    Trust the block model's errors: they are those of a compact body. The uniform model is\n"
           "    smooth and misses most of the dropped coefficients: its error understates a real model's.\n";
  }
  t += "\n";
  // The per-component section is written only when the data carry component labels.
  if (!obs.component.empty()) t += component_accuracy(ndata, d_full, d_comp, obs, b_full, b_comp);
  to_log(t);
  return mean;
}

}  // namespace vx
