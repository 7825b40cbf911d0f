#!/usr/bin/python3
"""Smooth and sparse inversion on the synthetic families of sparse_cases.py.

  bench/sparse_bench.py [--set design|test] [--build DIR]... [--threads N] [--keep DIR]
                        [--weighting "KIND [OPTIONS]"] [--vxweight PROGRAM] [--sparse "OPTIONS"]
                        [--variant "LABEL=OPTIONS"]... [--method hybrid] [case ...]

Each case is made once (with the programs of the first build); vxrecov of
every build given then runs on the same files (control file of the case:
defaults, line 10 null, and SPARSE 0 0 0 0: with line 10 null the sparse
stage takes its length scales from the cells, one core cell width, and
names them in a comment of vxrecov.out).  --weighting is the vxweight kind
and its options, e.g. "depth" (the default, beta=2, the weighting the guide
suggests for compact models of surface data), "depth beta=3" (the second
run the guide suggests beside it) or "sensitivity"; it applies to every
case, the borehole family included, whereas the guide tells a user with
borehole data to read the smooth model of "distance" weighting first: run
that family again with --weighting distance to see what such a user gets.
With --keep the cases are kept there and reused by later
runs with the same set and weighting (give a new folder for another
weighting).  Tune on the design set; judge on the test set.  For the smooth model (last row before the
sparse stage) and the sparse model (last row) it prints, per body, peak/true,
the share of the half-peak region inside the body and whether the body's
region touches a bound; the off-body anomaly; the misfit over the target
through the matrix (vxrecov.out) and through vxfield; the CG passes (every
pass the rows count, plus passes that a build writes only to the log) and the
wall-clock seconds of the run, with the sparse/smooth ratio of CG passes.
The machine may be shared: the CG passes are the steadier measure of cost.
--variant runs every build once more per variant with those options on the
SPARSE line (after --sparse), on the same case files, e.g. --variant
"old=irls=weighted cell_weights=model" --variant "terms=cell_weights=terms".
--method hybrid adds "METHOD hybrid" after the SPARSE line of every run (the
hybrid Krylov beta search for the smooth stage and the steps of the sparse
stage); the safety net that stops a stage is printed on a line of its own.
--simpeg DIR tries to import the SimPEG stack from DIR (outside the repository)
and says whether it could; without it, or when the import fails, the
benchmark notes the skip.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparse_cases  # noqa: E402
import sparse_eval  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows_of(outfile):
    rows = []
    notes = []
    for l in open(outfile):
        if not l.strip():
            continue
        if l.startswith("!"):
            notes.append(l.strip())
            continue
        rows.append((l.split("!")[0].split(), "IRLS" in l))
    return rows, notes


def measure(binary, work, name, threads, sparse_options="", method=""):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    for f in ("obs.grv", "vxrecov.mtx"):
        os.symlink(os.path.join(work, f), os.path.join(d, f))
    inp = open(os.path.join(work, "vxrecov.inp")).read()
    if sparse_options:
        inp = inp.replace("SPARSE 0 0 0 0", "SPARSE 0 0 0 0 " + sparse_options)
    if method:
        inp = re.sub(r"^(SPARSE .*)$", lambda m: m.group(1) + "\nMETHOD " + method, inp, count=1, flags=re.M)
    with open(os.path.join(d, "vxrecov.inp"), "w") as f:
        f.write(inp)
    t0 = time.monotonic()
    r = subprocess.run([binary("vxrecov"), "vxrecov.inp", str(threads)], cwd=d, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    seconds = time.monotonic() - t0
    if r.returncode != 0:
        return {"error": r.stdout[-500:]}
    rows, notes = rows_of(os.path.join(d, "vxrecov.out"))
    smooth = [x for x, irls in rows if not irls]
    sparse = [x for x, irls in rows if irls]
    cg_smooth = sum(int(x[9]) for x in smooth)
    cg_sparse = sum(int(x[9]) for x in sparse)
    # Builds whose rows do not count the passes of repeated steps (they write
    # no "sparse control:" line) name them only in the log.
    log = open(os.path.join(d, "vxrecov.log")).read()
    if "sparse control:" not in log:
        for hit in re.finditer(r"step repeated for the target misfit; (\d+) CG passes", log):
            cg_sparse += int(hit.group(1))
    converged = "Sparse model converged." in r.stdout
    # The safety net that stopped the stage, as the run names it.
    why = re.search(r"WARNING: the sparse model has not converged: (.*?)\.?$", r.stdout, re.M)
    why = why.group(1) if why else ("" if converged else "no reason given")
    hybrid_nc = len(re.findall(r"WARNING: the hybrid step has not converged", r.stdout))
    # The marks of the weighting the run warns of (builds that know them).
    marks = []
    for l in r.stdout.splitlines():
        if l.startswith("WARNING: a body of the sparse model"):
            kind = ("surface" if "reaches the top" in l else "bottom" if "bottom layer" in l else
                    "padding" if "padding" in l else "other")
            marks.append(kind + l.split("largest density")[1].split("g/cm3")[0].strip())
    target = None
    for l in notes:
        if "target data misfit" in l:
            target = float(l.split()[1])
    res = {"seconds": seconds, "cg_smooth": cg_smooth, "cg_sparse": cg_sparse, "steps": len(sparse),
           "converged": converged, "marks": marks,
           "why": why, "hybrid_nc": hybrid_nc}
    for stage, rr in (("smooth", smooth), ("sparse", sparse or smooth)):
        it = int(rr[-1][0])
        den = os.path.join(d, "vxrecov_%03d.den" % it)
        inp = open(os.path.join(work, "vxrecov.inp")).read().split("\n")
        lower, upper = float(inp[7].split()[1]), float(inp[8].split()[1])
        bodies, off = sparse_eval.evaluate(os.path.join(work, "mesh.txt"), os.path.join(work, "true_model.den"),
                                           den, lower, upper)
        sparse_cases.run([binary("vxfield"), os.path.join(work, "mesh.txt"), os.path.join(work, "obs.loc"), den], d)
        phid_exact, n = sparse_eval.chi2(os.path.join(d, "vxfield.grv"), os.path.join(work, "obs.grv"))
        res[stage] = {"bodies": bodies, "off": off, "misfit": float(rr[-1][2]) / target,
                      "misfit_field": phid_exact / target}
    return res


def fmt_stage(s):
    big = max(s["bodies"], key=lambda x: x["volume"])
    b = " ".join("%+.2f:%.2f/%.2f%s%s" % (x["rho"], x["peak"], x["inside"], "*" if x["pinned"] else "",
                                         "^" if x is big and len(s["bodies"]) > 1 else "")
                 for x in s["bodies"])
    return "%s  off %.2f  misfit %.3f %.3f" % (b, s["off"], s["misfit"], s["misfit_field"])


def targets_met(s):
    """Targets on the largest body (by volume) of a sparse model: its peak within 0.6 to 1.6 of its
    density or at the bound (the bounds are those of a user who knows the densities)."""
    big = max(s["bodies"], key=lambda x: x["volume"])
    return {"peak": 0.6 <= big["peak"] <= 1.6 or big["pinned"], "inside": big["inside"] >= 0.5,
            "off": s["off"] <= 0.15, "misfit": abs(s["misfit"] - 1) <= 0.05,
            "misfit_field": abs(s["misfit_field"] - 1) <= 0.10}


def simpeg_from(folder):
    """The SimPEG stack imported from a folder outside the repository: (module, note)."""
    if not folder:
        return None, "SimPEG: skipped (no --simpeg folder given)"
    folder = os.path.abspath(folder)
    if os.path.commonpath([folder, ROOT]) == ROOT:
        return None, "SimPEG: skipped (%s lies inside the repository)" % folder
    sys.path.insert(0, folder)
    try:
        import discretize  # noqa: F401
        import simpeg
    except ImportError as e:
        return None, "SimPEG: skipped (not importable from %s: %s)" % (folder, e)
    finally:
        sys.path.remove(folder)
    return simpeg, "SimPEG %s importable from %s" % (getattr(simpeg, "__version__", "?"), folder)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", default="test", choices=["design", "test"])
    ap.add_argument("--build", action="append", help="build directory (repeat for old and new)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--keep", help="directory to keep the cases in")
    ap.add_argument("--weighting", default="depth", help="vxweight kind (default depth)")
    ap.add_argument("--vxweight", help="the vxweight program to use (default: that of the first build)")
    ap.add_argument("--sparse", default="", help="options of the SPARSE line, e.g. \"cooling=1.2 cg_budget=4\"")
    ap.add_argument("--variant", action="append", default=[],
                    help="LABEL=OPTIONS: another run of each build with these SPARSE options (repeatable)")
    ap.add_argument("--method", default="", help="the METHOD line after the SPARSE line, e.g. hybrid (default: none)")
    ap.add_argument("--simpeg", help="a folder outside the repository holding the SimPEG stack (optional)")
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    simpeg, note = simpeg_from(a.simpeg)
    print(note)
    if simpeg is not None:
        print("SimPEG: its inversion of the cases is not part of this benchmark yet; placement not reported")
    builds = a.build or [os.path.join(ROOT, "build")]
    cases = sparse_cases.design_cases() if a.set == "design" else sparse_cases.test_cases()
    if a.cases:
        cases = [c for c in cases if c.name in a.cases or c.name.split("-")[0] in a.cases]
    tmp = a.keep or tempfile.mkdtemp(prefix="sparse_bench_")
    print("set %s; builds: %s; weighting %s%s" % (a.set, ", ".join(builds), a.weighting,
                                                  "; METHOD %s" % a.method if a.method else ""))
    print("per body: density:peak/true/share of the half-peak region inside (* a bound reached, ^ the largest)")
    for c in cases:
        work = os.path.join(tmp, c.name)
        os.makedirs(work, exist_ok=True)
        first = lambda n: os.path.join(os.path.abspath(builds[0]), "bin", n)
        if not os.path.exists(os.path.join(work, "vxrecov.mtx")):
            sparse_cases.write_case(c, work, first, a.threads, a.weighting, a.vxweight)
        print("case %s (%s)" % (c.name, c.family))
        variants = [("", a.sparse)] + [(v.split("=", 1)[0], (a.sparse + " " + v.split("=", 1)[1]).strip())
                                       for v in a.variant]
        for q, b in enumerate(builds):
            for label, options in variants:
                binary = lambda n, b=b: os.path.join(os.path.abspath(b), "bin", n)
                name = "run%d%s" % (q, label)
                tag = "%d%s" % (q, (" [%s]" % label) if label else "")
                if os.path.exists(os.path.join(work, name)):
                    subprocess.run(["rm", "-rf", os.path.join(work, name)])
                r = measure(binary, work, name, a.threads, options, a.method)
                if "error" in r:
                    print("  build %s: failed: %s" % (tag, r["error"]))
                    continue
                print("  build %s smooth  %s  CG %d" % (tag, fmt_stage(r["smooth"]), r["cg_smooth"]))
                t = targets_met(r["sparse"])
                print("  build %s sparse  %s  CG %d (x%.2f of smooth) steps %d %s  %.1f s  targets: %s%s" % (
                    tag, fmt_stage(r["sparse"]), r["cg_smooth"] + r["cg_sparse"],
                    (r["cg_smooth"] + r["cg_sparse"]) / max(r["cg_smooth"], 1), r["steps"],
                    "converged" if r["converged"] else "NOT converged", r["seconds"],
                    " ".join(k for k, v in t.items() if not v) or "all met",
                    ("  WARNS " + ", ".join(r["marks"])) if r["marks"] else ""))
                if r["why"] or r["hybrid_nc"]:
                    print("  build %s stopped by: %s%s" % (tag, r["why"] or "-", "; %d hybrid steps not converged"
                                                           % r["hybrid_nc"] if r["hybrid_nc"] else ""))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
