#!/usr/bin/env bash
# The one wineserver of a test run's Wine prefix (WINEPREFIX, with HOME):
#   wineserver.sh start  ends whatever runs there, then starts a server that
#                        stays up until ended, however many programs come and
#                        go; a new prefix is made with its Pictures in HOME
#   wineserver.sh end    ends it, with every program still running there
# A server left to end by itself when its last program has gone may be on
# its way out just as the next program connects, which then fails.
set -u
: "${WINEPREFIX:?}" "${HOME:?}"
quietly() { "$@" </dev/null >/dev/null 2>&1; }
start_server() {
  quietly wineserver -k
  quietly wineserver -w
  quietly wineserver -p || { echo "wineserver.sh: cannot start a wineserver for $WINEPREFIX" >&2; return 1; }
}
case "${1:-}" in
  start)
    # Wine links the Wine user's Pictures into the home folder when it makes
    # the prefix: a prefix made with another home would write there.
    pictures="$WINEPREFIX/drive_c/users/$(id -un)/Pictures"
    if [ -L "$pictures" ] && [[ "$(readlink -f "$pictures")" != "$HOME"/* ]]; then
      quietly wineserver -k
      quietly wineserver -w
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX" "$HOME/Pictures"  # the first program there makes the prefix
    start_server || exit 1
    # The first program starts Wine's own (services, the desktop), which
    # live as long as the server and keep the standard error they were
    # started with: here, nobody's, rather than a test's, whose reader would
    # wait for its end. Once in a long while Wine ends at once, with a
    # failure and no word, before any program has run (as in wine_run.sh):
    # only then the server and the program are started once more, saying
    # so, with Wine's error channel open into a file, so that a second such
    # end shows its cause.
    quietly wine cmd /c exit
    status=$?
    if [ "$status" -ne 0 ]; then
      echo "wineserver.sh: Wine ended with status $status as it started in $WINEPREFIX; starting it once more" >&2
      start_server || exit 1
      said="$WINEPREFIX.start.log"
      if ! WINEDEBUG=err+all,fixme-all wine cmd /c exit </dev/null >/dev/null 2>"$said"; then
        echo "wineserver.sh: Wine does not start in $WINEPREFIX; it said:" >&2
        head -c 20000 "$said" >&2
        exit 1
      fi
    fi
    ;;
  end)
    quietly wineserver -k
    quietly wineserver -w
    ;;
  *)
    echo "usage: wineserver.sh start | end" >&2
    exit 2
    ;;
esac
exit 0
