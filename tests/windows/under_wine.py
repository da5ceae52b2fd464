#!/usr/bin/env python3
"""Runs the Windows tarnwick.exe under Wine as a user meets it, from this
machine: PDFs dropped into the Wine user's Pictures/tarnwick, lines read from
its standard output, pages compared with the Linux build's.

    under_wine.py --exe EXE --driver DRIVER --fixtures DIR --linux-converter TOOL end-to-end
        without a display: conversions, names, lines, pixels (every page
        of a few real documents, fetched from Debian's packages), one instance
    under_wine.py ... tray
        in a virtual desktop (Xvfb): the icon's click and both menu entries
    under_wine.py ... --setup SETUP --version VERSION installer
        in a virtual desktop: the installer, silent: install, a login,
        upgrades, uninstall; then through its pages, in Japanese and in
        English (needs the MinGW compiler, and Debian's locales where the
        machine has no ja_JP.UTF-8 or de_DE.UTF-8)
    under_wine.py ... --network-test TEST network-drive
        runs TEST with its folders on a network drive and share (needs
        bindfs and FUSE; ends with status 77 where they cannot be had)

Runs Wine in a prefix of its own (--prefix, made on first use), since it
ends every program in it between steps, with a home folder of its own
(--home): Wine links the Wine user's Pictures into the home folder. Needs
Debian's python3-pil.
"""
import argparse
import getpass
import gzip
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from watching import wait_until_watched  # noqa: E402

from PIL import Image  # noqa: E402

