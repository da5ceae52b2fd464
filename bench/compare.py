#!/usr/bin/env python3
"""Converts real PDFs, one kind of document at a time (text, figures, CJK,
slides, scans, photos, illustrated, single pages), with tarnwick's converter
and, in the same run, with `mutool draw -r 144 -c rgb`, and prints for each
kind the seconds, the speed and PNG bytes relative to mutool, and peak
memory; then converts one 100 x 100 inch page with both and checks that
tarnwick's peak memory stays under 150 MB.

The PDFs are documentation shipped in Debian packages, downloaded once into
bench/data/ (apt-get download, no installation), and PDFs that make_data.py
builds from Debian packages' photographs and Japanese text. Build first:
    bash scripts/build.sh build
Usage: python3 bench/compare.py [--build DIR] [--repeat N] [--prefix CMD] [--only K,...] [--in-process]
  --only measures only the kinds named (and `big` for the memory check).
  --prefix runs tarnwick's converter under CMD: `--prefix eatmydata` (from
  Debian's eatmydata) turns its flushes to disk into no-ops, which measures
  what they cost.
  Each PDF is converted as the watcher converts it, by the PDF engine in a
  process of its own started for it; --in-process converts in the tool's own
  process instead, which measures what the engine's process costs.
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
MADE = ["photos.pdf", "scans.pdf", "cjk.pdf", "slides.pdf", "illustrated.pdf", "drawing.pdf", "poster.pdf"]
BIG = "big.pdf"  # one 100 x 100 inch page: the memory check

# Kinds of document, each measured on its own. A class of single pages runs
# one process per file for both converters, so that each pays its fixed
# costs (start, fonts, threads) once per document.
CLASSES = [
    ("text", ["R-intro.pdf", "R-data.pdf", "gnuplot.pdf"], False),
    ("figures", ["asymptote.pdf", "CAD.pdf", "asyRefCard.pdf"], False),
    ("cjk", ["cjk.pdf"], False),
    ("slides", ["slides.pdf"], False),
    ("scans", ["scans.pdf"], False),
    ("photos", ["photos.pdf"], False),
    ("illustrated", ["illustrated.pdf"], False),
    ("single page", ["drawing.pdf", "poster.pdf"], True),
]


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
    return wanted[-1]


def run(argv):
    """Runs one command; returns (wall seconds, peak resident MB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed, usage.ru_maxrss / 1024.0


def measure(name, convert_all):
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
    parser.add_argument("--only", default="", help="measure only these classes, comma-separated")
    parser.add_argument("--in-process", action="store_true", help="convert without the engine's process")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "tarnwick-convert-files")
    if not os.path.exists(tool):
        sys.exit("build first: bash scripts/build.sh build")
    fetch()  # first: the scans are made from one of these
    big = make()

    def tarnwick(files, each):
        def convert(out):
            seconds, peak = 0.0, 0.0
            for group in ([f] for f in files) if each else [files]:
                engine = [] if args.in_process else ["--engine"]
                s, p = run(args.prefix.split() + [tool] + engine + [out] + group)
                seconds, peak = seconds + s, max(peak, p)
            return seconds, peak
        return convert

    def mutool(files, each=True):
        def convert(out):
            seconds, peak = 0.0, 0.0
            for pdf in files:
                stem = os.path.splitext(os.path.basename(pdf))[0]
                s, p = run(["mutool", "draw", "-q", "-r", "144", "-c", "rgb",
                            "-o", os.path.join(out, stem + "_%d.png"), pdf])
                seconds, peak = seconds + s, max(peak, p)
            return seconds, peak
        return convert

    def best_of(runs):
        best = min(runs, key=lambda r: r["seconds"])
        best["peak_mb"] = max(r["peak_mb"] for r in runs)
        return best

    # The two take turns, so that a spell when this machine runs slower falls
    # on both rather than on one's runs alone.
    def both(files, each):
        ours, peer = [], []
        for _ in range(args.repeat):
            ours.append(measure("tarnwick", tarnwick(files, each)))
            peer.append(measure("mutool draw", mutool(files)))
        return best_of(ours), best_of(peer)

    only = set(args.only.split(",")) - {""}
    print("%-12s %6s %10s %10s %8s %8s %9s %9s" % (
        "class", "pages", "tarnwick s", "mutool s", "speed", "bytes", "peak MB", "mutool MB"))
    totals = {"ours": [0, 0.0, 0], "peer": [0, 0.0, 0]}
    verdict = 0
    for label, names, each in CLASSES:
        if only and label not in only:
            continue
        files = [os.path.join(DATA, n) for n in names]
        ours, peer = both(files, each)
        if ours["pages"] != peer["pages"]:
            print("warning: %s: %d pages against mutool's %d" % (label, ours["pages"], peer["pages"]))
            verdict = 1
        for key, r in (("ours", ours), ("peer", peer)):
            totals[key][0] += r["pages"]
            totals[key][1] += r["seconds"]
            totals[key][2] += r["bytes"]
        print("%-12s %6d %10.2f %10.2f %7.2fx %7.2fx %9.1f %9.1f" % (
            label, ours["pages"], ours["seconds"], peer["seconds"], peer["seconds"] / ours["seconds"],
            ours["bytes"] / peer["bytes"], ours["peak_mb"], peer["peak_mb"]))
    ours, peer = totals["ours"], totals["peer"]
    if ours[1] > 0:
        print("%-12s %6d %10.2f %10.2f %7.2fx %7.2fx" % (
            "all", ours[0], ours[1], peer[1], peer[1] / ours[1], ours[2] / peer[2]))
    if only and "big" not in only:
        return verdict

    # The memory check: one 14,400 x 14,400 pixel page.
    print()
    print("%s: one 100 x 100 inch page, 14400 x 14400 pixels" % os.path.basename(big))
    print("%-12s %9s %9s" % ("converter", "seconds", "peak MB"))
    big_results = [measure("tarnwick", tarnwick([big], True)), measure("mutool draw", mutool([big]))]
    for r in big_results:
        print("%-12s %9.2f %9.1f" % (r["name"], r["seconds"], r["peak_mb"]))
    limit = 150.0
    under = big_results[0]["peak_mb"] < limit
    print("tarnwick peak %.1f MB: %s the %.0f MB limit" % (big_results[0]["peak_mb"], "under" if under else "OVER",
                                                          limit))
    return verdict if under else 1


if __name__ == "__main__":
    sys.exit(main())
