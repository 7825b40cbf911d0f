#include "recov_files_mod.h"

#include <algorithm>

#include "atomic_file_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "run_lock_mod.h"

namespace vx {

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

std::string out_iteration_line(int it, double beta, double phid, const Norms& norms, double phi, int niter,
                               int ntrunc) {
  std::string row = fmt_i(it, 6) + fmt_es(beta, 14, 6) + fmt_es(phid, 14, 6);
  for (int q = 0; q < term_count; ++q) row += fmt_es(term_norm(norms, q), 14, 6);
  return row + fmt_es(norms[norm_total], 14, 6) + "  " + fmt_es(phi, 14, 6) + "     " + fmt_i(niter, 9) + "     " +
         fmt_i(ntrunc, 9) + "\n";
}

std::string irls_comment(const double p[4], double eps) {
  return "  ! IRLS p=" + fmt_f(p[0], 5, 2) + fmt_f(p[1], 5, 2) + fmt_f(p[2], 5, 2) + fmt_f(p[3], 5, 2) +
         " eps=" + fmt_es(eps, 10, 3);
}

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
  std::fill(act.inactive_values.begin(), act.inactive_values.end(), 0.0);
  std::fill(act.m_inf.begin(), act.m_inf.end(), 0.0);
  return model_file_text(L.mesh, act, diag, {}, L.above);
}

void RecovFilesObserver::resolution(const ModelResolutionRecord& r) {
  if (!write_files_ || !dist::root() || !P_ || !r.diag) return;
  const std::string head = run_id_.empty() ? std::string() : run_id_line(run_id_);
  write_file_atomic(resolution_file_name, head + resolution_file_text(P_->L, *r.diag));
}

void RecovFilesObserver::table_text(const std::string& text) {
  if (!out_) return;
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void RecovFilesObserver::iteration(const IterationRecord& r) {
  std::string row = out_iteration_line(r.it, r.beta, r.phid, r.norms, r.phi, r.niter, r.ntrunc);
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

}  // namespace vx
