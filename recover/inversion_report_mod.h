// The output step of the inversion loop: the loop hands its records and
// numbers to an InversionObserver; this one formats them into the console
// and log lines of the progress and the lines of the table, and hands the
// table and every iteration on to the observer of the results (vxrecov's
// files, the Python module's table).  The stops of the loop (LoopStop) get
// their ERROR text here too.
#pragma once
#include <string>
#include <vector>

#include "inversion_mod.h"

namespace vx {

class InversionReport : public InversionObserver {
 public:
  // io: the loop's settings (mode, norms, controls); results: the observer
  // of the results (none: progress lines only).  The components present in
  // the data are found once, here.
  InversionReport(const InversionOutput& io, const ObsSet& obs, const std::vector<double>& dobs,
                  InversionObserver* results);

  void setup(const InversionProblem& P, const std::vector<double>& cell_weight) override;
  void finish(const std::vector<double>& m, const std::vector<double>& pred) override;
  void table_text(const std::string& text) override;
  void iteration(const IterationRecord& r) override;
  void loop_start(double phid, const Norms& norms, double target, const std::vector<double>& pred) override;
  void heading(int it, double beta) override;
  void solver_note(const SolverNote& n) override;
  void stage_begin(const StageBegin& b) override;
  void sparse_change(const SparseStep& s) override;
  void stage_finished(const StageEnd& e) override;
  void resolution(const ModelResolutionRecord& r) override;
  void ensemble_member(const MemberResult& m) override;
  void ensemble(const EnsembleResult& e) override;

  // The ERROR text of a stop of the loop.
  std::string stop_text(const LoopStop& s) const;

 private:
  std::vector<ComponentMisfit> misfits(const std::vector<double>& pred) const;
  void repeat(double beta, int niter);
  void hybrid_solve(const HybridResult& r, double phid, int newly, int released, double target);
  void hybrid_missed(const HybridOutcome& o);
  void hybrid_row(const HybridOutcome& o, double target);

  const InversionOutput& io_;
  const ObsSet& obs_;
  const std::vector<double>& dobs_;
  InversionObserver* results_;
  std::vector<Component> present_;
};

// A step's stop at the edge: the report of its solve, then the stop with
// its ERROR text ("Error: All cells reach the bounds!", "Not able to reduce
// the objective function.").
[[noreturn]] void report_step_stop(const StepStop& s);

}  // namespace vx
