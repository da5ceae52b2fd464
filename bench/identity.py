#!/usr/bin/python3
"""The identity sweep: draws every page of a large set of real documents with
tarnwick's converter and with `mutool draw -r 144 -c rgb`, compares them
pixel for pixel, and prints for each document the pages that differ, their
rows, and whether tarnwick drew them in bands, whole, or in bands because
the page is too large to draw whole ("alone"); then the totals. A page
that differs from mutool's draw of the whole document but not from its draw
of that page alone is listed apart: mutool's pixels then depend on what it
drew before. Run it on
every change to how pages are drawn in bands.

The documents are those of Debian's documentation packages below (manuals
with screenshots, logos and charts, slides, Chinese, Japanese and Korean
text, a copybook, maps, circuits and technical drawings, plots, forms),
downloaded once into bench/data/identity/ (apt-get download, no
installation), and the benchmark's own (photographs, scans, Japanese text,
slides, illustrated pages, posters: see compare.py).
Build first (bash scripts/build.sh build), then, with Debian's python3-pil:
    /usr/bin/python3 bench/identity.py [--build DIR] [--only SUBSTRING,...]
It ends with status 1 if any page differs.
"""
import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

DATA = os.path.join(compare.DATA, "identity")
# Every PDF in each of these packages, but those left out.
PACKAGES = ["texlive-latex-recommended-doc", "python-reportlab-doc", "r-doc-pdf",
            "texlive-lang-chinese", "texlive-lang-cjk", "texlive-lang-korean"]
# Left out: the reference manual (thousands of pages of the same kind), the
# manuals that the benchmark's documents hold already, and a 429-page book of
# the same kind as the rest of its package.
SKIP = {"r-doc-pdf": {"refman.pdf", "fullrefman.pdf", "R-intro.pdf", "R-data.pdf"},
        "texlive-lang-chinese": {"cnbook.pdf"}}
# Only these PDFs of these packages, which are large and hold mostly more of
# the same: Japanese manuals; maps (raster map tiles and flags among them),
# circuits and technical drawings; fill-in forms.
PICK = {
    "texlive-lang-japanese": {"jlreq-ja.pdf", "ptex-manual.pdf", "bxjscls-manual.pdf", "texlive-ja.pdf",
                              "japanese-mathformulas.pdf", "jsclasses.pdf", "jlshort.pdf", "luatexja-ja.pdf",
                              "kanbun-ja.pdf", "gckanbun.pdf", "sample-bxcjkjatype-beamer.pdf"},
    "texlive-pictures-doc": {"mercatormap.pdf", "getmap.pdf", "worldflags.pdf", "askmaps.pdf",
                             "circuitikzmanual.pdf", "Circuit_macros.pdf", "tikz-3dplot_documentation.pdf",
                             "choo.pdf", "tikz-among-us.pdf"},
    "texlive-pstricks-doc": {"pst-geo-doc.pdf", "pst-circ-doc.pdf", "pst-marble-doc.pdf",
                             "pst-contourplot-docEN.pdf", "vtLatex_FigureDemo.pdf"},
    "texlive-latex-extra-doc": {"forms16be-man.pdf", "forms16be-ef.pdf", "grayhints_man.pdf", "gh-eforms.pdf",
                                "eqpin2corrman.pdf", "qz-p2c.pdf", "dcexample.pdf", "rantoks_man.pdf",
                                "animate.pdf"},
}


def wanted(package, name):
    if package in PICK:
        return name in PICK[package]
    return name not in SKIP.get(package, ())


