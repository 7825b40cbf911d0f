// The files of a vxrecov run: the table in "vxrecov.out" (its heading,
// the iteration rows, the comments after a row) and the pair
// vxrecov_NNN.pre / vxrecov_NNN.den of every iteration, written by the
// observer of the results that vxrecov hands to the loop.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "inversion_mod.h"

namespace vx {

// Lines of "vxrecov.out".
std::string out_header(int mode, double chifact, const Norms& norms, double phid, double target, const Alphas& a);
std::string out_iteration_line(int it, double beta, double phid, const Norms& norms, double phi, int niter,
                               int ntrunc);

// The comment lines of vxrecov.out with the misfit of each component, one
// per component: "! <misfit ES12.4> <count I8>   !! misfit, data of <name>".
std::string component_misfit_comments(const std::vector<ComponentMisfit>& list);

// The comment that follows an IRLS row of "vxrecov.out":
// "  ! IRLS p= 0.00 0.00 0.00 0.00 eps= 1.234E-03".
std::string irls_comment(const double p[4], double eps);

// The values of every mesh cell (air cells `air`), and the text of a model
// file of them (one value per mesh cell, ES12.5, air cells -100), of values
// on the active cells; the fixed cells below the ground take
// their fixed density (fixed = true: the mean of an ensemble, a member) or
// `other` (a spread, an agreement).
std::vector<double> ensemble_full_values(const CellLayout& L, const std::vector<double>& cell_weight,
                                         const std::vector<double>& values, bool fixed, double other, double air);
std::string ensemble_model_text(const CellLayout& L, const std::vector<double>& cell_weight,
                                const std::vector<double>& values, bool fixed, double other);

// The tables of "vxrecov_ensemble.txt": the members (end, steps, CG passes,
// misfit) and the bodies (centre, agreement, and per member the peak, the
// depth of the centre and the volume; decided or not, and why).
std::string ensemble_table_text(const EnsembleResult& e);

// vxrecov's outputs: the table in "vxrecov.out" (out; nothing when null) and
// the pair vxrecov_NNN.pre / vxrecov_NNN.den of every iteration, written all
// or nothing by the first process only when write_files.
// The file of the model resolution of a run.
constexpr const char* resolution_file_name = "vxrecov_resolution.den";

// The text of that file: the diagonal (active cells, in the order of act)
// on the mesh, 0 on the inactive cells, -100 in the air.
std::string resolution_file_text(const CellLayout& L, const std::vector<double>& diag);

class RecovFilesObserver : public InversionObserver {
 public:
  RecovFilesObserver(const InversionProblem& P, const std::vector<double>& cell_weight, std::FILE* out,
                     bool write_files)
      : P_(&P), cell_weight_(&cell_weight), out_(out), write_files_(write_files) {}
  // The problem comes with setup().
  RecovFilesObserver(std::FILE* out, bool write_files) : out_(out), write_files_(write_files) {}
  void setup(const InversionProblem& P, const std::vector<double>& cell_weight) override {
    P_ = &P;
    cell_weight_ = &cell_weight;
  }
  void table_text(const std::string& text) override;
  // The pair of the iteration first, then its row: a row of vxrecov.out
  // always has its complete pair beside it.
  void iteration(const IterationRecord& r) override;
  // The model resolution of the smooth stage: "vxrecov_resolution.den"
  // (resolution_file_name), all or nothing, a model file with the diagonal
  // on the active cells and 0 on the others (-100 in the air).
  void resolution(const ModelResolutionRecord& r) override;
  // A prior ensemble: each finished member's model
  // ("vxrecov_ens_<member>.den"), the mean, spread and agreements
  // ("vxrecov_ens_mean.den", "vxrecov_ens_spread.den", "vxrecov_ens_sign.den",
  // "vxrecov_ens_body.den") and the tables ("vxrecov_ensemble.txt"), each all
  // or nothing.
  void ensemble(const EnsembleResult& e) override;
  // The run identifier written at the head of every pair ("! run
  // identifier: <id>"; none when empty).
  void set_run_id(const std::string& id) { run_id_ = id; }

 private:
  const InversionProblem* P_ = nullptr;
  const std::vector<double>* cell_weight_ = nullptr;
  std::FILE* out_;
  bool write_files_;
  std::string run_id_;
};

}  // namespace vx
