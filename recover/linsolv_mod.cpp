#include "linsolv_mod.h"

#include <cmath>
#include <cstdio>

#include "alloc_guard.h"
#include "model_objective_mod.h"
#include "format_mod.h"
#include "frame_mod.h"

namespace vx {

void eval_misfit(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& dobs,
                 std::vector<double>& pred, double& phid) {
  if (pred.size() != dobs.size()) pred.assign(dobs.size(), 0.0);
  gprod_fixed(P.G, P.columns, m, pred);
  phid = 0.0;
  for (std::size_t i = 0; i < dobs.size(); ++i) phid += (pred[i] - dobs[i]) * (pred[i] - dobs[i]);
}

void eval_objective(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
                    const std::vector<double>& dobs, std::vector<double>& pred, double& phid, Norms& norms) {
  eval_misfit(P, m, dobs, pred, phid);
  norms = P.objective.norms(P.smooth_mod_dif, m, mref);
}

double model_objective(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
                       const Norms& norms) {
  if (P.objective.fixed_gradient().empty()) return norms[0];
  return P.objective.value(P.smooth_mod_dif, m, mref);
}

std::string bound_cells_note(long long at_bound, long long ncell) {
  std::string t = std::to_string(at_bound) + " of " + std::to_string(ncell) + " cells are at a bound.\n";
  // Most cells pinned to a bound: the model cannot follow the data, which is
  // what data in other units than the model (uGal against g/cm3, kg/m3) or
  // bounds too narrow for the anomaly look like.
  if (ncell > 0 && 2 * at_bound >= ncell)
    t += "Most cells held at a bound point at units (data and sd in mGal, models and bounds in g/cm3)\n"
         "or at bounds too narrow for the data.\n";
  return t;
}

void held_cell_step(HeldCells held, const double* g, std::vector<double>& dm) {
  double Z = 0.0, Y = 0.0;
  for (double v : dm) Z = std::max(Z, std::fabs(v));
  for (std::size_t k = 0; k < held.count; ++k) Y = std::max(Y, std::fabs(g[k]));
  if (!(Y > 0.0)) return;  // no held cell has a gradient: nothing moves
  const double X = Z < Y ? Z / Y / 10.0 : 1.0;
  for (std::size_t k = 0; k < held.count; ++k) {
    double& v = dm[static_cast<std::size_t>(held.cell[k])];
    v = v + X * g[k];
  }
}

void held_cell_step(const std::vector<int>& mask, const std::vector<double>& rhs, std::vector<double>& dm) {
  std::vector<int> cells;
  std::vector<double> g;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] == 0) {
      cells.push_back(static_cast<int>(i));
      g.push_back(rhs[i]);
    }
  held_cell_step(HeldCells{cells.data(), cells.size()}, g.data(), dm);
}

void project_on_bounds(std::vector<double>& m, const Bounds& b, std::vector<int>& trunc, int& ntrunc) {
  trunc.clear();
  try {
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i] <= b.lower[i]) m[i] = b.lower[i];
      else if (m[i] >= b.upper[i]) m[i] = b.upper[i];
      else continue;
      trunc.push_back(static_cast<int>(i));
    }
  } catch (const std::bad_alloc&) {
    report_allocation_failure("linsolv");
  }
  ntrunc = static_cast<int>(trunc.size());
}

StepWork::StepWork(const InversionProblem& P)
    : part(node_cells(P)),
      system(static_cast<std::size_t>(P.objective.ncell()), part),
      cg(static_cast<std::size_t>(P.objective.ncell()), part),
      rhs_work(static_cast<std::size_t>(P.G.height()), 0) {
  // rhs_work's cell vectors, the solve's right-hand side and the trial model
  // are lent by the CG work (step): the four would otherwise add 32 bytes
  // per cell to the peak.
  const std::size_t n = static_cast<std::size_t>(P.objective.ncell()), ndata = static_cast<std::size_t>(P.G.height());
  assign_or_stop(dm, n, 0.0, "linsolv");
  assign_or_stop(pred_new, ndata, 0.0, "linsolv");
}

