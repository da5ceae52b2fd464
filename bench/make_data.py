#!/usr/bin/python3
"""Builds the benchmark PDFs that no Debian package ships as PDFs, from what
Debian packages do ship. Run by compare.py with Debian's own Python, which
has PIL (python3-pil) and img2pdf.

Usage: make_data.py DATA_DIR PKG_DIR
  PKG_DIR holds the unpacked packages (plasma-workspace-wallpapers,
  manpages-ja) and DATA_DIR the PDFs downloaded already (R-intro.pdf).

- photos.pdf: photographs from plasma-workspace-wallpapers, one per A4 page.
- scans.pdf: pages of R-intro.pdf made to look scanned: drawn in grey at
  150 dpi, turned slightly, with paper tint and sensor noise, saved as JPEG.
- cjk.pdf: Japanese text of manpages-ja set in MuPDF's built-in CJK font.
- slides.pdf: landscape slides: tinted backgrounds, bullets, charts, some
  photos, and annotations (highlights, notes, ink, boxes) added with
  `mutool run`.
- illustrated.pdf: an essay: pages of text with two photographs each.
- drawing.pdf: one letter-size page of line art and text.
- poster.pdf: a 36 x 24 inch poster page: photo, line art and text.
- big.pdf: the same poster on a 100 x 100 inch page.
"""
import glob
import gzip
import os
import random
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops

PHOTOS = ["Autumn", "BytheWater", "ColdRipple", "FallenLeaf", "Path", "ColorfulCups",
          "EveningGlow", "OneStandsOut", "Kite"]


def photo_paths(pkg):
    return [os.path.join(pkg, "usr/share/wallpapers", n, "contents/images/2560x1600.jpg") for n in PHOTOS]


def photos(pkg, out):
    subprocess.run(["img2pdf", "--pagesize", "A4^T", "-o", out] + photo_paths(pkg), check=True)


