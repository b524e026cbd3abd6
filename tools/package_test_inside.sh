#!/bin/sh
# Inside the throwaway root of package_test.sh: install, start from the menu entry, remove.
set -eu

deb=$1
say() { echo "package test: $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

entry=/usr/share/applications/app.brindlecast.desktop.desktop

say "installing $(basename "$deb")"
dpkg -i "$deb" || fail "dpkg -i (are the dependencies installed on this machine?)"
[ -x /usr/bin/brindlecast ] || fail "no /usr/bin/brindlecast"
[ -f "$entry" ] || fail "no menu entry $entry"
files=$(dpkg-query -L brindlecast)

# A fresh user, a private X server and session bus; WebKit as root needs its sandbox off.
home=$(mktemp -d /tmp/bc-user-XXXXXX)
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
display=:$((90 + $$ % 9))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY="$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start"

# As the menu starts it: the entry's own command, through GLib's launcher.
say "starting it from $entry"
dbus-run-session -- sh -eu -c '
  entry=$1
  gio launch "$entry"
  # The window shows once the program is up; its process is the one to end.
  win=$(timeout 60 xdotool search --sync --onlyvisible --name "^Brindlecast$" | head -n1) || true
  [ -n "$win" ] || { echo "package test: FAILED: no Brindlecast window within 60 s" >&2; exit 1; }
  pid=$(xdotool getwindowpid "$win")
  [ "$(readlink "/proc/$pid/exe")" = /usr/bin/brindlecast ] ||
    { echo "package test: FAILED: the window is not the installed program" >&2; exit 1; }
  echo "package test: the installed program shows its window (process $pid)"
  kill -TERM "$pid"
  for _ in $(seq 100); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  [ ! -d "/proc/$pid" ] || { echo "package test: FAILED: it did not end on SIGTERM" >&2; exit 1; }
' sh "$entry"
kill "$xvfb" 2>/dev/null || true

say "removing it"
dpkg --purge brindlecast || fail "dpkg --purge"
left=""
for f in $files; do
  [ -f "$f" ] || [ -L "$f" ] || continue
  left="$left $f"
done
[ -z "$left" ] || fail "files left behind:$left"
say "passed: installed, started from its menu entry, removed without a trace"
