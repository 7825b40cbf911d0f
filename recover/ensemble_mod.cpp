#include "ensemble_mod.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cg_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "gtgprod_mod.h"
#include "interrupt_mod.h"
#include "sens_operator_mod.h"
#include "weight_file_mod.h"
#include "weighting_mod.h"

namespace vx {

namespace {

// Air cells at the top of column (i, j) (none without topography).
int air_count(const Mesh& m, const ColumnCounts& above, int i, int j) {
  return above.empty() ? 0 : std::max(0, above[column_index(m, i, j)]);
}

// The matrix column of every cell (cell order; -1 in the air): the columns
// run in cell order, each from the ground down.
std::vector<long> column_of_cells(const Mesh& mesh, const ColumnCounts& above) {
  std::vector<long> col(mesh.ncells(), -1);
  long r = 0;
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = std::min(air_count(mesh, above, i, j), mesh.nz); k < mesh.nz; ++k) col[mesh.cell(i, j, k)] = r++;
  return col;
}

// The caller's sink with the console lines sent to its log and no progress:
// the weighting functions say what vxweight prints, which belongs in the log
// of a member.
class LogOnlySink : public OutputSink {
 public:
  explicit LogOnlySink(OutputSink& to) : to_(to) {}
  void console(const std::string& text) override { to_.log(text); }
  void log(const std::string& text) override { to_.log(text); }
  void warning(const std::string& text) override { to_.warning(text); }
  void progress(long long, long long) override {}
  void flush() override { to_.flush(); }

 private:
  OutputSink& to_;
};

// The member's cell weights on the matrix columns (empty: the run's own).
// Made on the calling thread with every thread of the run, before any
// member runs (distance weighting sums over every datum for every cell).
std::vector<double> member_weights(const EnsembleMember& mb, const EnsembleRun& run, const std::vector<long>& col,
                                   const DataClasses& cls) {
  LogOnlySink quiet(sink());
  const SinkScope scope(quiet);
  const Mesh& mesh = run.file.mesh;
  const ColumnCounts& above = run.file.above;
  std::vector<double> full;
  switch (mb.kind) {
    case MemberKind::scales:
      return {};
    case MemberKind::depth:
      full = depth_weighting(mesh, above, default_depth_z0(mesh, above, run.obs, cls.location_type), mb.value);
      break;
    case MemberKind::distance:
      full = distance_weighting(mesh, above, run.obs, 2.0, default_r0(mesh));
      break;
    case MemberKind::sensitivity:
      full = sensitivity_weighting(mesh, above, diagonal_from_matrix(mesh, above, run.file.sens_diag, run.file.cell_weight),
                                   sensitivity_power_default, sensitivity_floor_default);
      break;
  }
  std::vector<double> w(run.file.cell_weight.size(), 1.0);
  for (std::size_t c = 0; c < col.size(); ++c)
    if (col[c] >= 0 && static_cast<std::size_t>(col[c]) < w.size()) w[static_cast<std::size_t>(col[c])] = full[c];
  return w;
}

// Density (g/cm3) of a model in weighted form over the active cells, w the
// weights of its matrix columns.
std::vector<double> density_of(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& w) {
  const std::size_t n = static_cast<std::size_t>(P.L.act.ncell);
  std::vector<double> d(n, 0.0);
  for (std::size_t a = 0; a < n && a < m.size(); ++a) {
    const std::size_t k = P.columns.identity() ? a : P.columns.column[a];
    d[a] = m[a] / (k < w.size() ? w[k] : 1.0);
  }
  return d;
}

// Receives a member's stage: its steps, passes and end.
class MemberObserver : public InversionObserver {
 public:
  explicit MemberObserver(MemberResult& r) : r_(r) {}
  void iteration(const IterationRecord& rec) override {
    if (rec.stage != InversionStage::sparse) return;
    ++r_.steps;
    r_.cg += rec.niter;
    r_.beta = rec.beta;
    r_.phid = rec.phid;
  }
  void stage_finished(const StageEnd& e) override {
    if (e.stage != InversionStage::sparse) return;
    r_.why = e.why;
    r_.converged = e.why == StageEnd::Why::sparse_converged;
  }

