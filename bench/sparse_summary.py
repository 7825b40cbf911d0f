#!/usr/bin/python3
"""Summary of sparse_bench.py logs: one line per case and run (build and variant).

  bench/sparse_summary.py LOG [LOG ...]

Per run: every body's peak/true and share inside ('*' at a bound), the off-body
anomaly, the misfit through the matrix and vxfield, the CG ratio to the smooth
stage, NC when the stage did not converge, the warnings, and 'ok' when every
target is met on the largest body; then per variant the count of cases whose
targets are all met.

  bench/sparse_summary.py --compare LOG[:VARIANT] LOG[:VARIANT]

One markdown row per case of two runs of the same set and weighting (two
logs, e.g. the schedule's and one with --method hybrid, or two variants of
one log: LOG:solve takes the runs of --variant "solve=..."): for each, the
smooth stage's CG passes, the whole run's and their ratio, the misfit over
the target through the matrix, peak/true and share inside of the largest
body (marked ^, else the only one), and whether the stage converged or which
safety net stopped it.
"""
import re
import sys


def runs_of(spec):
    """Per case of LOG[:VARIANT]: smooth CG, whole-run CG, ratio, misfit, first body, converged, the safety
    net, targets."""
    path, _, variant = spec.partition(":")
    tag = re.escape("0" + (" [%s]" % variant if variant else ""))
    out, case = {}, None
    for line in open(path):
        m = re.match(r"case (\S+)", line)
        if m:
            case = m.group(1).split("-")[0]
            continue
        m = re.match(r"\s+build " + tag + r" smooth .*CG (\d+)$", line.rstrip())
        if m:
            out[case] = {"cg_smooth": int(m.group(1))}
            continue
        m = re.match(r"\s+build " + tag + r" sparse\s+(.*?)\s+off [\d.]+\s+misfit ([\d.]+) ([\d.]+)\s+CG (\d+) \(x([\d.]+) of smooth\) "
                     r"steps (\d+) (converged|NOT converged).*targets: (.*?)(?:\s+WARNS (.*))?$", line.rstrip())
        if m:
            body, mis, misf, cg, ratio, steps, conv, targets, warns = m.groups()
            bodies = body.split()
            big = next((x for x in bodies if x.endswith("^")), bodies[0])
            out[case].update({"body": big.rstrip("^").split(":", 1)[1], "misfit": float(mis), "cg": int(cg), "ratio": float(ratio),
                              "steps": int(steps), "converged": conv == "converged",
                              "met": targets.strip() == "all met", "warns": bool(warns), "why": ""})
            continue
        m = re.match(r"\s+build " + tag + r" stopped by: (.*)$", line.rstrip())
        if m:
            why = m.group(1)
            short = ("budget" if why.startswith("CG budget") else "steps" if "step" in why.split("(")[0] else
                     why.split("(")[0].strip())
            out[case]["why"] = short + (" (hybrid NC)" if "hybrid steps not converged" in why else "")
    return out


def compare(first, second):
    a, b = runs_of(first), runs_of(second)

    def cell(r):
        state = "conv" if r["converged"] else "NC " + r["why"]
        return "%d / %d / %.2f× | %.3f | %s%s%s | %s" % (
            r["cg_smooth"], r["cg"], r["ratio"], r["misfit"], r["body"], " ✓" if r["met"] else "",
            " (W)" if r["warns"] else "", state)

    print("| case | %s: smooth / whole / ratio | φ/target | peak/inside | stop "
          "| %s: smooth / whole / ratio | φ/target | peak/inside | stop |" % (first, second))
    print("|---|---|---|---|---|---|---|---|---|")
    for case in a:
        if case in b and "cg" in a[case] and "cg" in b[case]:
            print("| %s | %s | %s |" % (case, cell(a[case]), cell(b[case])))


def main():
    if sys.argv[1:2] == ["--compare"]:
        compare(sys.argv[2], sys.argv[3])
        return
    met = {}
    for path in sys.argv[1:]:
        print("== %s" % path)
        case = None
        for line in open(path):
            m = re.match(r"case (\S+)", line)
            if m:
                case = m.group(1).split("-")[0]
                continue
            m = re.match(r"\s+build (\d+)(?: \[(\S+)\])? sparse\s+(.*?)\s+off ([\d.]+)\s+misfit ([\d.]+) ([\d.]+)\s+CG \d+ "
                         r"\(x([\d.]+) of smooth\) steps (\d+) (converged|NOT converged).*targets: ([^W]*?)(?:\s+WARNS (.*))?$",
                         line.rstrip())
            if not m:
                continue
            b, label, bodies, off, mis, misf, ratio, steps, conv, targets, warns = m.groups()
            key = (path, b, label or "-")
            ok = targets.strip() == "all met"
            met.setdefault(key, []).append(case if ok else None)
            bodies = " ".join(x.split(":", 1)[1] for x in bodies.split())
            print("%-3s %-6s %-30s off %s  %s/%s x%s%s%s%s" % (
                case, label or "-", bodies, off, mis, misf, ratio, " NC" if conv.startswith("NOT") else "",
                "  ok" if ok else "  (" + targets.strip() + ")", ("  W " + warns) if warns else ""))
    print("== targets met")
    for (path, b, label), cases in met.items():
        hit = [c for c in cases if c]
        print("%s build %s %-6s %d of %d: %s" % (path, b, label, len(hit), len(cases), " ".join(hit)))


if __name__ == "__main__":
    main()
