#!/usr/bin/python3
"""Opens a vxreport page in headless Chromium through ChromeDriver (W3C
WebDriver over HTTP, standard library only), reads what the browser rendered
and takes a screenshot.

Usage: report_browser_check.py REPORT.html SCREENSHOT.png [--figures N]
                               [--expect KEY=TEXT ...] [--contains KEY=TEXT ...]
                               [--figure TITLE-PART ...] [--element CSS ...]
                               [--chromium PATH] [--chromedriver PATH]

Checks, each reported on a line of its own:
  - the page loads from its file URL with its title;
  - N figures (svg.vx-figure) are rendered, each with a non-empty box and
    drawn content (cells, points, bars or lines);
  - every summary row KEY (tr[data-key]) holds TEXT (--expect) or holds it
    somewhere in its text (--contains);
  - for every --figure, some rendered figure has a title containing the
    text, a non-empty box and drawn content;
  - for every --element, some element matching the CSS selector is rendered
    with a non-empty box (legend keys, stage markers, table rows);
  - the page loads nothing from elsewhere (no script, link, img or iframe);
  - the screenshot is a PNG of the page, not a blank: many colours and a fair
    share of non-white pixels.
Prints "BROWSER-CHECK-OK" at the end when everything holds; exits 1 otherwise.
"""
import argparse
import base64
import json
import os
import shutil
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-quic", "--hide-scrollbars",
         "--window-size=1280,1400"]

PAGE_FACTS = r"""
const figs = Array.from(document.querySelectorAll('svg.vx-figure'));
const summary = {};
document.querySelectorAll('#summary tr[data-key]').forEach(tr => {
  summary[tr.dataset.key] = tr.querySelector('td').textContent;
});
return {
  title: document.title,
  figures: figs.map(f => {
    const r = f.getBoundingClientRect();
    return {width: r.width, height: r.height,
            title: (f.querySelector('title') || {}).textContent || '',
            drawn: f.querySelectorAll('rect, circle, polyline, path, line').length};
  }),
  summary: summary,
  elements: arguments[0].map(sel => Array.from(document.querySelectorAll(sel)).filter(e => {
    const r = e.getBoundingClientRect();
    return r.width > 0 || r.height > 0;  // a vertical line has no width
  }).length),
  external: document.querySelectorAll('script, link, img, iframe, object, embed').length,
  sections: Array.from(document.querySelectorAll('h2')).map(h => h.textContent)
};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return json.loads(resp.read().decode())["value"]


def read_png(data):
    """(width, height, rows of RGB(A) bytes, bytes per pixel) of an 8-bit PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                raise ValueError("unexpected PNG format")
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride, rows, prev, p = w * bpp, [], bytearray(w * bpp), 0
    for _ in range(h):
        f, line = raw[p], bytearray(raw[p + 1:p + 1 + stride])
        p += 1 + stride
        if f == 1:
            for x in range(bpp, stride):
                line[x] = (line[x] + line[x - bpp]) & 255
        elif f == 2:
            for x in range(stride):
                line[x] = (line[x] + prev[x]) & 255
        elif f == 3:
            for x in range(stride):
                a = line[x - bpp] if x >= bpp else 0
                line[x] = (line[x] + ((a + prev[x]) >> 1)) & 255
        elif f == 4:
            for x in range(stride):
                a = line[x - bpp] if x >= bpp else 0
                b, c = prev[x], (prev[x - bpp] if x >= bpp else 0)
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, rows, bpp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("report")
    ap.add_argument("screenshot")
    ap.add_argument("--figures", type=int, default=-1)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--contains", action="append", default=[])
    ap.add_argument("--figure", action="append", default=[])
    ap.add_argument("--element", action="append", default=[])
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    ap.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    args = ap.parse_args()

    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    port = free_port()
    base = "http://127.0.0.1:%d" % port
    profile = tempfile.mkdtemp(prefix="vx-chromium-")
    # The browser's own scratch folders go inside the profile, removed at the end.
    driver = subprocess.Popen([args.chromedriver, "--port=%d" % port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, TMPDIR=profile))
    session = None
    try:
        for _ in range(100):
            try:
                if call(base, "GET", "/status").get("ready"):
                    break
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": args.chromium, "args": FLAGS + ["--user-data-dir=" + profile]}}}}
        session = call(base, "POST", "/session", caps)["sessionId"]
        s = "/session/" + session
        url = "file://" + os.path.abspath(args.report)
        call(base, "POST", s + "/url", {"url": url})
        facts = call(base, "POST", s + "/execute/sync", {"script": PAGE_FACTS, "args": [args.element]})
        shot = base64.b64decode(call(base, "GET", s + "/screenshot"))
        with open(args.screenshot, "wb") as f:
            f.write(shot)
    finally:
        if session:
            try:
                call(base, "DELETE", "/session/" + session)
            except Exception:
                pass
        driver.terminate()
        driver.wait(timeout=30)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)

    check(facts["title"].startswith("VORLEX inversion report"), "page title: " + facts["title"])
    check(facts["sections"] == ["Summary", "Convergence", "Data", "Model"],
          "sections: " + ", ".join(facts["sections"]))
    figs = facts["figures"]
    if args.figures >= 0:
        check(len(figs) == args.figures, "%d figures rendered (expected %d)" % (len(figs), args.figures))
    empty = [f["title"] for f in figs if f["width"] < 100 or f["height"] < 100 or f["drawn"] < 5]
    check(not empty, "every figure has a box and drawn content" + ("" if not empty else ": not " + "; ".join(empty)))
    for e in args.expect:
        key, _, text = e.partition("=")
        got = facts["summary"].get(key)
        check(got == text, "summary %s = %r (expected %r)" % (key, got, text))
    for e in args.contains:
        key, _, text = e.partition("=")
        got = facts["summary"].get(key) or ""
        check(text in got, "summary %s = %r holds %r" % (key, got, text))
    for part in args.figure:
        shown = [f for f in figs if part in f["title"] and f["width"] >= 100 and f["height"] >= 100
                 and f["drawn"] >= 5]
        check(shown, "%d rendered figures titled with %r" % (len(shown), part))
    for sel, n in zip(args.element, facts["elements"]):
        check(n > 0, "%d rendered elements %s" % (n, sel))
    check(facts["external"] == 0, "nothing loaded from outside the page")

    w, h, rows, bpp = read_png(shot)
    colours, nonwhite, total = set(), 0, 0
    for y in range(0, h, 4):
        row = rows[y]
        for x in range(0, w * bpp, 4 * bpp):
            px = row[x:x + 3]
            colours.add(px)
            total += 1
            nonwhite += px != b"\xff\xff\xff"
    check(w >= 1000 and h >= 800, "screenshot %d x %d" % (w, h))
    check(len(colours) >= 50 and nonwhite >= 0.05 * total,
          "screenshot shows the page: %d colours, %.0f%% non-white" % (len(colours), 100.0 * nonwhite / total))

    if failures:
        print("BROWSER-CHECK-FAILED")
        return 1
    print("BROWSER-CHECK-OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