 private:
  MemberResult& r_;
};

// One member's stage from the run's smooth end, w_new its cell weights
// (empty: the run's).  Nothing of the run is written: the member has its own
// operator (the run's rows through its own work vectors), objective and
// work, so members may run side by side on threads of their own.
MemberResult run_member(const EnsembleRun& run, const EnsembleMember& mb, const std::vector<long>& col,
                        const std::vector<double>& w_new) {
  MemberResult res;
  res.member = mb;
  res.target = run.target;
  const InversionProblem& P = run.P;
  const Mesh& mesh = P.L.mesh;
  const std::size_t n = static_cast<std::size_t>(P.L.act.ncell);
  const std::vector<double>& w_run = run.file.cell_weight;
  const bool reweighted = !w_new.empty();

  // r = w'/w per matrix column, per active cell, per mesh cell.
  std::vector<double> r_col(w_run.size(), 1.0);
  if (reweighted)
    for (std::size_t k = 0; k < r_col.size(); ++k) {
      r_col[k] = w_new[k] / w_run[k];
      if (!(r_col[k] > 0.0) || !std::isfinite(r_col[k]))
        throw Stop("ensemble member " + mb.name() + ": its cell weights are not positive and finite in every cell", "");
    }
  if (reweighted && run.own && run.own->ended && run.own_model && run.own_model->size() == n && !r_col.empty()) {
    // The run's weights to a constant factor (the weights file holds seven
    // digits): the same problem as the run's own stage, whose end is taken.
    const auto [lo, hi] = std::minmax_element(r_col.begin(), r_col.end());
    if (*hi <= *lo * (1.0 + same_prior_tolerance)) {
      const OwnStageTally& own = *run.own;
      res.own_stage = true;
      res.finished = true;
      res.why = own.why;
      res.converged = own.why == StageEnd::Why::sparse_converged;
      res.steps = own.steps;
      res.cg = own.cg;
      res.beta = own.beta;
      res.phid = own.phid;
      res.density = density_of(P, *run.own_model, w_run);
      return res;
    }
  }
  auto r_cell = [&](std::size_t c) { return col[c] >= 0 ? r_col[static_cast<std::size_t>(col[c])] : 1.0; };
  std::vector<double> r_act(n, 1.0);
  for (std::size_t c = 0; c < P.L.act.index.size(); ++c)
    if (P.L.act.index[c] > 0) r_act[static_cast<std::size_t>(P.L.act.index[c] - 1)] = r_cell(c);

  // The model space in the member's weighting.
  ActiveCells act = P.L.act;
  if (reweighted) {
    std::size_t z = 0;
    for (std::size_t c = 0; c < act.index.size(); ++c) {
      const int a = act.index[c];
      if (a == 0 && z < act.inactive_values.size()) act.inactive_values[z++] *= r_cell(c);
      else if (a < 0 && static_cast<std::size_t>(-a) - 1 < act.m_inf.size()) act.m_inf[static_cast<std::size_t>(-a) - 1] *= r_cell(c);
    }
  }
  const CellLayout L{mesh, act, P.L.above};
  const ActiveColumns columns = active_columns(L, static_cast<std::size_t>(P.G.width()));
  auto times_r = [&](const std::vector<double>& v) {
    std::vector<double> out(v);
    for (std::size_t a = 0; a < out.size() && a < n; ++a) out[a] *= r_act[a];
    return out;
  };
  const std::vector<double> mref = times_r(run.mref);
  Bounds bounds{times_r(run.bounds.lower), times_r(run.bounds.upper)};
  std::vector<double> gdiag = run.gdiag;
  for (std::size_t a = 0; a < n && a < gdiag.size(); ++a) gdiag[a] /= r_act[a] * r_act[a];
  SmoothEnd from = run.from;
  from.m = times_r(run.from.m);
  if (reweighted) from.hybrid_context.basis = HybridBasis{};

  // The model objective: the run's alphas and weights, scaled to the run's
  // value at the smooth model.
  const bool smd = P.smooth_mod_dif;
  auto objective_with = [&](const Alphas& a) {
    if (run.weights) {
      ObjectiveWeights copy = *run.weights;
      return ModelObjective(mesh, act, a, &copy);
    }
    return objective_from_file(run.weight_file, mesh, act, a);
  };
  std::unique_ptr<ModelObjective> own;
  if (!reweighted) own = std::make_unique<ModelObjective>(P.objective);  // its work columns its own
  const ModelObjective* objective = own.get();
  if (reweighted) {
    Alphas a = run.settings.alphas.a;
    own = std::make_unique<ModelObjective>(objective_with(a));
    const double v_run = P.objective.value(smd, run.from.m, run.mref);
    const double v_mem = own->value(smd, from.m, mref);
    if (v_run > 0.0 && v_mem > 0.0 && std::isfinite(v_run / v_mem) && v_run / v_mem != 1.0) {
      const double f = v_run / v_mem;
      a.S *= f;
      a.E *= f;
      a.N *= f;
      a.Z *= f;
      own = std::make_unique<ModelObjective>(objective_with(a));
    }
    objective = own.get();
  }
  // G S with S = w/w' (ones for a member with the run's weights: x times 1
  // is x, so the products are the run's, value for value).
  std::vector<double> s(r_col.size());
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = 1.0 / r_col[k];
  const ColumnScaledOperator scaled(P.G, std::move(s));
  const InversionProblem Pm{scaled, L, *objective, P.obs, smd, columns};

  InversionOutput io;
  io.settings = run.settings;
  if (mb.kind == MemberKind::scales) io.settings.sparse_controls.length_scale_factor *= mb.value;  // the run's scales (SPARSE scales=) times F
  MemberObserver observer(res);
  io.observer = &observer;
  std::vector<double> m, pred;
  try {
    run_sparse_from(Pm, bounds, io, mref, P.obs.d, run.target, gdiag, from, m, pred);
  } catch (const StepStop& s) {
    res.stop = s.code == StepStop::Code::all_at_bounds ? "every cell reached its bounds"
                                                       : "a step could not lower the objective";
    return res;
  }
  res.finished = true;
  std::vector<double> w_member(w_run);
  for (std::size_t k = 0; k < w_member.size(); ++k) w_member[k] *= r_col[k];
  res.density = density_of(P, m, w_member);
  for (double v : res.density)
    if (!std::isfinite(v)) {
      res.finished = false;
      res.stop = "its model is not finite";
      break;
    }
  return res;
}

}  // namespace

