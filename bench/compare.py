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
                                [--cores 1,2,4,8,N [--quick]]
  --only measures only the kinds named (and `big` for the memory check).
  --cores measures each kind on each number of cores given (N: all that
  this process may use), pinned with `taskset -c` to the first k of them:
  wall and processor seconds, peak memory, speed against mutool on one core
  and against `mutool draw -T k`, and the time against the least a
  conversion can take on k cores (see docs/testing.md). --quick takes one
  PDF of each kind.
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
# Pages strewn with thousands of small shapes, each a path that every band's
# drawing of the page goes through.
SLOW = os.path.join(ROOT, "tests", "fixtures", "slow.pdf")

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
    """Runs one command; returns (wall seconds, peak resident MB, processor
    seconds). The processor time and the peak take in every process the
    command started and waited for (the engine's too); the peak is the
    largest single process's."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def measure(name, convert_all):
    out = tempfile.mkdtemp(prefix="tarnwick-bench-")
    try:
        seconds, peak, cpu = convert_all(out)
        files = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".png")]
        size = sum(os.path.getsize(f) for f in files)
        return {"name": name, "pages": len(files), "seconds": seconds, "bytes": size, "peak_mb": peak, "cpu": cpu}
    finally:
        shutil.rmtree(out)


def mutool_draw(pdf, out, threads=()):
    """mutool's command that converts `pdf` into PNG files in `out`."""
    stem = os.path.splitext(os.path.basename(pdf))[0]
    return ["mutool", "draw", "-q", *threads, "-r", "144", "-c", "rgb", "-o", os.path.join(out, stem + "_%d.png"), pdf]


def each_run(argvs):
    """Runs the commands one after another: their seconds summed, the peak
    the largest."""
    seconds, peak, cpu = 0.0, 0.0, 0.0
    for argv in argvs:
        s, p, c = run(argv)
        seconds, peak, cpu = seconds + s, max(peak, p), cpu + c
    return seconds, peak, cpu


def best_of(runs):
    """The fastest run, with the least processor time and the highest peak
    of them all."""
    best = dict(min(runs, key=lambda r: r["seconds"]))
    best["peak_mb"] = max(r["peak_mb"] for r in runs)
    best["cpu"] = min(r["cpu"] for r in runs)
    return best


def pinned(cpus, k):
    """taskset's prefix for the first k of the processors given."""
    return ["taskset", "-c", ",".join(str(c) for c in cpus[:k])]


def parse_cores(text, cpus):
    counts = []
    for word in text.split(","):
        k = len(cpus) if word.strip().upper() == "N" else int(word)
        if not 1 <= k <= len(cpus):
            sys.exit("--cores: %s is not between 1 and the %d processors this process may use" % (word, len(cpus)))
        if k not in counts:
            counts.append(k)
    return counts


def cores_table(args, tool, big):
    """For each kind of document and each number of cores k, tarnwick's
    converter pinned to k cores against mutool on one core and `mutool draw
    -T k` on the same k, and against the least a conversion can take there:
    MuPDF's own drawing on one thread plus tarnwick's encoding, shared over
    k cores, and never less than what one thread must do alone (opening the
    document, loading and recording its pages)."""
    cpus = sorted(os.sched_getaffinity(0))
    counts = parse_cores(args.cores, cpus)
    terms_tool = os.path.join(args.build, "bench", "limit_terms")
    if not os.path.exists(terms_tool):
        sys.exit("build first: bash scripts/build.sh build")
    classes = CLASSES + [("paths", [SLOW], False), ("poster", [big], True)]
    only = set(args.only.split(",")) - {""}
    print("measured on %d processors (%s); pinned to the first k of them" % (len(cpus), ",".join(map(str, cpus))))
    print("%-12s %5s %5s %8s %8s %8s %8s %8s %8s %8s" % (
        "class", "cores", "pages", "wall s", "cpu s", "peak MB", "mutool1", "mutoolTk", "limit s", "x limit"))
    for label, names, each in classes:
        if only and label not in only:
            continue
        files = [n if os.path.isabs(n) else os.path.join(DATA, n) for n in names]
        if args.quick:
            files = files[:1]
        one = pinned(cpus, 1)

        def tarnwick(k):
            groups = [[f] for f in files] if each else [files]
            return lambda out: each_run([pinned(cpus, k) + [tool, "--engine", out] + g for g in groups])

        def mutool(k):
            threads = [] if k == 1 else ["-T", str(k), "-B", "256"]
            return lambda out: each_run([pinned(cpus, k) + mutool_draw(f, out, threads) for f in files])

        # The limit's terms, each on one core: MuPDF's drawing as mutool
        # draws each page to nowhere, and tarnwick's serial part and encoding.
        drawing = min(each_run([one + ["mutool", "draw", "-q", "-r", "144", "-c", "rgb", "-F", "pam",
                                       "-o", os.devnull, f] for f in files])[2] for _ in range(args.repeat))
        terms = [subprocess.run(one + [terms_tool] + files, check=True, capture_output=True, text=True).stdout.split()
                 for _ in range(args.repeat)]
        serial = min(float(t[0]) for t in terms)
        encoding = min(float(t[1]) for t in terms)
        alone = best_of([measure("mutool draw", mutool(1)) for _ in range(args.repeat)])
        for k in counts:
            ours, peer = [], []
            for _ in range(args.repeat):
                ours.append(measure("tarnwick", tarnwick(k)))
                if k > 1:
                    peer.append(measure("mutool draw -T", mutool(k)))
            ours = best_of(ours)
            peer = best_of(peer) if peer else alone
            limit = max(serial, (drawing + encoding) / k)
            print("%-12s %5d %5d %8.2f %8.2f %8.1f %7.2fx %7.2fx %8.2f %7.2fx" % (
                label, k, ours["pages"], ours["seconds"], ours["cpu"], ours["peak_mb"],
                alone["seconds"] / ours["seconds"], peer["seconds"] / ours["seconds"], limit,
                ours["seconds"] / limit), flush=True)
        print("%-12s drawing %.2f s, encoding %.2f s, serial %.2f s (processor seconds, one core)" % (
            "", drawing, encoding, serial), flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repeat", type=int, default=1, help="runs of each, best time kept")
    parser.add_argument("--prefix", default="", help="a command to run tarnwick's converter under")
    parser.add_argument("--only", default="", help="measure only these classes, comma-separated")
    parser.add_argument("--in-process", action="store_true", help="convert without the engine's process")
    parser.add_argument("--cores", default="", help="numbers of cores to measure on, e.g. 1,2,4,8,N")
    parser.add_argument("--quick", action="store_true", help="with --cores: one PDF of each kind")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "tarnwick-convert-files")
    if not os.path.exists(tool):
        sys.exit("build first: bash scripts/build.sh build")
    fetch()  # first: the scans are made from one of these
    big = make()
    if args.cores:
        return cores_table(args, tool, big)

    def tarnwick(files, each):
        engine = [] if args.in_process else ["--engine"]
        groups = ([f] for f in files) if each else [files]
        return lambda out: each_run([args.prefix.split() + [tool] + engine + [out] + g for g in groups])

    def mutool(files, each=True):
        return lambda out: each_run([mutool_draw(pdf, out) for pdf in files])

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
