#!/usr/bin/env python3
"""Runs the Windows tarnwick.exe under Wine as a user meets it, from this
machine: PDFs dropped into the Wine user's Pictures/tarnwick, lines read from
its standard output, pages compared with the Linux build's.

    under_wine.py --exe EXE --driver DRIVER --fixtures DIR --linux-converter TOOL end-to-end
        without a display: conversions, names, lines, pixels, one instance
    under_wine.py ... tray
        in a virtual desktop (Xvfb): the icon's click and both menu entries
    under_wine.py ... --setup SETUP --version VERSION installer
        in a virtual desktop: the installer, silent: install, a login,
        upgrades, uninstall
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

    # tarnwick.exe ends with no word in the middle of a document (a crash,
    # Task Manager's "End task"): its PDF engine ends with it, by its job,
    # even an engine held where it is, and the PDF stays as it was.
    long_pdf = os.path.join(wine.drop, "long.pdf")
    shutil.copyfile(os.path.join(args.fixtures, "slow.pdf"), long_pdf)
    try:
        check(wait_until(lambda: engines(wine), HANG_AFTER), "no PDF engine started for long.pdf")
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
    """The file manager windows showing the drop folder, by their processes."""
    folder = wine.windows_path("")[:-1]
    listing = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
    return [int(line.split()[0]) for line in listing.splitlines()
            if "explorer.exe" in line and line.rstrip().endswith(folder)]


def close_explorers(wine):
    for pid in explorers_showing(wine):
        os.kill(pid, 9)
    check(wait_until(lambda: not explorers_showing(wine), HANG_AFTER), "the file manager would not close")


def tray(args, wine):
    process, _ = start_tarnwick(wine, args.exe)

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
    check(sorted(os.listdir(wine.drop)) == sorted("long_%d.png" % n for n in range(1, 13)),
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
    there is no such key."""
    result = wine.run(["reg", "query", key], timeout=HANG_AFTER)
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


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
    wine.run(["reg", "add", APPROVED_KEY, "/v", "tarnwick", "/t", "REG_BINARY", "/d", disabled, "/f"],
             timeout=HANG_AFTER)
    install("upgrade after the start-up entry was turned off")
    check(registry(wine, APPROVED_KEY).get("tarnwick", "").upper() == disabled.upper(),
          "the upgrade turned the start-up entry back on: %r" % registry(wine, APPROVED_KEY))
    check(registry(wine, RUN_KEY).get("tarnwick") == run_command, "the upgrade lost the Run value")
    # The user took tarnwick out of the start-up list: an upgrade keeps it out.
    wine.run(["reg", "delete", RUN_KEY, "/v", "tarnwick", "/f"], timeout=HANG_AFTER)
    install("upgrade after the start-up entry was removed")
    check("tarnwick" not in registry(wine, RUN_KEY), "the upgrade put the Run value back")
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
    check("tarnwick" not in registry(wine, RUN_KEY), "the Run value stayed")
    check("tarnwick" not in (registry(wine, APPROVED_KEY) or {}), "the start-up mark stayed")
    check(sorted(os.listdir(wine.drop)) == pages, "the drop folder holds %r" % sorted(os.listdir(wine.drop)))
    print("uninstall: programs, shortcut, Apps entry and Run value gone; the drop folder and its pages kept")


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