void OwnStageTally::iteration(const IterationRecord& r) {
  if (r.stage == InversionStage::sparse) {
    ++steps;
    cg += r.niter;
    beta = r.beta;
    phid = r.phid;
  }
  if (next_) next_->iteration(r);
}

void OwnStageTally::stage_finished(const StageEnd& e) {
  if (e.stage == InversionStage::sparse) {
    ended = true;
    why = e.why;
  }
  if (next_) next_->stage_finished(e);
}

std::string member_end_text(const MemberResult& m) {
  if (!m.finished) return "stopped: " + m.stop;
  switch (m.why) {
    case StageEnd::Why::sparse_converged:
      return "converged";
    case StageEnd::Why::sparse_step_limit:
      return "not converged (step limit)";
    case StageEnd::Why::sparse_budget:
      return "not converged (CG budget)";
    case StageEnd::Why::sparse_skipped:
      return "skipped (no term to make sparse)";
    default:
      return "not converged";
  }
}

double body_level(double peak_sign, double peak_all) {
  return std::max(0.5 * peak_sign, body_floor_share * peak_all);
}

void ensemble_statistics(const CellLayout& L, EnsembleResult& e) {
  const std::size_t n = static_cast<std::size_t>(L.act.ncell);
  std::vector<const MemberResult*> ok;
  for (MemberResult& m : e.members) {
    const bool fits = !e.target_mode || !(e.target > 0.0) ||
                      std::fabs(m.phid - e.target) <= member_misfit_band * e.target;
    m.counted = m.finished && m.density.size() == n && fits;
    if (m.counted) ok.push_back(&m);
  }
  e.finished = static_cast<int>(ok.size());
  e.mean.assign(n, 0.0);
  e.spread.assign(n, 0.0);
  e.sign_agreement.assign(n, 0.0);
  e.body_agreement.assign(n, 0.0);
  e.bodies.clear();
  if (ok.empty()) return;
  const double N = static_cast<double>(ok.size());
  // Each member's peak of either sign.
  std::vector<double> peak_pos(ok.size(), 0.0), peak_neg(ok.size(), 0.0);
  std::vector<double> peak_all(ok.size(), 0.0);
  for (std::size_t k = 0; k < ok.size(); ++k) {
    for (double v : ok[k]->density) {
      peak_pos[k] = std::max(peak_pos[k], v);
      peak_neg[k] = std::max(peak_neg[k], -v);
    }
    peak_all[k] = std::max(peak_pos[k], peak_neg[k]);
  }
  for (std::size_t a = 0; a < n; ++a) {
    double s = 0.0;
    int pos = 0, neg = 0, body = 0;
    for (std::size_t k = 0; k < ok.size(); ++k) {
      const double v = ok[k]->density[a];
      s += v;
      pos += v > 0.0;
      neg += v < 0.0;
      body += (v > 0.0 && v >= body_level(peak_pos[k], peak_all[k])) ||
              (v < 0.0 && -v >= body_level(peak_neg[k], peak_all[k]));
    }
    const double mean = s / N;
    double q = 0.0;
    for (std::size_t k = 0; k < ok.size(); ++k) q += (ok[k]->density[a] - mean) * (ok[k]->density[a] - mean);
    e.mean[a] = mean;
    e.spread[a] = std::sqrt(q / N);
    e.sign_agreement[a] = std::max(pos, neg) / N;
    e.body_agreement[a] = body / N;
  }

  // Bodies: face-connected cells of one sign of the mean counted part of a
  // body by at least half of the members.
  const Mesh& mesh = L.mesh;
  std::vector<int> cell_of(n, -1);
  for (std::size_t c = 0; c < L.act.index.size(); ++c)
    if (L.act.index[c] > 0) cell_of[static_cast<std::size_t>(L.act.index[c] - 1)] = static_cast<int>(c);
  auto sign_of = [&](std::size_t a) { return e.mean[a] > 0.0 ? 1 : e.mean[a] < 0.0 ? -1 : 0; };
  auto in_body = [&](std::size_t a) { return e.body_agreement[a] >= 0.5 && sign_of(a) != 0; };
  auto ground = [&](int i, int j) { return mesh.zn[static_cast<std::size_t>(std::min(air_count(mesh, L.above, i, j), mesh.nz))]; };
  std::vector<int> label(n, -1);
  struct Found {
    std::vector<std::size_t> cells;
  };
  std::vector<Found> found;
  for (std::size_t a0 = 0; a0 < n; ++a0) {
    if (label[a0] >= 0 || !in_body(a0)) continue;
    const int id = static_cast<int>(found.size());
    found.push_back({});
    std::vector<std::size_t> stack{a0};
    label[a0] = id;
    while (!stack.empty()) {
      const std::size_t a = stack.back();
      stack.pop_back();
      found[static_cast<std::size_t>(id)].cells.push_back(a);
      const int c = cell_of[a];
      if (c < 0) continue;
      const int k = c % mesh.nz, i = (c / mesh.nz) % mesh.nx, j = c / (mesh.nz * mesh.nx);
      const int nb[6][3] = {{i - 1, j, k}, {i + 1, j, k}, {i, j - 1, k}, {i, j + 1, k}, {i, j, k - 1}, {i, j, k + 1}};
      for (const auto& q : nb) {
        if (q[0] < 0 || q[0] >= mesh.nx || q[1] < 0 || q[1] >= mesh.ny || q[2] < 0 || q[2] >= mesh.nz) continue;
        const int b = L.act.index[mesh.cell(q[0], q[1], q[2])];
        if (b <= 0) continue;
        const std::size_t ab = static_cast<std::size_t>(b - 1);
        if (label[ab] >= 0 || !in_body(ab) || sign_of(ab) != sign_of(a)) continue;
        label[ab] = id;
        stack.push_back(ab);
      }
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& x, const Found& y) { return x.cells.size() > y.cells.size(); });

  const DecidedThresholds& th = e.thresholds;
  for (const Found& f : found) {
    EnsembleBody b;
    b.sign = sign_of(f.cells.front());
    b.cells = f.cells.size();
    // The zone: the body's columns and one around them.
    std::vector<char> zone(static_cast<std::size_t>(mesh.nx) * mesh.ny, 0);
    double vol = 0.0, dz_sum = 0.0;
    for (std::size_t a : f.cells) {
      const int c = cell_of[a];
      const int k = c % mesh.nz, i = (c / mesh.nz) % mesh.nx, j = c / (mesh.nz * mesh.nx);
      const double v = mesh.dx[i] * mesh.dy[j] * mesh.dz[k];
      vol += v;
      b.x += v * 0.5 * (mesh.xn[i] + mesh.xn[i + 1]);
      b.y += v * 0.5 * (mesh.yn[j] + mesh.yn[j + 1]);
      b.depth += v * (0.5 * (mesh.zn[k] + mesh.zn[k + 1]) - ground(i, j));
      dz_sum += v * mesh.dz[k];
      b.agreement += e.body_agreement[a];
      for (int jj = std::max(0, j - 1); jj <= std::min(mesh.ny - 1, j + 1); ++jj)
        for (int ii = std::max(0, i - 1); ii <= std::min(mesh.nx - 1, i + 1); ++ii)
          zone[static_cast<std::size_t>(jj) * mesh.nx + ii] = 1;
    }
    b.x /= vol;
    b.y /= vol;
    b.depth /= vol;
    const double cell_height = dz_sum / vol;
    b.agreement /= static_cast<double>(f.cells.size());
    // Each member's body in the zone.
    bool all_found = true;
    b.members.resize(e.members.size());
    for (std::size_t k = 0; k < e.members.size(); ++k) {
      const MemberResult& m = e.members[k];
      MemberBody& mbd = b.members[k];
      if (!m.counted) continue;
      double peak = 0.0;
      for (std::size_t a = 0; a < n; ++a) {
        const int c = cell_of[a];
        if (c < 0) continue;
        const int i = (c / mesh.nz) % mesh.nx, j = c / (mesh.nz * mesh.nx);
        if (zone[static_cast<std::size_t>(j) * mesh.nx + i]) peak = std::max(peak, b.sign * m.density[a]);
      }
      double peak_all = 0.0;
      for (double v : m.density) peak_all = std::max(peak_all, std::fabs(v));
      if (!(peak > 0.0) || peak < body_floor_share * peak_all) {
        all_found = false;
        continue;
      }
      double wsum = 0.0, dsum = 0.0, v_half = 0.0;
      for (std::size_t a = 0; a < n; ++a) {
        const int c = cell_of[a];
        if (c < 0) continue;
        const int k2 = c % mesh.nz, i = (c / mesh.nz) % mesh.nx, j = c / (mesh.nz * mesh.nx);
        if (!zone[static_cast<std::size_t>(j) * mesh.nx + i]) continue;
        const double v = b.sign * m.density[a];
        if (v < 0.5 * peak) continue;
        const double cv = mesh.dx[i] * mesh.dy[j] * mesh.dz[k2];
        v_half += cv;
        wsum += cv * v;
        dsum += cv * v * (0.5 * (mesh.zn[k2] + mesh.zn[k2 + 1]) - ground(i, j));
      }
      mbd.found = true;
      mbd.peak = b.sign * peak;
      mbd.depth = dsum / wsum;
      mbd.volume = v_half;
    }
    bool first = true;
    for (const MemberBody& mbd : b.members) {
      if (!mbd.found) continue;
      const double p = std::fabs(mbd.peak);
      if (first) {
        b.depth_min = b.depth_max = mbd.depth;
        b.peak_min = b.peak_max = p;
        b.volume_min = b.volume_max = mbd.volume;
        first = false;
      }
      b.depth_min = std::min(b.depth_min, mbd.depth);
      b.depth_max = std::max(b.depth_max, mbd.depth);
      b.peak_min = std::min(b.peak_min, p);
      b.peak_max = std::max(b.peak_max, p);
      b.volume_min = std::min(b.volume_min, mbd.volume);
      b.volume_max = std::max(b.volume_max, mbd.volume);
    }
    if (!first) {
      const double mean_depth = 0.5 * (b.depth_min + b.depth_max);
      b.depth_decided = all_found && b.depth_max - b.depth_min <=
                                         std::max(th.depth_spread_cells * cell_height, th.depth_spread_ratio * mean_depth);
      b.peak_decided = all_found && b.peak_max <= th.peak_ratio_max * b.peak_min;
      b.volume_decided = all_found && b.volume_max <= th.volume_ratio_max * b.volume_min;
    }
    b.decided = b.depth_decided && b.peak_decided && b.volume_decided && b.agreement >= th.agreement_min &&
                e.finished >= th.members_min;
    e.bodies.push_back(std::move(b));
  }
}

