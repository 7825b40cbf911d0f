#!/usr/bin/python3
"""Summary of sparse_bench.py logs: one line per case and run (build and variant).

  bench/sparse_summary.py LOG [LOG ...]

Per run: every body's peak/true and share inside ('*' at a bound), the off-body
anomaly, the misfit through the matrix and vxfield, the CG ratio to the smooth
stage, NC when the stage did not converge, the warnings, and 'ok' when every
target is met on the largest body; then per variant the count of cases whose
targets are all met.
"""
import re
import sys


def main():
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