def fetch():
    pdfs = []
    for package in PACKAGES + list(PICK):
        folder = os.path.join(DATA, package)
        if not os.path.isdir(folder):
            with tempfile.TemporaryDirectory() as tmp:
                subprocess.run(["apt-get", "download", package], cwd=tmp, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deb = next(f for f in os.listdir(tmp) if f.endswith(".deb"))
                subprocess.run(["dpkg-deb", "-x", deb, "x"], cwd=tmp, check=True)
                os.makedirs(folder + ".part", exist_ok=True)
                for top, _, names in os.walk(os.path.join(tmp, "x")):
                    for name in names:
                        path = os.path.join(top, name)
                        # Debian 13 ships some compressed (ReportLab's guide).
                        pdf_name = name[:-len(".gz")] if name.endswith(".pdf.gz") else name
                        if pdf_name.endswith(".pdf") and os.path.isfile(path) and not os.path.islink(path) \
                                and wanted(package, pdf_name):
                            relative = os.path.relpath(os.path.join(top, pdf_name), os.path.join(tmp, "x"))
                            target = os.path.join(folder + ".part", relative.replace("/", "_"))
                            with (gzip.open(path) if name != pdf_name else open(path, "rb")) as f, \
                                    open(target, "wb") as out:
                                shutil.copyfileobj(f, out)
            os.rename(folder + ".part", folder)
        pdfs += sorted(os.path.join(folder, n) for n in os.listdir(folder))
    compare.fetch()
    compare.make()
    pdfs += [os.path.join(compare.DATA, n) for _, names, _ in compare.CLASSES for n in names]
    return pdfs


def spans(rows):
    """1, 2, 3, 7 -> "1-3, 7"."""
    out, start = [], None
    for i, row in enumerate(rows):
        if start is None:
            start = row
        if i + 1 == len(rows) or rows[i + 1] != row + 1:
            out.append(str(start) if start == row else "%d-%d" % (start, row))
            start = None
    return ", ".join(out)


def differing_rows(ours, theirs):
    """The rows where two images differ, and by how many levels at most."""
    a, b = Image.open(ours).convert("RGB"), Image.open(theirs).convert("RGB")
    if a.size != b.size:
        return None, "%dx%d against %dx%d" % (a.size + b.size)
    width, height = a.size
    pa, pb = a.tobytes(), b.tobytes()
    if pa == pb:
        return [], ""
    stride = 3 * width
    rows = [y for y in range(height) if pa[y * stride:(y + 1) * stride] != pb[y * stride:(y + 1) * stride]]
    most = max(abs(pa[i] - pb[i]) for y in rows for i in range(y * stride, (y + 1) * stride))
    return rows, "up to %d levels" % most


def sweep(pdf, tool, planner):
    """Returns (pages, [(page, how drawn, rows text)]) for one document, or
    raises RuntimeError where either side cannot convert it."""
    stem = os.path.splitext(os.path.basename(pdf))[0]
    with tempfile.TemporaryDirectory(prefix="tarnwick-identity-") as work:
        ours, theirs = os.path.join(work, "ours"), os.path.join(work, "theirs")
        os.mkdir(ours)
        os.mkdir(theirs)
        converted = subprocess.run([tool, ours, pdf], capture_output=True, text=True)
        if converted.returncode != 0:
            raise RuntimeError("tarnwick: " + converted.stderr.strip())
        drawn = subprocess.run(["mutool", "draw", "-q", "-r", "144", "-c", "rgb",
                                "-o", os.path.join(theirs, "p_%d.png"), pdf], capture_output=True, text=True)
        # mutool draws the pages it can and says what it could not read, as
        # tarnwick does; only a document it drew nothing of is not compared.
        if drawn.returncode != 0 and not any(n.endswith(".png") for n in os.listdir(theirs)):
            raise RuntimeError("mutool: " + drawn.stderr.strip())
        how = {}
        for line in subprocess.run([planner, pdf], capture_output=True, text=True).stdout.splitlines():
            fields = line.rsplit(" ", 2)
            if len(fields) == 3:
                how[int(fields[1])] = fields[2]
        pages = len([n for n in os.listdir(theirs) if n.endswith(".png")])
        differ, same_alone = [], []
        for page in range(1, pages + 1):
            mine = os.path.join(ours, "%s_%d.png" % (stem, page))
            if not os.path.exists(mine):
                differ.append((page, how.get(page, "?"), "not written"))
                continue
            rows, detail = differing_rows(mine, os.path.join(theirs, "p_%d.png" % page))
            if rows:
                # mutool's own pixels for a page may depend on the pages it
                # drew before it in the same run: an image that an earlier
                # page left decoded in its store is scaled from there. So a
                # page that differs is drawn once more by mutool on its own.
                alone = os.path.join(theirs, "alone_%d.png" % page)
                subprocess.run(["mutool", "draw", "-q", "-r", "144", "-c", "rgb", "-o", alone, pdf, str(page)],
                               capture_output=True)
                if os.path.exists(alone) and differing_rows(mine, alone)[0] == []:
                    same_alone.append(page)
                    continue
            if rows is None:
                differ.append((page, how.get(page, "?"), detail))
            elif rows:
                differ.append((page, how.get(page, "?"), "rows %s (%d), %s" % (spans(rows), len(rows), detail)))
        return pages, differ, how, same_alone


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(compare.ROOT, "build"))
    parser.add_argument("--only", default="", help="documents whose path holds one of these, comma-separated")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "tarnwick-convert-files")
    planner = os.path.join(args.build, "bench", "tarnwick-band-plan")
    if not (os.path.exists(tool) and os.path.exists(planner)):
        sys.exit("build first: bash scripts/build.sh build")
    only = [s for s in args.only.split(",") if s]
    pdfs = [p for p in fetch() if not only or any(s in p for s in only)]
    totals = {"documents": 0, "pages": 0, "differ": 0, "failed": 0, "same_alone": 0}
    drawn = {"bands": 0, "whole": 0, "alone": 0, "?": 0}
    differing = dict(drawn)
    for pdf in pdfs:
        name = os.path.relpath(pdf, compare.DATA)
        try:
            pages, differ, how, same_alone = sweep(pdf, tool, planner)
        except RuntimeError as e:
            print("%s: not compared: %s" % (name, e))
            totals["failed"] += 1
            continue
        totals["documents"] += 1
        totals["pages"] += pages
        totals["differ"] += len(differ)
        for page in range(1, pages + 1):
            drawn[how.get(page, "?")] += 1
        totals["same_alone"] += len(same_alone)
        print("%s: %d pages, %d differ" % (name, pages, len(differ)))
        if same_alone:
            print("  %s %s: as mutool draws %s on its own, not as it draws %s after the pages before"
                  % (("page", spans(same_alone), "it", "it") if len(same_alone) == 1
                     else ("pages", spans(same_alone), "each", "them")))
        for page, kind, text in differ:
            differing[kind] += 1
            print("  page %d, drawn %s: %s" % (page, kind, text))
        sys.stdout.flush()
    print()
    print("%d documents, %d pages compared (%d in bands, %d whole, %d in bands as too large to draw whole); "
          "%d documents not compared" % (totals["documents"], totals["pages"], drawn["bands"], drawn["whole"],
                                          drawn["alone"], totals["failed"]))
    print("%d pages differ: %d drawn in bands, %d whole, %d in bands as too large"
          % (totals["differ"], differing["bands"], differing["whole"], differing["alone"]))
    print("%d more differ from mutool's draw of the whole document, but not from its draw of the page alone"
          % totals["same_alone"])
    return 1 if totals["differ"] else 0


if __name__ == "__main__":
    sys.exit(main())