EnsembleLayout ensemble_layout(int threads, std::size_t members, int ranks, int member_threads) {
  EnsembleLayout l;
  const int T = std::max(1, threads);
  const int n = static_cast<int>(std::max<std::size_t>(members, 1));
  if (ranks > 1) {
    // The products of every rank meet at every step: one member at a time.
    l.member_threads = T;
    l.at_once = 1;
    return l;
  }
  l.member_threads = member_threads > 0 ? std::min(member_threads, T) : std::max(1, T / n);
  l.at_once = std::max(1, std::min(n, T / l.member_threads));
  return l;
}

namespace {

// What a member says while it runs beside others: its console, log and
// warning texts in order, handed to the caller's sink when the member is
// reported (so the log reads as if the members had run one after another).
class HeldSink : public OutputSink {
 public:
  void console(const std::string& text) override { items_.push_back({0, text}); }
  void log(const std::string& text) override { items_.push_back({1, text}); }
  void warning(const std::string& text) override { items_.push_back({2, text}); }
  void progress(long long, long long) override {}
  void replay(OutputSink& to) {
    for (const Item& it : items_) {
      if (it.kind == 0) to.console(it.text);
      else if (it.kind == 1) to.log(it.text);
      else to.warning(it.text);
    }
    items_.clear();
  }