DONE = "変換完了: "
# How long to wait for what must come before calling it a hang: far beyond
# what anything takes, with the other tests on the same cores.
HANG_AFTER = 120


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def wait_until(condition, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class Wine:
    """A Wine prefix and home folder of the tests' own, and one wineserver for
    it that stays up from start to end (see wineserver.sh)."""

    def __init__(self, prefix, home, display=None):
        self.prefix = os.path.abspath(prefix)
        self.env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=self.prefix, HOME=os.path.abspath(home))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.user = getpass.getuser()
        self._server("start")  # makes the prefix, if new
        # The menu and tooltip are Japanese: Wine's dialog fonts have no such
        # glyphs, so they are linked to IPA Gothic, as Windows links its own
        # fonts.
        for font in ("Tahoma", "MS Shell Dlg"):
            subprocess.run(["wine", "reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink",
                            "/v", font, "/t", "REG_MULTI_SZ", "/d", "ipag.ttf,IPAGothic", "/f"],
                           env=self.env, capture_output=True, check=True)
        if display:
            self.env["DISPLAY"] = display
        self.drop = os.path.join(self.prefix, "drive_c", "users", self.user, "Pictures", "tarnwick")

    def _server(self, what):
        subprocess.run(["bash", os.path.join(HERE, "wineserver.sh"), what], env=self.env, check=True)

    def windows_path(self, name):
        return "C:\\users\\%s\\Pictures\\tarnwick\\%s" % (self.user, name)

    def run(self, argv, timeout):
        return subprocess.run(["wine"] + argv, env=self.env, capture_output=True, timeout=timeout)

    def run_detached(self, argv, timeout):
        """Runs a program that may leave others running (an installer, a
        login): they get no pipe of ours to hold open. Returns its status."""
        return subprocess.run(["wine"] + argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def start(self, argv):
        return subprocess.Popen(["wine"] + argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def end_all(self):
        """Ends every program in the prefix; the server comes back for the next."""
        self._server("start")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._server("end")


class Lines:
    """Standard output of a process, read line by line as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_for(self, count, seconds):
        wait_until(lambda: len(self.get()) >= count, seconds)
        return self.get()

    def get(self):
        with self.lock:
            return list(self.lines)


def start_tarnwick(wine, exe):
    wine.end_all()
    shutil.rmtree(wine.drop, ignore_errors=True)
    process = wine.start([exe])
    lines = Lines(process.stdout)
    # Wine's server watches the folder for the program.
    check(wait_until_watched(wine.drop, HANG_AFTER), "tarnwick.exe never watched its drop folder")
    return process, lines


def pixels(png):
    with Image.open(png) as image:
        return image.mode, image.size, image.tobytes()


# Real documents whose every page must come out as on Linux, each from the
# Debian package that ships it: the base-14 fonts in every style, symbols
# and dingbats, embedded TrueType and images (ReportLab's guide); TeX's
# Type 1 and Type 3 fonts and plots (gnuplot's manual); Chinese in embedded
# CID fonts (xeCJK's manual).
DOCUMENTS = [("python-reportlab-doc", "usr/share/doc/python-reportlab-doc/reportlab-userguide.pdf"),
             ("gnuplot-doc", "usr/share/doc/gnuplot/gnuplot.pdf"),
             ("texlive-lang-cjk", "usr/share/doc/texlive-doc/xelatex/xecjk/xeCJK.pdf")]


def real_documents(folder):
    """The DOCUMENTS, downloaded once into folder (apt-get download, no
    installation)."""
    os.makedirs(folder, exist_ok=True)
    pdfs = []
    for package, member in DOCUMENTS:
        pdf = os.path.join(folder, os.path.basename(member))
        if not os.path.exists(pdf):
            with tempfile.TemporaryDirectory() as tmp:
                got = subprocess.run(["apt-get", "download", package], cwd=tmp, capture_output=True, text=True)
                check(got.returncode == 0, "cannot download %s: %s" % (package, got.stderr.strip()))
                deb = next(f for f in os.listdir(tmp) if f.endswith(".deb"))
                subprocess.run(["dpkg-deb", "-x", deb, "x"], cwd=tmp, check=True)
                shipped = os.path.realpath(os.path.join(tmp, "x", member))
                if os.path.exists(shipped):
                    shutil.copyfile(shipped, pdf + ".part")
                else:  # Debian 13 ships ReportLab's guide compressed
                    with gzip.open(shipped + ".gz") as packed, open(pdf + ".part", "wb") as out:
                        shutil.copyfileobj(packed, out)
            os.rename(pdf + ".part", pdf)
        pdfs.append(pdf)
    return pdfs


def unembedded_japanese(folder):
    """PDFs of Japanese text in a font they name but do not carry, as many
    made in Japan are, written across and down the page: drawn with the CJK
    fonts MuPDF builds in. Returns their paths."""
    text = ["変換完了: 日本語の文書をページごとに画像にします。", "フォルダを開く・終了・PDF変換監視中",
            "ひらがな、カタカナ、漢字、全角ＡＢＣ１２３、句読点「」『』（）。",
            "東京都千代田区丸の内一丁目　電話〇三・一二三四・五六七八"]
    pdfs = []
    for name, mode, start, step in (("across", "H", "40 800", "0 -18"), ("down", "V", "550 800", "-18 0")):
        page = ["%%MediaBox 0 0 595 842", "%%CJKFont F ja " + mode + " serif", "BT " + start + " Td"]
        for size in (9, 11, 14):
            page.append("/F %d Tf" % size)
            page += ["<%s> Tj %s Td" % (line.encode("utf-16-be").hex(), step) for line in text]
        page.append("ET")
        script = os.path.join(folder, name + ".txt")
        with open(script, "w") as f:
            f.write("\n".join(page) + "\n")
        pdfs.append(os.path.join(folder, "japanese_" + name + ".pdf"))
        subprocess.run(["mutool", "create", "-o", pdfs[-1], script], check=True, capture_output=True)
    return pdfs


def unhinted_large_text(folder):
    """A PDF whose large text is set in a TrueType font without hinting
    programs, as PDF makers that strip hinting embed fonts: FreeType
    autohints the outlines MuPDF draws large glyphs from, so they come out
    as on Linux only with a FreeType built as Linux's. Returns its path."""
    with open("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "rb") as f:  # fonts-dejavu-core
        font = bytearray(f.read())
    # The hinting programs' tables renamed, so that FreeType finds none, and
    # no glyph instructions declared (maxp's maxSizeOfInstructions).
    for entry in range(12, 12 + 16 * int.from_bytes(font[4:6], "big"), 16):
        tag = bytes(font[entry:entry + 4])
        if tag in (b"fpgm", b"prep"):
            font[entry:entry + 4] = tag.upper()
        elif tag == b"maxp":
            maxp = int.from_bytes(font[entry + 8:entry + 12], "big")
            font[maxp + 26:maxp + 28] = bytes(2)
    unhinted = os.path.join(folder, "unhinted.ttf")
    with open(unhinted, "wb") as f:
        f.write(font)
    script = os.path.join(folder, "large.txt")
    with open(script, "w") as f:
        f.write("%%MediaBox 0 0 612 792\n%%Font F " + unhinted + "\n"
                "BT /F 200 Tf 30 560 Td (Rag) Tj /F 150 Tf 0 -200 Td (Sw&@) Tj ET\n"
                "BT /F 11 Tf 30 80 Td (Body text at eleven points, drawn from the glyph cache.) Tj ET\n")
    pdf = os.path.join(folder, "unhinted_large_text.pdf")
    subprocess.run(["mutool", "create", "-o", pdf, script], check=True, capture_output=True)
    return pdf


def same_pages_as_linux(args, wine, lines, pdfs):
    """Drops each of pdfs into the running tarnwick.exe and checks that every
    page it writes has the pixels the Linux build draws."""
    before = len(lines.get())
    for pdf in pdfs:
        shutil.copyfile(pdf, os.path.join(wine.drop, os.path.basename(pdf)))
    for count in range(before + 1, before + len(pdfs) + 1):
        check(len(lines.wait_for(count, HANG_AFTER)) >= count, "no line for %d of the documents: %r"
              % (before + len(pdfs) - count + 1, lines.get()[before:]))
    expected = sorted(DONE + wine.windows_path(os.path.basename(pdf)) for pdf in pdfs)
    check(sorted(lines.get()[before:]) == expected, "lines %r, not %r" % (lines.get()[before:], expected))
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([args.linux_converter, out] + pdfs, check=True, stdout=subprocess.DEVNULL)
        pages = sorted(n for n in os.listdir(out) if n.endswith(".png"))
        bases = {os.path.splitext(os.path.basename(pdf))[0] for pdf in pdfs}
        check({n.rsplit("_", 1)[0] for n in pages} == bases, "the Linux build drew pages of %r" % sorted(pages))
        written = sorted(n for n in os.listdir(wine.drop) if n.endswith(".png") and n.rsplit("_", 1)[0] in bases)
        check(written == pages, "tarnwick.exe wrote %d pages, the Linux build %d: %r"
              % (len(written), len(pages), sorted(set(written) ^ set(pages))[:10]))
        differ = []
        for name in pages:
            ours, linux = pixels(os.path.join(wine.drop, name)), pixels(os.path.join(out, name))
            if ours != linux and len(differ) >= 10:
                differ.append(name)
            elif ours != linux:
                if ours[:2] != linux[:2]:
                    differ.append("%s (%s %dx%d, not %s %dx%d)" % ((name, ours[0]) + ours[1] + (linux[0],) + linux[1]))
                else:
                    levels = [abs(a - b) for a, b in zip(ours[2], linux[2]) if a != b]
                    differ.append("%s (%d values, up to %d levels)" % (name, len(levels), max(levels)))
        check(not differ, "%d of %d pages differ from the Linux build's: %s" % (len(differ), len(pages), ", ".join(differ)))
    for name in written:
        os.remove(os.path.join(wine.drop, name))
    return len(pages)


def end_to_end(args, wine):
    process, lines = start_tarnwick(wine, args.exe)

    # A second start for the same folder ends at once, saying why.
    second = wine.run([args.exe], timeout=HANG_AFTER)
    check(second.returncode == 0, "a second tarnwick.exe ended with status %d" % second.returncode)
    check(b"already running" in second.stderr, "a second tarnwick.exe did not say why it ended")

    # Dropped as a user would: copies, a Japanese name, a name that makes
    # the path longer than Windows' 260 characters, a bad file, a folder
    # and a rename that must be ignored, and a PDF moved in from elsewhere.
    long_base = ("quarterly report " * 14)[:236]
    check(len(wine.windows_path(long_base + ".pdf")) > 260, "the long name makes no path past 260 characters")
    dropped = [("three_pages.pdf", "report.PDF"), ("annotated.pdf", "日本語 文書.pdf"), ("tall.pdf", "tall.pdf"),
               ("three_pages.pdf", long_base + ".pdf"), ("garbage.pdf", "bad.pdf")]
    for fixture, name in dropped:
        shutil.copyfile(os.path.join(args.fixtures, fixture), os.path.join(wine.drop, name))
    os.mkdir(os.path.join(wine.drop, "folder.pdf"))
    shutil.copyfile(os.path.join(args.fixtures, "three_pages.pdf"), os.path.join(wine.drop, "scan.tmp"))
    os.rename(os.path.join(wine.drop, "scan.tmp"), os.path.join(wine.drop, "scan.pdf"))
    elsewhere = os.path.join(os.path.dirname(wine.drop), "moved.pdf")
    shutil.copyfile(os.path.join(args.fixtures, "ten_pages.pdf"), elsewhere)
    os.rename(elsewhere, os.path.join(wine.drop, "moved.pdf"))
    dropped.append(("ten_pages.pdf", "moved.pdf"))

    got = lines.wait_for(6, HANG_AFTER)
    expected = [DONE + wine.windows_path(name) for _, name in dropped if name != "bad.pdf"]
    check(len(got) == 6, "%d lines instead of 6: %r" % (len(got), got))
    check([line for line in got if line.startswith(DONE)] == expected, "success lines %r, not %r" % (got, expected))
    errors = [line for line in got if not line.startswith(DONE)]
    check(len(errors) == 1 and errors[0].startswith("Error: ") and "bad.pdf" in errors[0],
          "not one Error: line for bad.pdf: %r" % errors)
    time.sleep(1.0)  # nothing more may come
    check(len(lines.get()) == 6, "more lines than PDFs: %r" % lines.get())

    pages = {"report": 3, "日本語 文書": 2, "tall": 2, long_base: 3, "moved": 10}
    expected_names = {"bad.pdf", "folder.pdf", "scan.pdf"}
    for base, count in pages.items():
        expected_names |= {"%s_%d.png" % (base, n) for n in range(1, count + 1)}
    check(set(os.listdir(wine.drop)) == expected_names,
          "the folder holds %r" % sorted(set(os.listdir(wine.drop)) ^ expected_names))

    # The same PDFs through the Linux build: every page the same pixels.
    check(os.access(args.linux_converter, os.X_OK), "no Linux converter at %s: build Linux first" % args.linux_converter)
    with tempfile.TemporaryDirectory() as work:
        sources, out = os.path.join(work, "in"), os.path.join(work, "out")
        os.mkdir(sources)
        os.mkdir(out)
        for fixture, name in dropped:
            if name != "bad.pdf":
                shutil.copyfile(os.path.join(args.fixtures, fixture), os.path.join(sources, name))
        subprocess.run([args.linux_converter, out] + [os.path.join(sources, n) for n in sorted(os.listdir(sources))],
                       check=True)
        for name in sorted(expected_names):
            if name.endswith(".png"):
                check(pixels(os.path.join(wine.drop, name)) == pixels(os.path.join(out, name)),
                      "%s differs from the Linux build's" % name)
    print("end to end: %d lines, %d pages, all as on Linux" % (len(got), sum(pages.values())))

    # Every page of real documents, Japanese text the PDF has no font for and
    # large text in a font without hinting, just as the Linux build draws
    # them.
    with tempfile.TemporaryDirectory() as work:
        documents = real_documents(os.path.join(os.path.dirname(os.path.abspath(args.prefix)), "documents"))
        documents += unembedded_japanese(work) + [unhinted_large_text(work)]
        started = time.monotonic()
        count = same_pages_as_linux(args, wine, lines, documents)
    print("real and made documents: %d pages of %d PDFs, all as on Linux (%.0f s)"
          % (count, len(documents), time.monotonic() - started))

    # tarnwick.exe ends with no word in the middle of a document (a crash,
    # Task Manager's "End task"): its PDF engine ends with it, by its job,
    # even an engine held where it is, and the PDF stays as it was.
    long_pdf = os.path.join(wine.drop, "long.pdf")
    shutil.copyfile(os.path.join(args.fixtures, "slow.pdf"), long_pdf)
    try:
        # In the middle of the document: its first page is there. (An engine
        # only just started may not be in its job yet.)
        check(wait_until(lambda: os.path.exists(os.path.join(wine.drop, "long_1.png")) and engines(wine),
                         HANG_AFTER), "long.pdf was never begun")
        for pid in engines(wine):
            os.kill(pid, signal.SIGSTOP)
        process.kill()
        process.wait(timeout=HANG_AFTER)
        check(wait_until(lambda: not engines(wine), HANG_AFTER), "the PDF engine outlived tarnwick.exe")
    finally:
        for pid in engines(wine):
            os.kill(pid, signal.SIGKILL)
    with open(long_pdf, "rb") as left, open(os.path.join(args.fixtures, "slow.pdf"), "rb") as original:
        check(left.read() == original.read(), "long.pdf changed")
    print("the PDF engine ended with tarnwick.exe")
    wine.end_all()


def engines(wine):
    """The PDF engines running in the tests' prefix, by their process ids on
    this machine."""
    return running(wine, b"tarnwick-convert.exe")


def running(wine, program):
    """The processes of `program` (its file name) in the tests' prefix."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as command:
                if not any(arg.replace(b"\\", b"/").split(b"/")[-1].lower() == program
                           for arg in command.read().split(b"\0")):
                    continue
            with open("/proc/%s/environ" % pid, "rb") as environment:
                if b"WINEPREFIX=" + wine.prefix.encode() in environment.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass  # gone meanwhile
    return found


def explorers_showing(wine):
    """The file manager windows showing the drop folder, by their processes:
    those of the tests' prefix alone, as the folder has the same Windows path
    in every prefix, and tests in other prefixes show theirs meanwhile."""
    folder = wine.windows_path("")[:-1].encode()
    showing = []
    for pid in running(wine, b"explorer.exe"):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as command:
                if command.read().rstrip(b"\0").split(b"\0")[-1].endswith(folder):
                    showing.append(pid)
        except OSError:
            pass  # gone meanwhile
    return showing


def close_explorers(wine):
    for pid in explorers_showing(wine):
        os.kill(pid, 9)
    check(wait_until(lambda: not explorers_showing(wine), HANG_AFTER), "the file manager would not close")


TITLE = "PDF変換監視中"
# The pages of fixtures/slow.pdf, the document these tests cut short or watch.
SLOW_PAGES = 36


def tooltip(args, wine, lines):
    """The icon's tooltip as the notification area holds it: the title, then
    a long document's pages as they are written, then the title alone; a
    failure's line, by the file's name, until the next document starts."""
    seen = []

    def look():
        result = wine.run([args.driver, "tooltip"], timeout=HANG_AFTER)
        check(result.returncode == 0, "tray_driver tooltip: %s" % result.stderr.decode())
        tips = [t for t in result.stdout.decode("utf-8").splitlines() if t.startswith(TITLE)]
        check(len(tips) == 1, "the notification area's tooltips: %r" % tips)
        if not seen or seen[-1] != tips[0]:
            seen.append(tips[0])
        return tips[0]

    before = len(lines.get())
    check(look() == TITLE, "the tooltip before any document: %r" % seen)
    shutil.copyfile(os.path.join(args.fixtures, "slow.pdf"), os.path.join(wine.drop, "long.pdf"))
    check(wait_until(lambda: look() == TITLE and len(lines.get()) > before, HANG_AFTER),
          "long.pdf was not done, or the tooltip stayed: %r" % seen)
    counted = [int(t.split("(")[1].split(" / ")[0]) for t in seen if t.startswith(TITLE + "\\n変換中: long.pdf (")]
    check(counted == sorted(counted) and any(0 < n < SLOW_PAGES for n in counted)
          and all(t.endswith(" / %d)" % SLOW_PAGES) for t in seen if "(" in t), "the tooltip while long.pdf converted: %r" % seen)

    shutil.copyfile(os.path.join(args.fixtures, "garbage.pdf"), os.path.join(wine.drop, "bad.pdf"))
    check(len(lines.wait_for(before + 2, HANG_AFTER)) == before + 2, "no line for bad.pdf")
    line = lines.get()[before + 1]
    full = "Error: " + wine.windows_path("bad.pdf")
    check(line.startswith(full + ": "), "the line for bad.pdf: %r" % line)
    failed = TITLE + "\\nError: bad.pdf" + line[len(full):]

    def says_why(tip):
        # Whole, or cut where szTip ends.
        return tip == failed or (tip.endswith("…") and failed.startswith(tip[:-1]) and len(tip) > len(TITLE) + 20)
    check(wait_until(lambda: says_why(look()), HANG_AFTER), "the tooltip after bad.pdf: %r for %r" % (seen, failed))
    shutil.copyfile(os.path.join(args.fixtures, "three_pages.pdf"), os.path.join(wine.drop, "good.pdf"))
    check(wait_until(lambda: look().startswith(TITLE + "\\n変換中: good.pdf"), HANG_AFTER),
          "the tooltip once good.pdf began: %r" % seen)
    check(wait_until(lambda: look() == TITLE and len(lines.get()) == before + 3, HANG_AFTER),
          "the tooltip once good.pdf was done: %r" % seen)
    # szTip holds 128 UTF-16 units, its null among them: the title stays
    # whole, the rest is cut before a character that does not fit whole,
    # here a pair of surrogates.
    long_name = "a" * 110 + "\U0001F4C4" + "b" * 10 + ".pdf"
    shutil.copyfile(os.path.join(args.fixtures, "garbage.pdf"), os.path.join(wine.drop, long_name))
    cut = TITLE + "\\nError: " + "a" * 110 + "…"
    check(wait_until(lambda: look() == cut, HANG_AFTER), "the tooltip of a long failure: %r" % seen[-1])
    print("tooltip: " + " | ".join(seen))
    for name in os.listdir(wine.drop):
        os.remove(os.path.join(wine.drop, name))


def tray(args, wine):
    process, lines = start_tarnwick(wine, args.exe)

    def drive(*command):
        result = wine.run([args.driver] + list(command), timeout=HANG_AFTER)
        check(result.returncode == 0, "tray_driver %s: %s" % (" ".join(command), result.stderr.decode()))

    # A click on the icon, and the menu's first entry, each show the
    # drop folder in the file manager (Wine's explorer).
    drive("click")
    check(wait_until(lambda: len(explorers_showing(wine)) == 1, HANG_AFTER), "a click did not show the drop folder")
    close_explorers(wine)
    drive("choose", "1")
    check(wait_until(lambda: len(explorers_showing(wine)) == 1, HANG_AFTER), "フォルダを開く did not show the drop folder")
    close_explorers(wine)
    # Started again (from the Start menu, say): the second one ends with
    # status 0, and the running one shows the drop folder.
    second = wine.run([args.exe], timeout=HANG_AFTER)
    check(second.returncode == 0, "a second tarnwick.exe ended with status %d" % second.returncode)
    check(wait_until(lambda: len(explorers_showing(wine)) == 1, HANG_AFTER),
          "a second start did not show the drop folder")
    close_explorers(wine)
    check(process.poll() is None, "the running tarnwick.exe ended at a second start")
    tooltip(args, wine, lines)
    # "終了" ends the program, with status 0.
    drive("choose", "2")
    status = process.wait(timeout=HANG_AFTER)
    check(status == 0, "ended with status %d" % status)
    # A request to close its window (an installer's, taskkill without /F)
    # in the middle of a document: the program ends, not only its window,
    # once that document is done, so that none is left half converted.
    process, lines = start_tarnwick(wine, args.exe)
    shutil.copyfile(os.path.join(args.fixtures, "slow.pdf"), os.path.join(wine.drop, "long.pdf"))
    check(wait_until(lambda: os.path.exists(os.path.join(wine.drop, "long_1.png")), HANG_AFTER),
          "long.pdf was never begun")
    drive("close")
    status = process.wait(timeout=HANG_AFTER)
    check(status == 0, "ended with status %d after WM_CLOSE" % status)
    got = lines.wait_for(1, HANG_AFTER)
    check(got == [DONE + wine.windows_path("long.pdf")], "lines at the end: %r" % got)
    check(sorted(os.listdir(wine.drop)) == sorted("long_%d.png" % n for n in range(1, SLOW_PAGES + 1)),
          "the folder holds %r" % sorted(os.listdir(wine.drop)))
    print("tray: the click, フォルダを開く and a second start showed the folder; 終了 ended it with status 0, "
          "and WM_CLOSE too once the document under way was done")


def network_drive(args, wine):
    r"""Runs the network-drive test program with its folders on drive Y:,
    which Wine is told is a network drive, and on \\server\share.
    Y: shows a folder through bindfs: what is written into that folder
    directly reaches Y: as another machine's writes reach a share, with no
    notification."""
    scratch = tempfile.mkdtemp(prefix="tarnwick-network-")
    behind, mount, share = (os.path.join(scratch, name) for name in ("behind", "mount", "share"))
    for folder in (behind, mount, os.path.join(share, "drop")):
        os.makedirs(folder)
    mounted = False
    try:
        bindfs = subprocess.run(["bindfs", behind, mount], capture_output=True, text=True) \
            if shutil.which("bindfs") else None
        if bindfs is None or bindfs.returncode != 0:
            print("SKIPPED: bindfs cannot show a folder through FUSE here (it needs the bindfs package, /dev/fuse "
                  "and root): %s" % (bindfs.stderr.strip() if bindfs else "no bindfs"))
            sys.exit(77)
        mounted = True
        dosdevices = os.path.join(wine.prefix, "dosdevices")
        for link, target in ((os.path.join(dosdevices, "y:"), mount),
                             (os.path.join(dosdevices, "unc", "server", "share"), share)):
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(target, link)
        marked = wine.run(["reg", "add", r"HKLM\Software\Wine\Drives", "/v", "y:", "/d", "network", "/f"],
                          timeout=HANG_AFTER)
        check(marked.returncode == 0, "cannot mark Y: as a network drive: %s" % marked.stderr.decode())
        wine.end_all()  # Wine takes the drives' kinds as it starts
        wine.env.update(TARNWICK_NETWORK_DRIVE="Y:\\drop", TARNWICK_NETWORK_SHARE="\\\\server\\share\\drop",
                        TARNWICK_BEHIND_DRIVE="Z:" + os.path.join(behind, "drop").replace("/", "\\"))
        os.mkdir(os.path.join(behind, "drop"))
        result = wine.run([args.network_test], timeout=HANG_AFTER * 4)
        sys.stdout.write(result.stdout.decode("utf-8", "replace").replace("\r\n", "\n"))
        check(result.returncode == 0, "the network-drive tests failed")
    finally:
        wine.end_all()  # nothing of Wine's left in the mount
        if mounted:
            subprocess.run(["fusermount", "-u", "-z", mount], check=False)
        shutil.rmtree(scratch, ignore_errors=True)


UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarnwick"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"


def registry(wine, key):
    """The values of `key` as `reg query` lists them, name -> text; None if
    there is no such key. A query that fails otherwise (Wine's server busy
    with a program that is ending) is tried again, then is a failure."""
    for _ in range(3):
        result = wine.run(["reg", "query", key], timeout=HANG_AFTER)
        said = (result.stdout + result.stderr).decode("utf-8", "replace")
        answered = result.returncode == 0 or "Unable to find" in said
        if answered:
            break
        time.sleep(1)
    check(answered, "reg query %s: %s" % (key, said.strip()))
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def change_registry(wine, change, took):
    """Runs `reg CHANGE...` until `took()` sees it made: like a query, a
    change can fail while Wine's server is busy with a program that is
    ending, and the test would then go on from a registry it did not set."""
    for _ in range(3):
        wine.run(["reg"] + change, timeout=HANG_AFTER)
        if took():
            return
        time.sleep(1)
    check(False, "reg %s did not take" % " ".join(change))


# Reads the installer's window as its controls hold it, and presses its
# buttons, from inside the same Wine: what a user sees, not a picture of it.
WINDOW_PROBE = r"""
// window_probe list: the title of the setup window (class #32770), then a
// line for each control in it: class, id, shown, checked and text, by tabs,
// in UTF-8, line breaks as spaces. Exits 2 while there is no such window.
// window_probe press ID: presses its button ID, as a click would.
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static void put(const wchar_t *text) {
  static char out[16384];
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, NULL, NULL);
  for (int i = 0; i + 1 < length; ++i) putchar(out[i] == '\r' || out[i] == '\n' || out[i] == '\t' ? ' ' : out[i]);
}

static BOOL CALLBACK control(HWND window, LPARAM unused) {
  wchar_t kind[64] = L"", text[4096] = L"";
  DWORD_PTR length = 0;
  (void)unused;
  GetClassNameW(window, kind, 64);
  SendMessageTimeoutW(window, WM_GETTEXT, 4096, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, &length);
  int checked = _wcsicmp(kind, L"Button") == 0 && SendMessageW(window, BM_GETCHECK, 0, 0) == BST_CHECKED;
  put(kind);
  printf("\t%d\t%d\t%d\t", GetDlgCtrlID(window), IsWindowVisible(window) ? 1 : 0, checked);
  put(text);
  putchar('\n');
  return TRUE;
}

int wmain(int argc, wchar_t **argv) {
  HWND dialog = FindWindowW(L"#32770", NULL);
  if (dialog == NULL) return 2;
  if (argc == 3 && wcscmp(argv[1], L"press") == 0) {
    int id = _wtoi(argv[2]);
    HWND button = GetDlgItem(dialog, id);
    if (button == NULL || !IsWindowVisible(button) || !IsWindowEnabled(button)) return 3;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
    return 0;
  }
  wchar_t title[512] = L"";
  GetWindowTextW(dialog, title, 512);
  put(title);
  putchar('\n');
  EnumChildWindows(dialog, control, 0);
  return 0;
}
"""


def build_window_probe(directory):
    """Builds the window probe with the programs' own cross compiler."""
    source, probe = os.path.join(directory, "window_probe.c"), os.path.join(directory, "window_probe.exe")
    with open(source, "w") as out:
        out.write(WINDOW_PROBE)
    built = subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-municode", "-O1", "-o", probe, source],
                           capture_output=True, text=True)
    check(built.returncode == 0, "cannot build the window probe: %s" % built.stderr)
    return probe


class SetupWindow:
    """The installer's window at one look: its title and its controls, each
    (class, id, shown, checked, text)."""

    def __init__(self, listing):
        lines = listing.replace("\r\n", "\n").split("\n")
        self.title = lines[0]
        self.controls = []
        for line in filter(None, lines[1:]):
            kind, ident, shown, checked, text = line.split("\t", 4)
            self.controls.append((kind, int(ident), shown == "1", checked == "1", text))

    def shows(self, text):
        return any(shown and text in label for _, _, shown, _, label in self.controls)

    def button(self, ident):
        """The text of the shown button `ident` (1: Next, Install, Finish)."""
        return next((label for kind, i, shown, _, label in self.controls if kind == "Button" and i == ident and shown),
                    None)

    def __repr__(self):
        return repr((self.title, [c for c in self.controls if c[2] and c[4]]))


def wait_for_setup(wine, probe, what, condition):
    """Waits until the installer's (or uninstaller's) window meets `condition`."""
    seen = [None]

    def look():
        listing = wine.run([probe, "list"], timeout=HANG_AFTER)
        seen[0] = SetupWindow(listing.stdout.decode("utf-8")) if listing.returncode == 0 else None
        return seen[0] is not None and condition(seen[0])
    check(wait_until(look, HANG_AFTER), "%s never came; the window showed %r" % (what, seen[0]))
    return seen[0]


def press(wine, probe, ident):
    """Presses the button `ident` as soon as it can be pressed."""
    check(wait_until(lambda: wine.run([probe, "press", str(ident)], timeout=HANG_AFTER).returncode == 0, HANG_AFTER),
          "button %d could never be pressed" % ident)


def speaking(wine, name, scratch):
    """Wine's environment for a user whose Windows speaks the language of the
    C library's locale `name` (ja_JP.UTF-8): Wine takes the user's language
    from it. A locale the machine lacks is made for this run only."""
    env = dict(wine.env, LC_ALL=name)
    have = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if name.replace(".UTF-8", ".utf8") not in have:
        subprocess.run(["localedef", "-i", name.split(".")[0], "-f", "UTF-8", os.path.join(scratch, name)],
                       capture_output=True)
        check(os.path.isdir(os.path.join(scratch, name)), "cannot make the locale %s (Debian's locales)" % name)
        env["LOCPATH"] = scratch
    return env


# What the installer says to a user whose Windows speaks Japanese, and to one
# whose Windows speaks a language it has no texts for: English.
SETUP_TEXTS = [
    ("ja_JP.UTF-8", {"title": "tarnwick セットアップ", "welcome": "をこのユーザーだけにインストールします",
                     "next": "次へ(&N) >", "install": "インストール(&I)", "start now": "今すぐ tarnwick を起動する(&S)",
                     "finish": "完了(&F)", "uninstall title": "tarnwick アンインストール",
                     "uninstall": "フォルダーとその中身はそのまま残ります", "close": "閉じる(&C)"}),
    ("de_DE.UTF-8", {"title": "tarnwick Setup", "welcome": "This installs tarnwick", "next": "&Next >",
                     "install": "&Install", "start now": "&Start tarnwick now", "finish": "&Finish",
                     "uninstall title": "tarnwick Uninstall", "uninstall": "stays, with everything in it",
                     "close": "&Close"}),
]


def install_through_pages(args, wine, probe, texts, programs_windows, upgrade):
    """Installs as a user does, page by page; the finish page starts
    tarnwick, unless the installer has started it again already."""
    setup = subprocess.Popen(["wine", args.setup], env=wine.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page = wait_for_setup(wine, probe, "the welcome page", lambda page: page.shows(texts["welcome"]))
    check(page.title.strip() == texts["title"] and page.button(1) == texts["next"], "the welcome page: %r" % page)
    press(wine, probe, 1)
    page = wait_for_setup(wine, probe, "the folder page", lambda page: page.button(1) == texts["install"])
    # Over an installed tarnwick, its folder (NSIS shows it with a backslash).
    check(any(kind == "Edit" and text.rstrip("\\") == programs_windows for kind, _, _, _, text in page.controls),
          "the folder page does not offer %s: %r" % (programs_windows, page))
    press(wine, probe, 1)
    page = wait_for_setup(wine, probe, "the finish page", lambda page: page.button(1) == texts["finish"] and any(
        c[0] == "Button" and c[4] == texts["start now"] for c in page.controls))
    start_now = [c for c in page.controls if c[0] == "Button" and c[4] == texts["start now"]]
    _, _, shown, checked, _ = start_now[0]
    if upgrade:
        check(not shown, "the finish page offers to start the tarnwick it started again")
    else:
        check(shown and checked, "%r is not offered checked" % texts["start now"])
    press(wine, probe, 1)
    check(setup.wait(timeout=HANG_AFTER) == 0, "the installer ended with status %d" % setup.returncode)
    location = registry(wine, UNINSTALL_KEY).get("InstallLocation")
    check(location == programs_windows, "InstallLocation is %r" % location)


def installer_pages(args, wine, programs, programs_windows):
    """The installer and uninstaller through their pages, in the language of
    the user's Windows."""
    probe_folder = tempfile.mkdtemp(prefix="tarnwick-setup-")
    plain = wine.env
    try:
        probe = build_window_probe(probe_folder)
        for locale_name, texts in SETUP_TEXTS:
            wine.env = speaking(wine, locale_name, probe_folder)
            wine.end_all()  # Wine's desktop too speaks the user's language
            install_through_pages(args, wine, probe, texts, programs_windows, upgrade=False)
            check(wait_until(lambda: len(running(wine, b"tarnwick.exe")) == 1, HANG_AFTER),
                  "%s: the finish page did not start tarnwick: %r" % (locale_name, running(wine, b"tarnwick.exe")))
            # Again over the running one: it is ended and started again, once.
            before = running(wine, b"tarnwick.exe")
            install_through_pages(args, wine, probe, texts, programs_windows, upgrade=True)
            # The old one gone and a new one running, alone.
            def upgraded():
                now = running(wine, b"tarnwick.exe")
                return len(now) == 1 and now[0] not in before
            check(wait_until(upgraded, HANG_AFTER),
                  "%s: the upgrade did not start tarnwick again, once: %r, before %r"
                  % (locale_name, running(wine, b"tarnwick.exe"), before))
            # A second start would show the drop folder in the file manager.
            check(not wait_until(lambda: explorers_showing(wine), 10),
                  "%s: a second tarnwick was started, which showed the drop folder" % locale_name)
            check(len(running(wine, b"tarnwick.exe")) == 1,
                  "%s: tarnwick.exe runs %r after the upgrade" % (locale_name, running(wine, b"tarnwick.exe")))

            wine.run_detached([programs_windows + "\\uninstall.exe"], timeout=HANG_AFTER)  # runs on from %TEMP%
            page = wait_for_setup(wine, probe, "the uninstaller's confirm page",
                                  lambda page: page.shows(texts["uninstall"]))
            check(page.title.strip() == texts["uninstall title"], "the uninstaller's confirm page: %r" % page)
            press(wine, probe, 1)
            wait_for_setup(wine, probe, "the uninstaller's progress", lambda page: page.button(1) == texts["close"])
            press(wine, probe, 1)  # once it is done
            check(not os.path.exists(programs), "%s: the uninstaller left %s" % (locale_name, programs))
            check(wait_until(lambda: wine.run([probe, "list"], timeout=HANG_AFTER).returncode == 2, HANG_AFTER),
                  "%s: the uninstaller's window stayed" % locale_name)
            check(not running(wine, b"tarnwick.exe"), "%s: tarnwick.exe still runs after the uninstall" % locale_name)
            print("%s: installed, upgraded and uninstalled through pages titled %r; the finish page started "
                  "tarnwick once" % (locale_name, texts["title"]))
    finally:
        wine.env = plain
        wine.end_all()
        shutil.rmtree(probe_folder, ignore_errors=True)


def installer(args, wine):
    profile = os.path.join(wine.prefix, "drive_c", "users", wine.user)
    programs = os.path.join(profile, "AppData", "Local", "Programs", "tarnwick")
    programs_windows = "C:\\users\\%s\\AppData\\Local\\Programs\\tarnwick" % wine.user
    shortcut = os.path.join(profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                            "tarnwick.lnk")
    check(os.path.exists(args.setup), "no installer at %s: build it with scripts/package-windows.sh" % args.setup)
    print("installer: %s, %d bytes" % (os.path.basename(args.setup), os.path.getsize(args.setup)))

    def install(what):
        started = time.monotonic()
        status = wine.run_detached([args.setup, "/S"], timeout=HANG_AFTER)
        check(status == 0, "%s: the installer ended with status %d" % (what, status))
        print("%s: %.1f s" % (what, time.monotonic() - started))

    install("silent install")
    check(sorted(os.listdir(programs)) == ["tarnwick-convert.exe", "tarnwick.exe", "uninstall.exe"],
          "installed: %r" % sorted(os.listdir(programs)))
    check(os.path.exists(shortcut), "no Start menu shortcut")
    entry = registry(wine, UNINSTALL_KEY)
    check(entry is not None, "no entry in the Apps list")
    expected = {"DisplayName": "tarnwick", "DisplayVersion": args.version, "Publisher": "The tarnwick developers",
                "DisplayIcon": '"%s\\tarnwick.exe",0' % programs_windows,
                "UninstallString": '"%s\\uninstall.exe"' % programs_windows,
                "QuietUninstallString": '"%s\\uninstall.exe" /S' % programs_windows,
                "InstallLocation": programs_windows, "NoModify": "0x1", "NoRepair": "0x1"}
    for name, value in expected.items():
        check(entry.get(name) == value, "Apps list entry %s is %r, not %r" % (name, entry.get(name), value))
    check(int(entry.get("EstimatedSize", "0"), 16) > 1000, "EstimatedSize %r" % entry.get("EstimatedSize"))
    run_command = '"%s\\tarnwick.exe"' % programs_windows
    check(registry(wine, RUN_KEY).get("tarnwick") == run_command, "Run key: %r" % registry(wine, RUN_KEY))
    print("installed: the programs, the Start menu shortcut, the Apps list entry %r, Run = %s"
          % (sorted(entry), run_command))

    # A login: wineboot starts what the Run key names; it converts.
    wine.end_all()
    check(not running(wine, b"tarnwick.exe"), "tarnwick.exe survived the end of the session")
    wine.run_detached(["wineboot"], timeout=HANG_AFTER)
    check(wait_until(lambda: len(running(wine, b"tarnwick.exe")) == 1, HANG_AFTER), "the login did not start tarnwick")
    check(wait_until_watched(wine.drop, HANG_AFTER), "tarnwick.exe never watched its drop folder")
    shutil.copyfile(os.path.join(args.fixtures, "three_pages.pdf"), os.path.join(wine.drop, "report.pdf"))
    pages = ["report_%d.png" % n for n in (1, 2, 3)]
    check(wait_until(lambda: sorted(os.listdir(wine.drop)) == pages, HANG_AFTER),
          "after the login: the folder holds %r" % sorted(os.listdir(wine.drop)))
    print("login: the Run key started tarnwick.exe, which converted report.pdf")

    # An upgrade over the running program: it is ended, and runs again.
    before = running(wine, b"tarnwick.exe")
    install("upgrade over a running tarnwick")
    check(wait_until(lambda: len(running(wine, b"tarnwick.exe")) == 1 and running(wine, b"tarnwick.exe") != before,
                     HANG_AFTER), "after the upgrade tarnwick.exe is not running anew: %r" % running(wine, b"tarnwick.exe"))
    check(registry(wine, RUN_KEY).get("tarnwick") == run_command, "the upgrade lost the Run value")
    # Turned off in Task Manager (Windows marks that apart, the Run value
    # staying): an upgrade leaves it off.
    disabled = "03000000" + "00" * 8
    change_registry(wine, ["add", APPROVED_KEY, "/v", "tarnwick", "/t", "REG_BINARY", "/d", disabled, "/f"],
                    lambda: (registry(wine, APPROVED_KEY) or {}).get("tarnwick", "").upper() == disabled.upper())
    install("upgrade after the start-up entry was turned off")
    check(registry(wine, APPROVED_KEY).get("tarnwick", "").upper() == disabled.upper(),
          "the upgrade turned the start-up entry back on: %r" % registry(wine, APPROVED_KEY))
    check(registry(wine, RUN_KEY).get("tarnwick") == run_command, "the upgrade lost the Run value")
    # The user took tarnwick out of the start-up list: an upgrade keeps it out.
    change_registry(wine, ["delete", RUN_KEY, "/v", "tarnwick", "/f"],
                    lambda: "tarnwick" not in (registry(wine, RUN_KEY) or {}))
    install("upgrade after the start-up entry was removed")
    check("tarnwick" not in (registry(wine, RUN_KEY) or {}), "the upgrade put the Run value back")
    print("upgrades: the running tarnwick ended and started again; a start-up entry turned off stayed off, "
          "a removed one stayed removed")

    # The uninstaller ends tarnwick and removes all it installed, and not
    # the drop folder.
    started = time.monotonic()
    status = wine.run_detached([programs_windows + "\\uninstall.exe", "/S"], timeout=HANG_AFTER)
    check(status == 0, "the uninstaller ended with status %d" % status)
    check(wait_until(lambda: not os.path.exists(programs), HANG_AFTER), "left: %r" % (
        os.listdir(programs) if os.path.exists(programs) else None))
    print("silent uninstall: %.1f s" % (time.monotonic() - started))
    check(not running(wine, b"tarnwick.exe"), "tarnwick.exe still runs after the uninstall")
    check(not os.path.exists(shortcut), "the Start menu shortcut stayed")
    check(registry(wine, UNINSTALL_KEY) is None, "the Apps list entry stayed")
    check("tarnwick" not in (registry(wine, RUN_KEY) or {}), "the Run value stayed")
    check("tarnwick" not in (registry(wine, APPROVED_KEY) or {}), "the start-up mark stayed")
    check(sorted(os.listdir(wine.drop)) == pages, "the drop folder holds %r" % sorted(os.listdir(wine.drop)))
    print("uninstall: programs, shortcut, Apps entry and Run value gone; the drop folder and its pages kept")

    installer_pages(args, wine, programs, programs_windows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--linux-converter", required=True)
    parser.add_argument("--prefix", required=True, help="the Wine prefix these runs have to themselves")
    parser.add_argument("--home", required=True, help="the home folder Wine runs with, made for these runs")
    parser.add_argument("--setup", help="the installer, for the installer's run")
    parser.add_argument("--version", help="the version it installs")
    parser.add_argument("--network-test", help="the network-drive test program, for the network-drive run")
    parser.add_argument("what", choices=["end-to-end", "tray", "installer", "network-drive"])
    args = parser.parse_args()
    if args.what in ("end-to-end", "network-drive"):
        with Wine(args.prefix, args.home) as wine:
            (end_to_end if args.what == "end-to-end" else network_drive)(args, wine)
        return
    # On a desktop (Xvfb): the tray, and an installer that ends a running
    # tarnwick through its window.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        display = ":" + xvfb.stdout.readline().decode().strip()
        with Wine(args.prefix, args.home, display) as wine:
            (installer if args.what == "installer" else tray)(args, wine)
    finally:
        xvfb.kill()
        xvfb.wait()


if __name__ == "__main__":
    main()