def scans(data, out):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["mutool", "draw", "-q", "-r", "150", "-c", "gray", "-o",
                        os.path.join(tmp, "p%d.png"), os.path.join(data, "R-intro.pdf"), "10-21"], check=True)
        jpegs = []
        rng = random.Random(4)
        for png in sorted(glob.glob(os.path.join(tmp, "p*.png")), key=lambda p: int(p[len(tmp) + 2:-4])):
            page = Image.open(png).convert("L")
            page = page.rotate(rng.uniform(-0.6, 0.6), resample=Image.BICUBIC, fillcolor=255)
            noise = Image.effect_noise(page.size, 18).point(lambda v: 255 - abs(v - 128) // 2)
            page = ImageChops.multiply(page, noise)
            tint = Image.new("RGB", page.size, (246, 242, 230))
            page = ImageChops.multiply(page.convert("RGB"), tint)
            jpeg = png[:-4] + ".jpg"
            page.save(jpeg, quality=80, dpi=(150, 150))
            jpegs.append(jpeg)
        subprocess.run(["img2pdf", "-o", out] + jpegs, check=True)


def utf16(text):
    return "".join("%04X" % ord(c) for c in text if ord(c) < 0x10000)


def cjk(pkg, out):
    lines = []
    for man in sorted(glob.glob(os.path.join(pkg, "usr/share/man/ja/man1/*.gz")))[:60]:
        with gzip.open(man, "rt", encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith((".", "'", "\\")) and any(ord(c) > 0x3000 for c in line):
                    lines.append(line.replace("\\", "")[:44])
    per_page, pages = 52, 12
    with tempfile.TemporaryDirectory() as tmp:
        scripts = []  # mutool create makes one page of each file
        for p in range(pages):
            scripts.append(os.path.join(tmp, "cjk%d.txt" % p))
            with open(scripts[-1], "w") as f:
                f.write("%%MediaBox 0 0 595 842\n%%CJKFont F1 Japan 0 serif\n")
                f.write("BT /F1 11 Tf 14 TL 50 790 Td\n")
                for line in lines[p * per_page:(p + 1) * per_page]:
                    f.write("<%s> Tj T*\n" % utf16(line))
                f.write("ET\n")
        subprocess.run(["mutool", "create", "-o", out] + scripts, check=True)


def create(out, pages):
    """`mutool create` from one content script per page."""
    with tempfile.TemporaryDirectory() as tmp:
        scripts = []
        for i, ops in enumerate(pages):
            scripts.append(os.path.join(tmp, "page%d.txt" % i))
            with open(scripts[-1], "w") as f:
                f.write("\n".join(ops) + "\n")
        subprocess.run(["mutool", "create", "-o", out] + scripts, check=True)


WORDS = ("the of data a model is in to value and for each function with are from an as vector "
         "object this be by which variable on table result can used frame list").split()


def sentence(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)).capitalize()


ANNOTATE = """
var doc = new PDFDocument(scriptArgs[0]);
for (var i = 0; i < doc.countPages(); ++i) {
  var page = doc.loadPage(i);
  var h = page.createAnnotation("Highlight");
  h.setColor([1, 0.9, 0.2]);
  h.setQuadPoints([[70, 380 - 40 * (i % 3), 520, 380 - 40 * (i % 3), 70, 404 - 40 * (i % 3), 520, 404 - 40 * (i % 3)]]);
  h.update();
  var note = page.createAnnotation("Text");
  note.setRect([880, 470, 900, 490]);
  note.setContents("Check this figure");
  note.update();
  var ink = page.createAnnotation("Ink");
  ink.setColor([0.9, 0.1, 0.1]);
  ink.setBorder(3);
  var stroke = [];
  for (var t = 0; t <= 40; ++t) stroke.push([600 + 6 * t, 120 + 30 * Math.sin(t / 4 + i)]);
  ink.setInkList([stroke]);
  ink.update();
  var box = page.createAnnotation("Square");
  box.setColor([0, 0.5, 0]);
  box.setBorder(2);
  box.setRect([560, 200, 900, 420]);
  box.update();
  var text = page.createAnnotation("FreeText");
  text.setRect([80, 40, 400, 80]);
  text.setContents("Speaker note " + (i + 1) + ": mention the trend");
  text.update();
}
doc.save(scriptArgs[1]);
"""


def slides(pkg, out):
    rng = random.Random(11)
    photo = photo_paths(pkg)
    pages = []
    for p in range(12):
        ops = ["%%MediaBox 0 0 960 540", "%%Font Helv Helvetica", "%%Font HelvB Helvetica-Bold"]
        if p % 3 == 1:
            ops.append("%%%%Image Photo %s" % photo[p % len(photo)])
        ops.append("")
        for i in range(54):  # a vertical tint, as slide templates have
            ops.append("%.3f %.3f %.3f rg 0 %d 960 10 re f" % (0.93 - i * 0.002, 0.95 - i * 0.001, 1.0, i * 10))
        ops.append("0.12 0.22 0.45 rg 0 470 960 70 re f")
        ops.append("BT /HelvB 30 Tf 1 g 40 492 Td (%s) Tj ET" % sentence(rng, 4))
        for b in range(6):
            ops.append("0.1 g 50 %d 6 6 re f" % (392 - b * 40))
            ops.append("BT /Helv 20 Tf 0.1 g 70 %d Td (%s) Tj ET" % (386 - b * 40, sentence(rng, 6)))
        if p % 3 == 1:
            ops.append("q 340 0 0 212 580 204 cm /Photo Do Q")
        else:
            for i in range(6):  # a bar chart with axes
                v = rng.uniform(40, 200)
                ops.append("%.2f %.2f %.2f rg %d 210 36 %.1f re f" % (rng.random(), rng.random(), 0.6, 600 + i * 50, v))
            ops.append("0 G 1.5 w 590 205 m 590 420 l S 590 205 m 900 205 l S")
        pages.append(ops)
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain.pdf")
        create(plain, pages)
        script = os.path.join(tmp, "annotate.js")
        with open(script, "w") as f:
            f.write(ANNOTATE)
        subprocess.run(["mutool", "run", script, plain, out], check=True)


def illustrated(pkg, out):
    rng = random.Random(5)
    photo = photo_paths(pkg)
    pages = []
    for p in range(10):
        ops = ["%%MediaBox 0 0 612 792", "%%Font TiRo Times-Roman",
               "%%%%Image A %s" % photo[(2 * p) % len(photo)], "%%%%Image B %s" % photo[(2 * p + 1) % len(photo)], ""]
        ops.append("q 300 0 0 188 72 560 cm /A Do Q")
        ops.append("BT /TiRo 11 Tf 13 TL 72 540 Td")
        for _ in range(18):
            ops.append("(%s) Tj T*" % sentence(rng, 12))
        ops.append("ET q 240 0 0 150 300 60 cm /B Do Q")
        ops.append("BT /TiRo 11 Tf 13 TL 72 200 Td")
        for _ in range(10):
            ops.append("(%s) Tj T*" % sentence(rng, 5))
        ops.append("ET")
        pages.append(ops)
    create(out, pages)


def poster(pkg, out, width, height, photo=True):
    """Line art, text and (if `photo`) a photo scaled to a page of width x
    height points."""
    ops = ["%%%%MediaBox 0 0 %d %d" % (width, height), "%%Font Helv Helvetica"]
    if photo:
        ops += ["%%%%Image Photo %s" % photo_paths(pkg)[0], ""]
        ops.append("q %d 0 0 %d %d %d cm /Photo Do Q" % (width // 2, width * 5 // 16, width // 4, height // 2))
    rng = random.Random(7)
    for i in range(400):
        x, y = rng.uniform(0, width), rng.uniform(0, height)
        r = rng.uniform(width / 200, width / 20)
        ops.append("%.2f %.2f %.2f RG %.1f w %.1f %.1f m %.1f %.1f %.1f %.1f %.1f %.1f c S" % (
            rng.random(), rng.random(), rng.random(), width / 1000, x, y, x + r, y + r, x - r, y + 2 * r, x, y + r))
    step = width / 40
    for i in range(41):
        ops.append("0.8 g 0.5 w %.1f 0 m %.1f %d l S" % (i * step, i * step, height))
    size = width / 60
    for i in range(60):
        ops.append("BT /Helv %.1f Tf 0 g %.1f %.1f Td (Row %d of the poster: the quick brown fox jumps over the "
                   "lazy dog) Tj ET" % (size, width / 20, height / 2 - (i + 1) * size * 1.3, i + 1))
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "poster.txt")
        with open(script, "w") as f:
            f.write("\n".join(ops) + "\n")
        subprocess.run(["mutool", "create", "-o", out, script], check=True)


def main():
    data, pkg = sys.argv[1], sys.argv[2]
    photos(pkg, os.path.join(data, "photos.pdf"))
    scans(data, os.path.join(data, "scans.pdf"))
    cjk(pkg, os.path.join(data, "cjk.pdf"))
    slides(pkg, os.path.join(data, "slides.pdf"))
    illustrated(pkg, os.path.join(data, "illustrated.pdf"))
    poster(pkg, os.path.join(data, "drawing.pdf"), 612, 792, photo=False)
    poster(pkg, os.path.join(data, "poster.pdf"), 36 * 72, 24 * 72)
    poster(pkg, os.path.join(data, "big.pdf"), 100 * 72, 100 * 72)
    return 0


if __name__ == "__main__":
    sys.exit(main())