 private:
  struct Item {
    int kind;
    std::string text;
  };
  std::vector<Item> items_;
};

}  // namespace

EnsembleResult run_ensemble(const EnsembleRun& run, const std::vector<EnsembleMember>& members,
                            const std::function<void(const MemberResult&)>& member_done) {
  EnsembleResult e;
  e.target = run.target;
  e.target_mode = run.settings.mode == 1;
  const std::size_t n = members.size();
  const std::vector<long> col = column_of_cells(run.file.mesh, run.file.above);
  // The set-up of every member, once, with every thread of the run.
  const DataClasses cls = classify_data(run.obs, run.file.mesh, run.file.above);
  std::vector<std::vector<double>> weights(n);
  for (std::size_t i = 0; i < n; ++i) weights[i] = member_weights(members[i], run, col, cls);

  const EnsembleLayout lay = ensemble_layout(omp_get_max_threads(), n, dist::size(), run.member_threads);
  e.at_once = lay.at_once;
  e.member_threads = lay.member_threads;
  const std::string each = std::to_string(lay.member_threads) + (lay.member_threads == 1 ? " thread" : " threads");
  to_log(lay.at_once > 1 ? "Ensemble: " + std::to_string(lay.at_once) + " members at a time, " + each + " each\n"
                         : "Ensemble: one member at a time, " + each + "\n");
  if (lay.at_once <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      e.members.push_back(run_member(run, members[i], col, weights[i]));
      if (member_done) member_done(e.members.back());
    }
    ensemble_statistics(run.P.L, e);
    return e;
  }

  // Side by side: lay.at_once threads of our own take the members in order,
  // each with lay.member_threads threads in its products.  A member's sums
  // depend on its own thread count only, never on which thread runs it or
  // when.  This thread reports the members in order as they end and looks
  // for an interruption meanwhile.
  e.members.resize(n);
  std::vector<HeldSink> held(n);
  std::vector<std::exception_ptr> failed(n);
  std::vector<char> done(n, 0);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable ended;
  auto worker = [&] {
    omp_set_num_threads(lay.member_threads);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) break;
      {
        const SinkScope scope(held[i]);
        try {
          e.members[i] = run_member(run, members[i], col, weights[i]);
        } catch (...) {
          failed[i] = std::current_exception();
          next.store(n);  // the run stops at this member: no other starts
        }
      }
      {
        const std::lock_guard<std::mutex> lock(mu);
        done[i] = 1;
      }
      ended.notify_one();
    }
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 0; t < lay.at_once; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // No more threads to be had: those started take every member.
    if (pool.empty()) {
      worker();
    }
  }
  std::size_t shown = 0;
  std::exception_ptr stop;
  while (shown < n) {
    {
      std::unique_lock<std::mutex> lock(mu);
      ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return done[shown] != 0; });
    }
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(mu);
        if (shown >= n || !done[shown]) break;
      }
      held[shown].replay(sink());
      if (failed[shown]) break;
      if (member_done) member_done(e.members[shown]);
      ++shown;
    }
    if (shown < n && failed[shown]) break;
    try {
      poll_interrupt();
    } catch (...) {
      stop = std::current_exception();
      break;
    }
  }
  for (std::thread& t : pool) t.join();
  if (stop) std::rethrow_exception(stop);
  if (shown < n && failed[shown]) std::rethrow_exception(failed[shown]);
  ensemble_statistics(run.P.L, e);
  return e;
}

}  // namespace vx
