#!/usr/bin/env python3
"""Converts a set of real PDFs with tarnwick's converter and, in the same run,
with `mutool draw -r 144 -c rgb`, and prints pages per second, output bytes,
peak memory and the ratios between the two; then converts one 100 x 100 inch
page with both and checks that tarnwick's peak memory stays under 150 MB.

The PDFs are documentation shipped in Debian packages, downloaded once into
bench/data/ (apt-get download, no installation), and PDFs that make_data.py
builds from Debian packages' photographs and Japanese text. Build first:
    bash scripts/build.sh build
Usage: python3 bench/compare.py [--build DIR] [--repeat N] [--prefix CMD]
  --prefix runs tarnwick's converter under CMD: `--prefix eatmydata` (from
  Debian's eatmydata) turns its flushes to disk into no-ops, which measures
  what they cost.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "bench", "data")

# package -> PDFs inside it: vector drawings, plots, reference cards, text.
SOURCES = {
    "asymptote-doc": ["usr/share/doc/asymptote/asymptote.pdf",
                      "usr/share/doc/asymptote/asyRefCard.pdf",
                      "usr/share/doc/asymptote/CAD.pdf"],
    "gnuplot-doc": ["usr/share/doc/gnuplot/gnuplot.pdf"],
    "r-doc-pdf": ["usr/share/R/doc/manual/R-intro.pdf",
                  "usr/share/R/doc/manual/R-data.pdf"],
}


def fetch():
    os.makedirs(DATA, exist_ok=True)
    pdfs = []
    for package, members in SOURCES.items():
        wanted = [os.path.join(DATA, os.path.basename(m)) for m in members]
        if not all(os.path.exists(p) for p in wanted):
            with tempfile.TemporaryDirectory() as tmp:
                subprocess.run(["apt-get", "download", package], cwd=tmp, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deb = next(f for f in os.listdir(tmp) if f.endswith(".deb"))
                subprocess.run(["dpkg-deb", "-x", deb, "x"], cwd=tmp, check=True)
                for member, target in zip(members, wanted):
                    shutil.copyfile(os.path.realpath(os.path.join(tmp, "x", member)), target)
        pdfs += wanted
    return pdfs


# Built by make_data.py from Debian packages: photographs, Japanese text.
MADE_FROM = ["plasma-workspace-wallpapers", "manpages-ja"]
MADE = ["photos.pdf", "scans.pdf", "cjk.pdf", "poster.pdf"]
BIG = "big.pdf"  # one 100 x 100 inch page: the memory check


def make():
    os.makedirs(DATA, exist_ok=True)
    wanted = [os.path.join(DATA, n) for n in MADE + [BIG]]
    if not all(os.path.exists(p) for p in wanted):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["apt-get", "download"] + MADE_FROM, cwd=tmp, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for deb in os.listdir(tmp):
                if deb.endswith(".deb"):
                    subprocess.run(["dpkg-deb", "-x", deb, "x"], cwd=tmp, check=True)
            # Debian's own Python: it has python3-pil and img2pdf.
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "make_data.py"), DATA,
                            os.path.join(tmp, "x")], check=True)
    return wanted[:-1], wanted[-1]


def run(argv):
    """Runs one command; returns (wall seconds, peak resident MB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed, usage.ru_maxrss / 1024.0


def measure(name, pdfs, convert_all):
    out = tempfile.mkdtemp(prefix="tarnwick-bench-")
    try:
        seconds, peak = convert_all(out)
        files = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".png")]
        size = sum(os.path.getsize(f) for f in files)
        return {"name": name, "pages": len(files), "seconds": seconds, "bytes": size, "peak_mb": peak}
    finally:
        shutil.rmtree(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repeat", type=int, default=1, help="runs of each, best time kept")
    parser.add_argument("--prefix", default="", help="a command to run tarnwick's converter under")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "tarnwick-convert-files")
    if not os.path.exists(tool):
        sys.exit("build first: bash scripts/build.sh build")
    fetched = fetch()  # first: the scans are made from one of these
    made, big = make()
    pdfs = fetched + made

    def tarnwick(out, files=pdfs):
        return run(args.prefix.split() + [tool, out] + files)

    def mutool(out, files=pdfs):
        seconds, peak = 0.0, 0.0
        for pdf in files:
            stem = os.path.splitext(os.path.basename(pdf))[0]
            s, p = run(["mutool", "draw", "-q", "-r", "144", "-c", "rgb",
                        "-o", os.path.join(out, stem + "_%d.png"), pdf])
            seconds += s
            peak = max(peak, p)
        return seconds, peak

    results = []
    for name, fn in (("tarnwick", tarnwick), ("mutool draw", mutool)):
        runs = [measure(name, pdfs, fn) for _ in range(args.repeat)]
        best = min(runs, key=lambda r: r["seconds"])
        best["peak_mb"] = max(r["peak_mb"] for r in runs)
        results.append(best)

    print("%d PDFs: %s" % (len(pdfs), ", ".join(os.path.basename(p) for p in pdfs)))
    print("%-12s %7s %9s %9s %13s %9s" % ("converter", "pages", "seconds", "pages/s", "PNG bytes", "peak MB"))
    for r in results:
        print("%-12s %7d %9.2f %9.2f %13d %9.1f" % (
            r["name"], r["pages"], r["seconds"], r["pages"] / r["seconds"], r["bytes"], r["peak_mb"]))
    ours, peer = results
    if ours["pages"] != peer["pages"]:
        print("warning: page counts differ")
    print("ratio tarnwick/mutool: speed %.2fx, bytes %.2fx, peak memory %.2fx" % (
        (ours["pages"] / ours["seconds"]) / (peer["pages"] / peer["seconds"]),
        ours["bytes"] / peer["bytes"], ours["peak_mb"] / peer["peak_mb"]))

    # The memory check: one 14,400 x 14,400 pixel page.
    print()
    print("%s: one 100 x 100 inch page, 14400 x 14400 pixels" % os.path.basename(big))
    print("%-12s %9s %9s" % ("converter", "seconds", "peak MB"))
    big_results = [measure(name, [big], lambda out, f=fn: f(out, [big]))
                   for name, fn in (("tarnwick", tarnwick), ("mutool draw", mutool))]
    for r in big_results:
        print("%-12s %9.2f %9.1f" % (r["name"], r["seconds"], r["peak_mb"]))
    limit = 150.0
    verdict = "under" if big_results[0]["peak_mb"] < limit else "OVER"
    print("tarnwick peak %.1f MB: %s the %.0f MB limit" % (big_results[0]["peak_mb"], verdict, limit))
    return 0 if big_results[0]["peak_mb"] < limit else 1


if __name__ == "__main__":
    sys.exit(main())