namespace {

// The step; false when the halving gives up (the state then as on entry if
// may_fail, else the stop).
bool step(const InversionProblem& P, const StepData& d, BoundedStepState& st, StepWork& w, const StepControls& c,
          std::vector<double>& m, std::vector<double>& pred, StepFit& fit, bool may_fail) {
  const Bounds& bounds = d.bounds;
  const std::vector<double>& mref = d.mref;
  const std::vector<double>& dobs = d.dobs;
  const double beta = c.beta;
  const int n = P.objective.ncell();
  const std::size_t nn = static_cast<std::size_t>(n);
  if (w.dm.size() != nn || w.pred_new.size() != pred.size()) internal_stop("linsolv: work sizes");
  const double phi_old = model_objective(P, m, mref, fit.norms) * beta + fit.phid;
  fit.phi = phi_old;
  if (st.first_call) {
    st.trunc.clear();
    st.ntrunc = 0;
    st.niter = 0;
    st.first_call = false;
  }
  if (st.trunc.size() != static_cast<std::size_t>(st.ntrunc)) internal_stop("linsolv: held-cell list");

  std::vector<double>& dm = w.dm;
  // The right-hand side of the solve is the CG's r: cgc reads b only to
  // form r = b - A x, element by element, so the two may be one vector.
  std::vector<double>& b = w.cg.r;
  // step_rhs's two cell vectors are the CG's p and q, free until the solve.
  std::swap(w.rhs_work.d, w.cg.p);
  std::swap(w.rhs_work.q, w.cg.q);
  step_rhs(P, m, mref, dobs, pred, beta, b, w.rhs_work);
  std::swap(w.rhs_work.d, w.cg.p);
  std::swap(w.rhs_work.q, w.cg.q);

  // The cells held on entry (the last accepted step's list) leave the solve:
  // their right-hand side is kept aside for their own step, and their
  // entries of b become 0 (0 times the value, as a 0/1 mask gives them).
  // With b and the product's rows zero there, the residual and the
  // directions of the solve stay zero on them, preconditioned or not.
  const HeldCells held{st.trunc.data(), st.trunc.size()};
  try {
    w.held_rhs.resize(held.count);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("linsolv");
  }
  std::fill(dm.begin(), dm.end(), 0.0);  // the solve starts from no change
  for (std::size_t k = 0; k < held.count; ++k) {
    const std::size_t i = static_cast<std::size_t>(held.cell[k]);
    w.held_rhs[k] = b[i];
    b[i] = 0.0 * b[i];
  }
  const bool any_free = held.count < nn;

  fit.cg = CgResult{0, 0.0, CgStatus::zero_rhs};
  if (any_free) {
    SystemMultWork& work = w.system;
    const SystemOperator A = [&](const std::vector<double>& x, std::vector<double>& y) {
      system_mult(P, held, x, y, beta, work);
    };
    fit.cg = pcg_solve(n, b, dm, SystemDiagonals{d.gdiag, d.wdiag, beta}, c.tol, c.maxit, A, w.cg);
    st.niter = fit.cg.niter;
  }
  held_cell_step(held, w.held_rhs.data(), dm);

  const int nheld = st.ntrunc;
  if (may_fail) {
    try {
      w.held.assign(st.trunc.begin(), st.trunc.end());
    } catch (const std::bad_alloc&) {
      report_allocation_failure("linsolv");
    }
  }
  // The trial model takes the CG's residual vector, free after the solve.
  std::vector<double>& m_new = w.cg.r;
  std::vector<double>& pred_new = w.pred_new;
  double phid_new = 0.0;
  Norms norms_new{};
  double s = 1.0;
  for (;;) {
    for (std::size_t i = 0; i < nn; ++i) m_new[i] = m[i] + s * dm[i];
    project_on_bounds(m_new, bounds, st.trunc, st.ntrunc);
    if (st.ntrunc > 0 && st.ntrunc == n) {
      StepStop stop;
      stop.at_bound = n;
      stop.ncell = n;
      stop.cg = fit.cg;
      stop.controls = c;
      throw stop;
    }
    eval_objective(P, m_new, mref, dobs, pred_new, phid_new, norms_new);
    const double phi_new = model_objective(P, m_new, mref, norms_new) * beta + phid_new;
    if (phi_old > phi_new) {
      fit.phi = phi_new;
      break;
    }
    s = s * 0.5;
    if (s < 1e-5) {
      if (!may_fail) {
        StepStop stop;
        stop.code = StepStop::Code::no_descent;
        stop.at_bound = st.ntrunc;
        stop.ncell = n;
        stop.cg = fit.cg;
        stop.controls = c;
        throw stop;
      }
      st.trunc.swap(w.held);
      st.ntrunc = nheld;
      fit.ntrunc = st.ntrunc;
      fit.niter = st.niter;
      return false;
    }
  }
  m.swap(m_new);
  pred.swap(pred_new);
  fit.phid = phid_new;
  fit.norms = norms_new;
  fit.ntrunc = st.ntrunc;
  fit.niter = st.niter;
  return true;
}

}  // namespace

CgReport cg_report(const CgResult& r, const StepControls& c) {
  CgReport t;
  const std::string passes = std::to_string(r.niter) + (r.niter == 1 ? " pass" : " passes");
  if (r.status == CgStatus::breakdown) {
    t.log = "     CG: breakdown after " + passes + ", relative residual " + fmt_sci(r.resid, 3) + "\n";
    t.warning = "\nWARNING: the conjugate-gradient solve of this step broke down after " + passes +
                ": the system is not\n         positive definite on the free cells (a direction of non-positive or "
                "non-finite curvature).\n         The step goes on from the last iterate, relative residual " +
                fmt_sci(r.resid, 3) + ".\n";
  } else if (r.status == CgStatus::iteration_limit && !c.inexact) {
    const std::string limit = std::to_string(c.maxit) + (c.maxit == 1 ? " pass" : " passes");
    t.log = "     CG: iteration limit of " + limit + " reached, relative residual " + fmt_sci(r.resid, 3) + " (tolerance " +
            fmt_sci(c.tol, 3) + ")\n";
    t.warning = "\nWARNING: the conjugate-gradient solve of this step stopped at its limit of " + limit +
                " with the relative\n         residual " + fmt_sci(r.resid, 3) + " above the tolerance " + fmt_sci(c.tol, 3) +
                ": the step is not converged.\n";
  }
  return t;
}

void write_cg_report(const CgReport& r) {
  if (!r.log.empty()) to_log(r.log);
  if (!r.warning.empty()) warn_both(r.warning);
}

void bounded_cg_step(const InversionProblem& P, const StepData& d, BoundedStepState& st, StepWork& work, const StepControls& c,
             std::vector<double>& m, std::vector<double>& pred, StepFit& fit) {
  step(P, d, st, work, c, m, pred, fit, false);
}

bool bounded_cg_step_try(const InversionProblem& P, const StepData& d, BoundedStepState& st, StepWork& work,
                 const StepControls& c, std::vector<double>& m, std::vector<double>& pred, StepFit& fit) {
  return step(P, d, st, work, c, m, pred, fit, true);
}

}  // namespace vx
