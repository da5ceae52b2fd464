#!/usr/bin/env python3
"""Waits until a folder is watched for changes, so that a test drops its
files only once they will be seen: the kernel lists each inotify watch, by
the inode and device it is on, in /proc/PID/fdinfo.

    watching.py FOLDER SECONDS [PID ...]

ends with status 0 once one of the processes (any process, with none named;
under Wine it is the wineserver that watches) watches FOLDER, or 1 when
SECONDS have passed first.
"""
import os
import sys
import time


def _watches(pid, inode, device):
    try:
        names = os.listdir("/proc/%s/fdinfo" % pid)
    except OSError:
        return False
    for name in names:
        try:
            with open("/proc/%s/fdinfo/%s" % (pid, name)) as info:
                lines = info.read().splitlines()
        except OSError:
            continue
        for line in lines:
            if not line.startswith("inotify wd:"):
                continue
            fields = dict(field.split(":", 1) for field in line.split()[1:] if ":" in field)
            if int(fields.get("ino", "-1"), 16) == inode and int(fields.get("sdev", "-1"), 16) == device:
                return True
    return False


def watched(folder, pids=None):
    try:
        status = os.stat(folder)
    except OSError:
        return False
    # The kernel's own device number, as inotify's fdinfo shows it.
    device = (os.major(status.st_dev) << 20) | os.minor(status.st_dev)
    if not pids:
        pids = [name for name in os.listdir("/proc") if name.isdigit()]
    return any(_watches(pid, status.st_ino, device) for pid in pids)


def wait_until_watched(folder, seconds, pids=None):
    until = time.monotonic() + seconds
    while not watched(folder, pids):
        if time.monotonic() >= until:
            return False
        time.sleep(0.05)
    return True


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(0 if wait_until_watched(sys.argv[1], float(sys.argv[2]), sys.argv[3:]) else 1)
