#!/usr/bin/env python3
"""The scale probe: a survey of 10^5 data over 10^6 cells, end to end.

Mesh: 128 x 128 x 64 cells; horizontally 122 core cells of 50 m with 3
padding cells on each side growing by 1.4 (70, 98, 137.2 m); vertically
layers from 25 m thickening by 5 % per layer down to a bottom layer of
540 m (10.85 km in all), the top at ztop = 120 m.  Stations: a regular
grid of SIDE x SIDE points over the core (default 316 x 316 = 99,856),
1 m above the top.  True model: three blocks of +0.40, -0.25 and
+0.60 g/cm3.  Data: vxfield, then Gaussian noise of 2 % |gz| + 0.005 mGal
(vxsurvey noise, fixed seed).  Weights: vxweight depth.  vxmatrx: daub2,
"1 0.05".  vxrecov: mode 1, chifact 1, bounds -1 .. 1, alphas null.

Each program runs under /usr/bin/time -v; the figures reported are the
process's CPU seconds (user + system) and its peak resident memory, which
a shared machine disturbs far less than wall time, and from the vxmatrx
log the compression ratio and the accuracy tests.

  bench/scale_probe.py [--side 316] [--bin DIR] [--workdir DIR]
                       [--stage all|make|matrx|recov] [--threads 2]
                       [--case probe|c64] [--compare DIR --runs 3]
--side 112 (12,544 data, about an eighth) is the development variant.
--case c64 is the row benchmark's case instead (bench/bench_case.h: 64 x 64
x 32 cells of 100 x 100 x 50 m, top at 500 m, a 64 x 64 grid of data 10 m
above it, uniform weights, daub2 "1 0.05"; --side sets the grid).
--compare DIR runs the matrx stage with the binaries of DIR and of --bin
alternately, --runs times each, and reports the medians and their ratio.
--bin defaults to build/bin of this checkout (VX_BIN_DIR overrides); the
stages reuse the files of the earlier ones in the work directory, so one
set of inputs can be run with two builds (make once, then matrx with each).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NX, NY, NZ = 128, 128, 64
CORE, PAD, GROW = 50.0, 3, 1.4
DZ0, DZ_GROW = 25.0, 1.05
ZTOP = 120.0
# Blocks: x and y as fractions of the core, depths below the top (m), density.
BLOCKS = [
    (0.20, 0.38, 0.30, 0.52, 100.0, 450.0, 0.40),
    (0.55, 0.72, 0.58, 0.78, 200.0, 700.0, -0.25),
    (0.42, 0.55, 0.15, 0.30, 300.0, 900.0, 0.60),
]
SEED = 3501


def widths(n):
    pad = [CORE * GROW ** (p + 1) for p in range(PAD)]
    return pad[::-1] + [CORE] * (n - 2 * PAD) + pad


def layers():
    return [DZ0 * DZ_GROW ** k for k in range(NZ)]


def run(cmd, cwd, log=None):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if log:
        with open(os.path.join(cwd, log), "w") as f:
            f.write(p.stdout)
    if p.returncode != 0:
        sys.exit("failed: %s in %s\n%s" % (" ".join(cmd), cwd, p.stdout[-3000:]))
    return p.stdout


def wall_seconds(out):
    """The elapsed time of a /usr/bin/time -v report, in seconds."""
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", out)
    if not m:
        return float("nan")
    t = 0.0
    for part in m.group(1).split(":"):
        t = 60.0 * t + float(part)
    return t


def timed(cmd, cwd, label, wall=None):
    """Runs cmd under /usr/bin/time -v: (cpu seconds, peak MB); the elapsed
    seconds are appended to `wall` when it is given."""
    out = run(["/usr/bin/time", "-v"] + cmd, cwd, label + ".time")
    user = float(re.search(r"User time \(seconds\): ([\d.]+)", out).group(1))
    sys_ = float(re.search(r"System time \(seconds\): ([\d.]+)", out).group(1))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out).group(1))
    if wall is not None:
        wall.append(wall_seconds(out))
    return user + sys_, rss / 1024.0


def field_data(d, bins):
    """vxfield on the true model, its CPU seconds and peak printed."""
    cpu, mb = timed([os.path.join(bins, "vxfield"), "mesh.txt", "obs.loc", "true_model.den"], d, "vxfield")
    print("vxfield  cpu %8.1f s  peak %6.0f MB" % (cpu, mb), flush=True)


def make_c64(d, side, bins):
    nx, ny, nz = 64, 64, 32

    def rows(n, w):
        return "\n".join(" ".join(["%10.3f" % w] * min(8, n - i)) for i in range(0, n, 8)) + "\n"

    with open(os.path.join(d, "mesh.txt"), "w") as f:
        f.write("%d %d %d\n0.0 0.0 500.0\n" % (nx, ny, nz) + rows(nx, 100.0) + rows(ny, 100.0) + rows(nz, 50.0))
    step = 6400.0 / side
    with open(os.path.join(d, "obs.loc"), "w") as f:
        f.write("%d\n" % (side * side))
        for j in range(side):
            for i in range(side):
                f.write("%12.3f %12.3f %10.3f\n" % ((i + 0.5) * step, (j + 0.5) * step, 510.0))
    vals = []
    for j in range(ny):
        for i in range(nx):
            for k in range(nz):
                inside = 24 <= i < 40 and 20 <= j < 36 and 4 <= k < 12
                vals.append(0.3 if inside else 0.0)
    with open(os.path.join(d, "true_model.den"), "w") as f:
        f.write("\n".join("%.2f" % v for v in vals) + "\n")
    field_data(d, bins)
    run([os.path.join(bins, "vxsurvey"), "noise", "vxfield.grv", "obs.grv", "rel=0.02", "floor=0.005",
         "seed=%d" % SEED], d)
    with open(os.path.join(d, "vxmatrx.inp"), "w") as f:
        f.write("mesh.txt\nobs.grv\nnull\nVALUE 1.0\ndaub2\n1 0.05\n0\n")
    print("made 64 x 64 x 32 cells, %d data in %s" % (side * side, d), flush=True)


def make(d, side, bins):
    dx, dy, dz = widths(NX), widths(NY), layers()
    x0 = -sum(dx[:PAD])
    y0 = -sum(dy[:PAD])

    def rows(v):
        return "\n".join(" ".join("%10.3f" % w for w in v[i:i + 8]) for i in range(0, len(v), 8)) + "\n"

    with open(os.path.join(d, "mesh.txt"), "w") as f:
        f.write("%d %d %d\n%.3f %.3f %.3f\n" % (NX, NY, NZ, x0, y0, ZTOP) + rows(dx) + rows(dy) + rows(dz))
    cx, cy = (NX - 2 * PAD) * CORE, (NY - 2 * PAD) * CORE
    with open(os.path.join(d, "obs.loc"), "w") as f:
        f.write("%d\n" % (side * side))
        for j in range(side):
            for i in range(side):
                f.write("%12.3f %12.3f %10.3f\n" % ((i + 0.5) * cx / side, (j + 0.5) * cy / side, ZTOP + 1.0))
    xc, yc, zc = [], [], []
    for w, c, o in ((dx, xc, x0), (dy, yc, y0)):
        e = o
        for v in w:
            c.append(e + v / 2)
            e += v
    e = 0.0
    for v in dz:
        zc.append(e + v / 2)
        e += v
    vals = []
    for j in range(NY):
        for i in range(NX):
            fx, fy = xc[i] / cx, yc[j] / cy
            for k in range(NZ):
                v = 0.0
                for (a0, a1, b0, b1, z0, z1, rho) in BLOCKS:
                    if a0 <= fx <= a1 and b0 <= fy <= b1 and z0 <= zc[k] <= z1:
                        v = rho
                vals.append(v)
    with open(os.path.join(d, "true_model.den"), "w") as f:
        f.write("\n".join("%.2f" % v for v in vals) + "\n")
    field_data(d, bins)
    run([os.path.join(bins, "vxsurvey"), "noise", "vxfield.grv", "obs.grv", "rel=0.02", "floor=0.005",
         "seed=%d" % SEED], d)
    run([os.path.join(bins, "vxweight"), "mesh.txt", "obs.loc", "null", "depth", "out=weights.txt"], d)
    with open(os.path.join(d, "vxmatrx.inp"), "w") as f:
        f.write("mesh.txt\nobs.grv\nnull\nweights.txt\ndaub2\n1 0.05\n0\n")
    with open(os.path.join(d, "vxrecov.inp"), "w") as f:
        f.write("1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.0\nVALUE 0.0\nnull\nVALUE -1.0\nVALUE 1.0\n"
                "null\nSMOOTH_MOD\nnull\n")
    print("made %d x %d x %d cells, %d data in %s" % (NX, NY, NZ, side * side, d), flush=True)


def log_figures(path):
    figs = {}
    with open(path) as f:
        for line in f:
            for key, name in (("Compression   ratio", "ratio"), ("achieved relative error", "uniform"),
                              ("block model L2 rel. error", "block"), ("block model max err", "block_max")):
                if key in line and name not in figs:
                    m = re.findall(r"[-+]?\d+\.?\d*(?:[EeDd][-+]?\d+)?", line.split(":")[-1])
                    if m:
                        figs[name] = float(m[-1].replace("D", "E"))
    return figs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", type=int, default=316)
    ap.add_argument("--bin", default=os.environ.get("VX_BIN_DIR", os.path.join(ROOT, "build", "bin")))
    ap.add_argument("--workdir", default="/tmp/vx_scale_probe")
    ap.add_argument("--stage", default="all", choices=["all", "make", "matrx", "recov"])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--case", default="probe", choices=["probe", "c64"])
    ap.add_argument("--compare", default=None)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    a.bin = os.path.abspath(a.bin)
    d = os.path.abspath(a.workdir)
    os.makedirs(d, exist_ok=True)
    if a.stage in ("all", "make"):
        (make_c64 if a.case == "c64" else make)(d, a.side, a.bin)
    if a.compare and a.stage in ("all", "matrx"):
        other = os.path.abspath(a.compare)
        cpu = {other: [], a.bin: []}
        for _ in range(a.runs):  # alternately
            for b in (other, a.bin):
                c, mb = timed([os.path.join(b, "vxmatrx"), "vxmatrx.inp", str(a.threads)], d, "vxmatrx")
                cpu[b].append(c)
                f = log_figures(os.path.join(d, "vxmatrx.log"))
                print("  %s  cpu %7.2f s  peak %6.0f MB  %s" % (
                    b, c, mb, "  ".join("%s %.4g" % kv for kv in sorted(f.items()))), flush=True)
        mo, mn = statistics.median(cpu[other]), statistics.median(cpu[a.bin])
        print("vxmatrx median cpu: %s %.2f s, %s %.2f s, ratio %.2f" % (other, mo, a.bin, mn, mo / mn), flush=True)
        return
    # The inversion is vxmatrx then vxrecov: their CPU seconds over the
    # thread count are its time on that many otherwise idle cores (the
    # elapsed time of a shared machine is shown beside it).
    cpus, walls = [], []
    if a.stage in ("all", "matrx"):
        cpu, mb = timed([os.path.join(a.bin, "vxmatrx"), "vxmatrx.inp", str(a.threads)], d, "vxmatrx", walls)
        cpus.append(cpu)
        f = log_figures(os.path.join(d, "vxmatrx.log"))
        ndata = a.side * a.side
        print("vxmatrx  cpu %8.1f s  (%.2f ms per row)  elapsed %7.1f s  peak %6.0f MB  %s" % (
            cpu, 1e3 * cpu / ndata, walls[-1], mb, "  ".join("%s %.4g" % kv for kv in sorted(f.items()))),
            flush=True)
    # The row benchmark's case has no inversion set up.
    if a.stage == "recov" or (a.stage == "all" and a.case == "probe"):
        cpu, mb = timed([os.path.join(a.bin, "vxrecov"), "vxrecov.inp", str(a.threads)], d, "vxrecov", walls)
        cpus.append(cpu)
        print("vxrecov  cpu %8.1f s  elapsed %7.1f s  peak %6.0f MB" % (cpu, walls[-1], mb), flush=True)
    if len(cpus) == 2:
        print("inversion (vxmatrx + vxrecov)  cpu %8.1f s = %.1f min on %d idle cores  elapsed %.1f min" % (
            sum(cpus), sum(cpus) / a.threads / 60.0, a.threads, sum(walls) / 60.0), flush=True)


if __name__ == "__main__":
    main()
