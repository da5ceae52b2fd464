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


def poster(pkg, out, width, height):
    """Line art, text and a photo scaled to a page of width x height points."""
    ops = ["%%%%MediaBox 0 0 %d %d" % (width, height), "%%Font Helv Helvetica",
           "%%%%Image Photo %s" % photo_paths(pkg)[0], ""]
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
    poster(pkg, os.path.join(data, "poster.pdf"), 36 * 72, 24 * 72)
    poster(pkg, os.path.join(data, "big.pdf"), 100 * 72, 100 * 72)
    return 0


if __name__ == "__main__":
    sys.exit(main())
