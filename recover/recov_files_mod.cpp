/*
 * Formats and writes the output of a recovery run: the table's header and iteration rows,
 * per-component misfit comments, the resolution file, each iteration's predicted-data and density
 * pair, and the prior ensemble's density files and body table. RecovFilesObserver takes the run's
 * records. It writes its files only when files are enabled, on the root process and with the
 * problem P_ set, each headed by the run-id line when a run id is set. table_text writes whenever
 * out_ is open.
 */
#include "recov_files_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "atomic_file_mod.h"
#include "dist_mod.h"
#include "ensemble_mod.h"
#include "format_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "run_lock_mod.h"

namespace vx {

// Header lines begin with "! ", and mode 1 adds the chifact line and the target misfit. The
// initial norms are listed in Term order S, E, N, Z through term_norm, not in the Norms array's
// own order, then the total. The column headings follow the same order, so they sit over
// out_iteration_line's values.
std::string out_header(int mode, double chifact, const Norms& norms, double phid, double target, const Alphas& a) {
  std::string t;
  if (mode == 1) t += "! " + fmt_i(1, 4) + fmt_f(chifact, 8, 4) + "   !! mode, chifact\n";
  for (int q = 0; q < term_count; ++q)
    t += "! " + fmt_es(term_norm(norms, q), 12, 4) + "   !! initial norm " + term_letter(q) + "\n";
  t += "! " + fmt_es(norms[norm_total], 12, 4) + "   !! initial norm total\n";
  t += "! " + fmt_es(phid, 12, 4) + "   !! initial misfit\n";
  if (mode == 1) t += "! " + fmt_es(target, 12, 4) + "   !! target data misfit\n";
  t += "! " + fmt_g(a.S, 10, 3) + fmt_g(a.E, 10, 3) + fmt_g(a.N, 10, 3) + fmt_g(a.Z, 10, 3) + "   !! alpha values\n";
  t += "\n! iter";
  for (const char* h : {"beta", "data misfit"}) t += rjust(h, 14);
  for (int q = 0; q < term_count; ++q) t += rjust(std::string("norm ") + term_letter(q), 14);
  t += rjust("model norm", 14);
  t += "  total objective  CG iterations  truncated cells\n";
  return t;
}

// Fields match out_header's headings: the term norms in S, E, N, Z order, then norms[norm_total]
// as the model norm.
std::string out_iteration_line(int it, double beta, double phid, const Norms& norms, double phi, int niter,
                               int ntrunc) {
  std::string row = fmt_i(it, 6) + fmt_es(beta, 14, 6) + fmt_es(phid, 14, 6);
  for (int q = 0; q < term_count; ++q) row += fmt_es(term_norm(norms, q), 14, 6);
  return row + fmt_es(norms[norm_total], 14, 6) + "  " + fmt_es(phi, 14, 6) + "     " + fmt_i(niter, 9) + "     " +
         fmt_i(ntrunc, 9) + "\n";
}

// The four p values at width 5 with two decimals, then the threshold, with no newline.
std::string irls_comment(const double p[4], double eps) {
  return "  ! IRLS p=" + fmt_f(p[0], 5, 2) + fmt_f(p[1], 5, 2) + fmt_f(p[2], 5, 2) + fmt_f(p[3], 5, 2) +
         " eps=" + fmt_es(eps, 10, 3);
}

// One comment line per component in list order; an empty list gives an empty string.
std::string component_misfit_comments(const std::vector<ComponentMisfit>& list) {
  std::string t;
  for (const ComponentMisfit& c : list)
    t += "! " + fmt_es(c.phid, 12, 4) + fmt_i(c.ndata, 8) + "   !! misfit, data of " + component_name(c.component) +
         "\n";
  return t;
}

std::string resolution_file_text(const CellLayout& L, const std::vector<double>& diag) {
  // Inactive cells have no resolution: their values are 0, not the fixed
  // densities a model file gives them.
  ActiveCells act = L.act;
  // act is a copy, so zeroing its values leaves L.act as it was.
  std::fill(act.inactive_values.begin(), act.inactive_values.end(), 0.0);
  std::fill(act.m_inf.begin(), act.m_inf.end(), 0.0);
  return model_file_text(L.mesh, act, diag, {}, L.above);
}

void RecovFilesObserver::resolution(const ModelResolutionRecord& r) {
  // Nothing is written with files off, away from the root process, without the problem or without
  // a diagonal.
  if (!write_files_ || !dist::root() || !P_ || !r.diag) return;
  const std::string head = run_id_.empty() ? std::string() : run_id_line(run_id_);
  write_file_atomic(resolution_file_name, head + resolution_file_text(P_->L, *r.diag));
}

void RecovFilesObserver::table_text(const std::string& text) {
  if (!out_) return;
  // Flushed after each write so the table on disk keeps up with the run.
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void RecovFilesObserver::iteration(const IterationRecord& r) {
  std::string row = out_iteration_line(r.it, r.beta, r.phid, r.norms, r.phi, r.niter, r.ntrunc);
  // The comment goes before the row's final newline, keeping it on the same line.
  if (!r.comment.empty()) row.insert(row.size() - 1, r.comment);
  // The pair is written all or nothing, the .den last: a vxrecov_NNN.den
  // exists only beside the complete .pre of the same iteration.  Under
  // mpirun every process holds the same model and data; the first writes.
  // The row follows its pair: a run killed in between leaves a pair without
  // a row (which the report does not take), never a row without its pair.
  if (write_files_ && dist::root() && P_) {
    const std::string head = run_id_.empty() ? std::string() : run_id_line(run_id_);
    write_file_pair_atomic(iteration_file_name("vxrecov", "pre", r.it), head + iteration_data_text(P_->obs, *r.pred),
                           iteration_file_name("vxrecov", "den", r.it),
                           head + model_file_text(P_->L.mesh, P_->L.act, *r.m, *cell_weight_, P_->L.above));
  }
  table_text(row + component_misfit_comments(r.component_misfit));
}

// Expands values to the whole mesh, walking j, then i, then k down each column. The first na cells
// of a column stay at air; na is above clamped to [0, nz], and 0 when above is empty. An active
// cell takes values[a - 1], or other when a is past the end or negative. The z-th inactive cell of
// the walk takes inactive_values[z], counted even above the ground. With fixed, that value is
// divided by the cell weight when it is positive, so 0.6 at weight 2 gives 0.3; without fixed the
// cell gets other.
std::vector<double> ensemble_full_values(const CellLayout& L, const std::vector<double>& cell_weight,
                                         const std::vector<double>& values, bool fixed, double other, double air) {
  const Mesh& mesh = L.mesh;
  std::vector<double> out(mesh.ncells(), air);
  std::size_t r = 0, z = 0;  // matrix column, fixed cell
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i) {
      const int na = L.above.empty() ? 0 : std::min(std::max(L.above[column_index(mesh, i, j)], 0), mesh.nz);
      for (int k = 0; k < mesh.nz; ++k) {
        const std::size_t c = mesh.cell(i, j, k);
        const int a = L.act.index[c];
        if (a == 0) {
          const double x = z < L.act.inactive_values.size() ? L.act.inactive_values[z] : 0.0;
          ++z;
          if (k >= na) out[c] = fixed ? (r < cell_weight.size() && cell_weight[r] > 0.0 ? x / cell_weight[r] : x) : other;
        } else if (k >= na) {
          out[c] = a > 0 && static_cast<std::size_t>(a - 1) < values.size() ? values[static_cast<std::size_t>(a - 1)]
                                                                            : other;
        }
        // Only cells at or below na advance r, so r indexes cell_weight by matrix column.
        if (k >= na) ++r;
      }
    }
  return out;
}

std::string ensemble_model_text(const CellLayout& L, const std::vector<double>& cell_weight,
                                const std::vector<double>& values, bool fixed, double other) {
  // Air cells are written as -100; reserve allows about 13 characters per value plus a margin.
  const std::vector<double> full = ensemble_full_values(L, cell_weight, values, fixed, other, -100.0);
  std::string text;
  text.reserve(full.size() * 13 + 64);
  for (double v : full) {
    append_es(text, v, 12, 5);
    text += '\n';
  }
  return text;
}

// A body's figures as a reader compares them: positions and depths to the
// metre, densities and volumes to three figures (whole cubic metres below a
// million).
namespace {
// Whole metres. A small negative that rounds to zero, such as -0.3, prints "-0" and is replaced by
// "0".
std::string fmt_metres(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return std::strcmp(buf, "-0") == 0 ? std::string("0") : std::string(buf);
}
std::string fmt_sig3(double v) {
  char buf[48];
  const double a = std::fabs(v);
  // From 1e3 up to below 1e6 this gives whole numbers (12345.6 gives 12346), else three
  // significant figures (1234567 gives 1.23e+06, 0.012345 gives 0.0123).
  std::snprintf(buf, sizeof buf, a >= 1e3 && a < 1e6 ? "%.0f" : "%.3g", v);
  return buf;
}
}  // namespace

// Lays out the member table, with names padded to 16 and end texts to 32 characters but never cut.
// Then come the target in target mode, the members that are the run's own stage, and the decision
// thresholds. Last, for each body, its heading, one line per member and the ranges with their
// decisions.
std::string ensemble_table_text(const EnsembleResult& e) {
  std::string t = "! prior ensemble of the sparse stage: " + std::to_string(e.members.size()) + " members, " +
                  std::to_string(e.finished) + " in the statistics\n";
  t += "! member          end                              steps   CG passes   misfit        beta\n";
  for (const MemberResult& m : e.members) {
    std::string name = m.member.name();
    name.resize(std::max<std::size_t>(name.size(), 16), ' ');
    std::string end = member_end_text(m);
    end.resize(std::max<std::size_t>(end.size(), 32), ' ');
    t += name + end + fmt_i(m.steps, 6) + fmt_i(static_cast<int>(m.cg), 12) + fmt_es(m.phid, 12, 4) +
         fmt_es(m.beta, 12, 4) + "\n";
  }
  if (e.target_mode) t += "! target misfit " + fmt_es(e.target, 12, 4) + "\n";
  for (const MemberResult& m : e.members)
    if (m.own_stage) t += "! " + m.member.name() + ": the run's own sparse stage (its prior is the run's)\n";
  const DecidedThresholds& th = e.thresholds;
  t += "\n! bodies: face-connected cells of one sign of the mean that at least half of the members count as part\n"
       "! of a body (above half of the member's peak of that sign); per member, in the body's columns and one\n"
       "! around them: peak (g/cm3), depth of the centre below the ground (m), volume above half the peak (m3).\n"
       "! statistics over the members that ran to their end with the misfit within " +
       fmt_short(100.0 * member_misfit_band) + " % of the target\n"
       "! decided: at least " + std::to_string(th.members_min) + " members in the statistics and each finds it, "
       "centre depths within max(" + fmt_short(th.depth_spread_cells) +
       " cells, " + fmt_short(th.depth_spread_ratio) + " x depth), peaks within a factor " +
       fmt_short(th.peak_ratio_max) + ", volumes within a factor " + fmt_short(th.volume_ratio_max) +
       ", agreement >= " + fmt_short(th.agreement_min) + "\n";
  int nb = 0;
  for (const EnsembleBody& b : e.bodies) {
    ++nb;
    t += "\nbody " + std::to_string(nb) + (b.sign > 0 ? " positive" : " negative") + ", " + std::to_string(b.cells) +
         (b.cells == 1 ? " cell" : " cells") + ", centre x " + fmt_metres(b.x) + " y " + fmt_metres(b.y) + " depth " +
         fmt_metres(b.depth) + " m, agreement " + fmt_f(b.agreement, 0, 2) + "\n";
    // Bounded by both sizes, so a body's member list longer or shorter than e.members reads
    // nothing out of range; members are matched by position.
    for (std::size_t k = 0; k < b.members.size() && k < e.members.size(); ++k) {
      std::string name = e.members[k].member.name();
      name.resize(std::max<std::size_t>(name.size(), 16), ' ');
      const MemberBody& m = b.members[k];
      // A member outside the statistics is marked left out whether or not the body was found in
      // it.
      if (!e.members[k].counted) {
        t += "  " + name + "  left out\n";
        continue;
      }
      if (!m.found) {
        t += "  " + name + "  not found\n";
        continue;
      }
      t += "  " + name + fmt_es(m.peak, 12, 4) + fmt_es(m.depth, 12, 4) + fmt_es(m.volume, 12, 4) + "\n";
    }
    t += "  peak " + fmt_sig3(b.peak_min) + " to " + fmt_sig3(b.peak_max) + " g/cm3 (" +
         (b.peak_decided ? "decided" : "not decided") + "), depth of the centre " + fmt_metres(b.depth_min) + " to " +
         fmt_metres(b.depth_max) + " m (" + (b.depth_decided ? "decided" : "not decided") + "), volume " +
         fmt_sig3(b.volume_min) + " to " + fmt_sig3(b.volume_max) + " m3 (" +
         (b.volume_decided ? "decided" : "not decided") + "): " +
         (b.decided ? "decided" : "not decided") + "\n";
  }
  if (e.bodies.empty()) t += "\nno body: no cell is part of a body in half of the members\n";
  return t;
}

void RecovFilesObserver::ensemble(const EnsembleResult& e) {
  if (!write_files_ || !dist::root() || !P_) return;
  const std::string head = run_id_.empty() ? std::string() : run_id_line(run_id_);
  // Only finished members get a file of their own. The mean is written with fixed, its inactive
  // cells taking their fixed values. Spread, sign agreement and body agreement are not, so their
  // inactive cells take other: 1 for the sign agreement and 0 for the rest.
  for (const MemberResult& m : e.members)
    if (m.finished)
      write_file_atomic("vxrecov_ens_" + m.member.name() + ".den",
                        head + ensemble_model_text(P_->L, *cell_weight_, m.density, true, 0.0));
  write_file_atomic("vxrecov_ens_mean.den", head + ensemble_model_text(P_->L, *cell_weight_, e.mean, true, 0.0));
  write_file_atomic("vxrecov_ens_spread.den", head + ensemble_model_text(P_->L, *cell_weight_, e.spread, false, 0.0));
  write_file_atomic("vxrecov_ens_sign.den",
                    head + ensemble_model_text(P_->L, *cell_weight_, e.sign_agreement, false, 1.0));
  write_file_atomic("vxrecov_ens_body.den",
                    head + ensemble_model_text(P_->L, *cell_weight_, e.body_agreement, false, 0.0));
  write_file_atomic("vxrecov_ensemble.txt", head + ensemble_table_text(e));
}

}  // namespace vx
