#!/usr/bin/python3
"""The prior ensemble of the sparse stage on the families of sparse_cases.py.

  bench/ensemble_bench.py [--set design|test|both] [--build DIR] [--threads N] [--keep DIR] [--rerun]
                          [--depth-ratio R] [--depth-cells C] [--peak-ratio P] [--volume-ratio V]
                          [--agreement A] [--repeat R] [--member-threads K] [case ...]
  bench/ensemble_bench.py --cost [--method hybrid] [--set ...] [--repeat R] [--keep DIR] [case ...]

Each case is made as bench/sparse_bench.py makes it (vxweight depth, daub2,
line 10 null, SPARSE 0 0 0 0) and vxrecov runs with N threads and an
ENSEMBLE line (the default members: depth weighting beta 2 and 3, sensitivity
weighting, the length scales halved and doubled).  The run's own sparse model
is its last model; the depth2 member is that stage (the run's prior).

Per true body it prints what the run's own sparse model makes of it
(peak/true and the share of its half-peak region inside it, sparse_eval):
"recovered" when the peak lies in [0.6, 1.6] and at least half of the
region is inside, else "missed"; and what the ensemble says of the body
there: the ensemble body of the same sign whose centre lies over the true
body's columns (one column of margin) and closest to its centre, with its
members' peaks and centre depths, and "decided" or "undecided" (no ensemble
body there counts as undecided).  The confusion table over all bodies
follows: decided/undecided against recovered/missed.

The decision is vxrecov's (vxrecov_ensemble.txt); with the threshold
options it is made again here from the members' rows of that table, so that
thresholds can be tried on the design set without running vxrecov again
(the defaults are those of recover/ensemble_mod.h).

Cost, measured in the run itself: the ensemble's time (its line in
vxrecov.log) over the run's own sparse stage's time (the times of its
iterations), the median of --repeat runs; and the members' CG passes over
the stage's (members run again only: not the run's own stage).  With
--member-threads K every member has K threads (K = N: one member at a time).

--cost measures the ensemble against one sparse stage from three runs of
each case, taken in turn --repeat times: without the SPARSE line (the smooth
stage alone), with it, and with it and the ENSEMBLE line.  Per run the wall
time and the CPU time of vxrecov (user + system); the sparse stage is the run
with SPARSE less the smooth run, the ensemble the run with ENSEMBLE less the
run with SPARSE; medians over the repeats.  The stage's time from the log
(its iterations' times) is printed beside.  --method hybrid adds
"METHOD hybrid" to every run.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparse_cases  # noqa: E402
import sparse_eval  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_folder(work, name):
    """A fresh folder work/name holding links to the case's data and matrix; the case's control file."""
    d = os.path.join(work, name)
    subprocess.run(["rm", "-rf", d])
    os.makedirs(d)
    for f in ("obs.grv", "vxrecov.mtx"):
        os.symlink(os.path.join(work, f), os.path.join(d, f))
    return d, open(os.path.join(work, "vxrecov.inp")).read()


def run_recov(binary, work, name, threads, member_threads=0):
    """vxrecov with an ENSEMBLE line in work/name; its wall-clock time and the times of its log."""
    d, text = run_folder(work, name)
    with open(os.path.join(d, "vxrecov.inp"), "w") as f:
        f.write(text + "ENSEMBLE\n")
    env = dict(os.environ)
    if member_threads > 0:
        env["VX_ENSEMBLE_MEMBER_THREADS"] = str(member_threads)
    t0 = time.monotonic()
    r = subprocess.run([binary("vxrecov"), "vxrecov.inp", str(threads)], cwd=d, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, env=env)
    seconds = time.monotonic() - t0
    if r.returncode != 0:
        raise SystemExit("vxrecov failed in %s\n%s" % (d, r.stdout[-2000:]))
    return d, seconds


def run_variant(binary, work, name, threads, variant, method):
    """vxrecov in work/name on the case's control file: variant "smooth" (no SPARSE line), "sparse" or
    "ensemble" (SPARSE and ENSEMBLE); its wall and CPU seconds (user + system of the child)."""
    d, text = run_folder(work, name)
    if variant == "smooth":
        text = re.sub(r"^SPARSE .*\n", "", text, flags=re.M)
    if method:
        text += "METHOD %s\n" % method
    if variant == "ensemble":
        text += "ENSEMBLE\n"
    with open(os.path.join(d, "vxrecov.inp"), "w") as f:
        f.write(text)
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run([binary("vxrecov"), "vxrecov.inp", str(threads)], cwd=d, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    wall = time.monotonic() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise SystemExit("vxrecov failed in %s\n%s" % (d, r.stdout[-2000:]))
    return d, wall, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def cost(a, binary, tmp, sets):
    """The ensemble's wall and CPU time against one sparse stage's (see the module's notes)."""
    print("cost: %d threads, METHOD %s, %d runs of each variant in turn; load average at the start %s" % (
        a.threads, a.method or "(schedule)", a.repeat, " ".join("%.2f" % x for x in os.getloadavg())))
    for s in sets:
        cases = sparse_cases.design_cases() if s == "design" else sparse_cases.test_cases()
        if a.cases:
            cases = [c for c in cases if c.name in a.cases or c.name.split("-")[0] in a.cases]
        wall_ratios, cpu_ratios, log_ratios = [], [], []
        print("\nset %s" % s)
        for c in cases:
            work = os.path.join(tmp, s, c.name)
            os.makedirs(work, exist_ok=True)
            if not os.path.exists(os.path.join(work, "vxrecov.mtx")):
                sparse_cases.write_case(c, work, binary, a.threads)
            runs = {v: [] for v in ("smooth", "sparse", "ensemble")}
            log_sparse, log_ens = [], []
            for rep in range(a.repeat):
                for v in runs:
                    d, wall, cpu = run_variant(binary, work, "cost_" + v, a.threads, v, a.method)
                    runs[v].append((wall, cpu))
                    if v == "ensemble":
                        sp, en, _, _ = stage_times(d)
                        log_sparse.append(sp)
                        log_ens.append(en)
            med = {v: (float(np.median([x[0] for x in r])), float(np.median([x[1] for x in r])))
                   for v, r in runs.items()}
            stage = [med["sparse"][i] - med["smooth"][i] for i in (0, 1)]
            ens = [med["ensemble"][i] - med["sparse"][i] for i in (0, 1)]
            wr, cr = ens[0] / stage[0], ens[1] / stage[1]
            lr = float(np.median(log_ens)) / float(np.median(log_sparse))
            wall_ratios.append(wr)
            cpu_ratios.append(cr)
            log_ratios.append(lr)
            print("case %s: wall smooth/sparse/ensemble %.2f/%.2f/%.2f s, CPU %.2f/%.2f/%.2f s; sparse stage "
                  "wall %.2f s CPU %.2f s; ensemble wall %.2f s CPU %.2f s: x%.2f wall, x%.2f CPU; "
                  "in the log x%.2f (%.2f/%.2f s)" % (
                      c.name, med["smooth"][0], med["sparse"][0], med["ensemble"][0], med["smooth"][1],
                      med["sparse"][1], med["ensemble"][1], stage[0], stage[1], ens[0], ens[1], wr, cr, lr,
                      float(np.median(log_ens)), float(np.median(log_sparse))))
            sys.stdout.flush()
        if wall_ratios:
            print("set %s: ensemble over one sparse stage, median of the cases: wall x%.2f (%s), CPU x%.2f (%s), "
                  "in the log x%.2f (%s)" % (
                      s, float(np.median(wall_ratios)), " ".join("%.2f" % r for r in wall_ratios),
                      float(np.median(cpu_ratios)), " ".join("%.2f" % r for r in cpu_ratios),
                      float(np.median(log_ratios)), " ".join("%.2f" % r for r in log_ratios)))
    print("load average at the end %s" % " ".join("%.2f" % x for x in os.getloadavg()))


def stage_times(d):
    """From the run's log: its sparse stage's time (the iterations' times after the stage's opening line),
    the ensemble's time, the run's sparse CG passes and its last iteration."""
    sparse = ensemble = 0.0
    in_sparse = False
    for l in open(os.path.join(d, "vxrecov.log")):
        if l.startswith(" Sparse stage:"):
            in_sparse = True
        m = re.match(r"\s+(beta|ensemble) cpu time:\s+(\d+):(\d+):(\d+\.\d+)", l)
        if m:
            t = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
            if m.group(1) == "ensemble":
                ensemble = t
            elif in_sparse:
                sparse += t
    cg = {"smooth": 0, "sparse": 0}
    last = 0
    for l in open(os.path.join(d, "vxrecov.out")):
        if not l.strip() or l.startswith("!"):
            continue
        v = l.split("!")[0].split()
        cg["sparse" if "IRLS" in l else "smooth"] += int(v[9])
        last = int(v[0])
    return sparse, ensemble, cg, last


def read_table(path):
    """Members (name, end, CG passes) and bodies (heading numbers and per member found/peak/depth/volume)."""
    members, bodies = [], []
    section = None
    for l in open(path):
        l = l.rstrip("\n")
        if l.startswith("! member"):
            section = "members"
            continue
        m = re.match(r"! (\S+): the run's own sparse stage", l)
        if m:
            for mb in members:
                mb["own"] = mb["own"] or mb["name"] == m.group(1)
            continue
        if not l.strip():
            section = None
            continue
        if l.startswith("!"):
            continue
        if section == "members":
            w = l.split()
            members.append({"name": w[0], "end": " ".join(w[1:-4]), "cg": int(w[-3]), "own": False})
            continue
        m = re.match(r"body (\d+) (positive|negative), (\d+) cells, centre x (\S+) y (\S+) depth (\S+) m, "
                     r"agreement (\S+)", l)
        if m:
            bodies.append({"sign": 1 if m.group(2) == "positive" else -1, "cells": int(m.group(3)),
                           "x": float(m.group(4)), "y": float(m.group(5)), "depth": float(m.group(6)),
                           "agreement": float(m.group(7)), "members": [], "decided": False})
            continue
        if bodies and l.startswith("  peak "):
            bodies[-1]["decided"] = l.endswith(": decided")
            continue
        if bodies and l.startswith("  "):
            w = l.split()
            if len(w) >= 4 and w[1] not in ("not", "left"):
                bodies[-1]["members"].append((w[0], float(w[1]), float(w[2]), float(w[3])))
            elif len(w) >= 2 and w[1] == "left":
                bodies[-1]["members"].append((w[0], "left", None, None))
            else:
                bodies[-1]["members"].append((w[0], None, None, None))
    return members, bodies


def decide(b, nmembers, a, cell):
    """The decision of ensemble_mod.cpp from the table's rows with the thresholds of a."""
    counted = [m for m in b["members"] if m[1] != "left"]
    found = [m for m in counted if m[1] is not None]
    if len(found) < len(counted) or len(counted) < 3:
        return False, float("nan"), float("nan"), float("nan")
    depths = [m[2] for m in found]
    peaks = [abs(m[1]) for m in found]
    spread = max(depths) - min(depths)
    ratio = max(peaks) / min(peaks)
    mean_depth = 0.5 * (max(depths) + min(depths))
    volumes = [m[3] for m in found]
    vratio = max(volumes) / min(volumes)
    ok = (spread <= max(a.depth_cells * cell, a.depth_ratio * mean_depth) and ratio <= a.peak_ratio
          and vratio <= a.volume_ratio and b["agreement"] >= a.agreement)
    return ok, spread, ratio, vratio


def true_bodies(c):
    """Centre (x, y, depth) and the columns of every body of the case, in mesh coordinates."""
    dx, dy, dz, x0, y0, ztop = sparse_cases.mesh_of(c)
    xs = x0 + np.cumsum(dx) - dx / 2
    zs = np.cumsum(dz) - dz / 2
    out = []
    for rho, cells in c.bodies:
        ii = [i + c.pad for (i, j, k) in cells]
        jj = [j + c.pad for (i, j, k) in cells]
        kk = [k for (i, j, k) in cells]
        out.append({"rho": rho, "x": float(np.mean(xs[ii])), "y": float(np.mean(xs[jj])),
                    "depth": float(np.mean(zs[kk])), "xlo": xs[min(ii)] - c.core, "xhi": xs[max(ii)] + c.core,
                    "ylo": xs[min(jj)] - c.core, "yhi": xs[max(jj)] + c.core})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", default="both", choices=["design", "test", "both"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--keep", help="directory to keep the cases in (reused by later runs)")
    ap.add_argument("--rerun", action="store_true", help="run vxrecov again where a kept case has its runs")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each case for the time (median)")
    ap.add_argument("--member-threads", type=int, default=0,
                    help="threads per member (VX_ENSEMBLE_MEMBER_THREADS; 0: vxrecov's choice)")
    ap.add_argument("--cost", action="store_true",
                    help="the ensemble's wall and CPU time against one sparse stage's, runs taken in turn")
    ap.add_argument("--method", default="", help="with --cost: a METHOD line in every run, e.g. hybrid")
    ap.add_argument("--depth-ratio", type=float, default=0.4)
    ap.add_argument("--depth-cells", type=float, default=1.0)
    ap.add_argument("--peak-ratio", type=float, default=1.6)
    ap.add_argument("--volume-ratio", type=float, default=2.0)
    ap.add_argument("--agreement", type=float, default=0.6)
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    sets = ["design", "test"] if a.set == "both" else [a.set]
    tmp = a.keep or tempfile.mkdtemp(prefix="ensemble_bench_")
    binary = lambda n: os.path.join(os.path.abspath(a.build), "bin", n)
    if a.cost:
        cost(a, binary, tmp, sets)
        return
    print("thresholds: depth spread <= max(%g cells, %g x depth), peak ratio <= %g, volume ratio <= %g, "
          "agreement >= %g" % (a.depth_cells, a.depth_ratio, a.peak_ratio, a.volume_ratio, a.agreement))
    for s in sets:
        cases = sparse_cases.design_cases() if s == "design" else sparse_cases.test_cases()
        if a.cases:
            cases = [c for c in cases if c.name in a.cases or c.name.split("-")[0] in a.cases]
        confusion = {(r, d): 0 for r in ("recovered", "missed") for d in ("decided", "undecided")}
        confusion_here = dict(confusion)
        ratios, cg_ratios = [], []
        print("\nset %s" % s)
        for c in cases:
            work = os.path.join(tmp, s, c.name)
            os.makedirs(work, exist_ok=True)
            if not os.path.exists(os.path.join(work, "vxrecov.mtx")):
                sparse_cases.write_case(c, work, binary, a.threads)
            # The run's own sparse model is the run's last model (the members
            # come after it and change nothing of it).
            ratio_runs, seconds = [], []
            for rep in range(a.repeat):
                stamp = os.path.join(work, "ensemble", "times.txt")
                if rep == 0 and os.path.exists(stamp) and not a.rerun:
                    d1 = os.path.join(work, "ensemble")
                else:
                    d1, t = run_recov(binary, work, "ensemble", a.threads, a.member_threads)
                    with open(stamp, "w") as f:
                        f.write("%f\n" % t)
                sparse_time, ens_time, cg0, last0 = stage_times(d1)
                ratio_runs.append(ens_time / sparse_time if sparse_time > 0 else float("nan"))
                seconds.append((sparse_time, ens_time))
            members, ebodies = read_table(os.path.join(d1, "vxrecov_ensemble.txt"))
            member_cg = sum(m["cg"] for m in members if not m["own"])
            ran = sum(1 for m in members if not m["own"])
            ratio = float(np.median(ratio_runs))
            ratios.append(ratio)
            cg_ratios.append(member_cg / max(cg0["sparse"], 1))
            print("case %s (%s): sparse stage %.2f s, %d CG; ensemble of %d (%d run) %.2f s: x%.2f (runs %s), "
                  "%d CG (x%.2f); %s" % (
                      c.name, c.family, float(np.median([x[0] for x in seconds])), cg0["sparse"], len(members), ran,
                      float(np.median([x[1] for x in seconds])), ratio, " ".join("%.2f" % r for r in ratio_runs),
                      member_cg, member_cg / max(cg0["sparse"], 1),
                      ", ".join("%s %s" % (m["name"], "own stage" if m["own"] else m["end"]) for m in members)))
            d0 = d1
            evals, _ = sparse_eval.evaluate(os.path.join(work, "mesh.txt"), os.path.join(work, "true_model.den"),
                                            os.path.join(d0, "vxrecov_%03d.den" % last0))
            for tb, ev in zip(true_bodies(c), evals):
                recovered = 0.6 <= ev["peak"] <= 1.6 and ev["inside"] >= 0.5
                sign = 1 if tb["rho"] > 0 else -1
                cand = [b for b in ebodies if b["sign"] == sign and tb["xlo"] <= b["x"] <= tb["xhi"]
                        and tb["ylo"] <= b["y"] <= tb["yhi"]]
                cand.sort(key=lambda b: (b["x"] - tb["x"]) ** 2 + (b["y"] - tb["y"]) ** 2 +
                          (b["depth"] - tb["depth"]) ** 2)
                if cand:
                    b = cand[0]
                    here, spread, pr, vr = decide(b, len(members), a, c.core)
                    found = [m for m in b["members"] if m[1] not in (None, "left")]
                    detail = ("peaks %s, centres %s m, agreement %.2f, depth spread %.0f m, peak ratio %.2f, "
                              "volume ratio %.2f") % (
                        "/".join("%.2f" % abs(m[1]) for m in found), "/".join("%.0f" % m[2] for m in found),
                        b["agreement"], spread, pr, vr)
                    vx_decided = b["decided"]
                else:
                    here = vx_decided = False
                    detail = "no ensemble body there"
                confusion[("recovered" if recovered else "missed", "decided" if vx_decided else "undecided")] += 1
                confusion_here[("recovered" if recovered else "missed", "decided" if here else "undecided")] += 1
                print("  body %+.2f at depth %.0f m: sparse %.2f/%.2f %s; ensemble: %s (%s)%s" % (
                    tb["rho"], tb["depth"], ev["peak"], ev["inside"], "recovered" if recovered else "missed",
                    "decided" if vx_decided else "undecided", detail,
                    "" if here == vx_decided else "; with these thresholds %s" % ("decided" if here else
                                                                                  "undecided")))
            sys.stdout.flush()
        for title, conf in (("vxrecov's decision", confusion), ("with the thresholds given", confusion_here)):
            print("\nconfusion table, set %s, %s:" % (s, title))
            print("                 decided  undecided")
            for r in ("recovered", "missed"):
                print("  %-12s %9d %10d" % (r, conf[(r, "decided")], conf[(r, "undecided")]))
        if ratios:
            print("ensemble time over one sparse stage: median %.2f (%s); in CG passes: median %.2f" % (
                float(np.median(ratios)), " ".join("%.2f" % r for r in ratios), float(np.median(cg_ratios))))


if __name__ == "__main__":
    main()
