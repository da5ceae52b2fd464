#!/usr/bin/env bash
# Runs one Windows test program under Wine, against the run's one wineserver
# (WINEPREFIX, HOME: see wineserver.sh), and passes its output and status on.
# Once in a long while, under load, Wine itself ends at once with a failure
# and no word, before the program has run at all: every test program prints
# its first line as it starts. Only then is it run once more, saying so, with
# Wine's error channel open so that a second such end shows its cause. A
# program that has printed anything is never run again, whatever its status.
set -u
printed=$(mktemp)
trap 'rm -f "$printed"' EXIT
wine "$@" | tee "$printed"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ] && [ ! -s "$printed" ]; then
  echo "wine_run.sh: Wine ended with status $status before $1 printed anything; running it once more" >&2
  WINEDEBUG=err+all,fixme-all wine "$@"
  exit $?
fi
exit "$status"
