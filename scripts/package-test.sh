#!/usr/bin/env bash
# The Debian package, built and tried as a user would: cpack in a Release build, apt installs the
# package (its dependencies as dpkg-shlibdeps computed them), then the installed programs run from
# /usr/bin as an ordinary user on a fresh account - kivprog's version or help, a whole test run
# against the built-in stand-in, recorded in the folder it makes, the workbench window and the
# station window on a virtual X server, photographed and ended - and apt purges it again, leaving
# nothing of it behind.
#
#   scripts/package-test.sh        # after a Release build in build/release (scripts/test.sh)
#
# BUILD names another build folder; OUT the folder for the picture (default build/release/package).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
out=${OUT:-$build/package}
mkdir -p "$out"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"; }

echo "== package: cpack"
rm -f "$build"/kiv-prog-workbench_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kiv-prog-workbench_*.deb)
echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -c "$deb" | awk '{print $6}' | grep -E 'bin/|\.desktop$|\.svg$|man1/|README|schema' | sort

work=$(mktemp -d)
chmod 755 "$work"
installed=""
remove_package() {
  [ -z "$installed" ] || apt_get purge kiv-prog-workbench >/dev/null
  rm -rf "$work"
}
trap remove_package EXIT

echo "== package: apt install"
apt_get install --no-install-recommends "$(realpath "$deb")" >/dev/null
installed=1
for f in /usr/bin/Kiv_Tool_ /usr/bin/Kiv_Station /usr/bin/kivprog /usr/bin/kivprog-sim \
    /usr/share/applications/kiv-prog-workbench.desktop \
    /usr/share/applications/kiv-prog-station.desktop \
    /usr/share/icons/hicolor/scalable/apps/kiv-prog-workbench.svg \
    /usr/share/man/man1/kivprog.1.gz /usr/share/man/man1/kivprog-sim.1.gz \
    /usr/share/man/man1/Kiv_Station.1.gz \
    /usr/share/doc/kiv-prog-workbench/README.md \
    /usr/share/doc/kiv-prog-workbench/run.schema.json \
    /usr/share/doc/kiv-prog-workbench/report.schema.json; do
  [ -e "$f" ] || { echo "package-test: $f was not installed" >&2; exit 1; }
done
grep -qx 'Exec=Kiv_Station' /usr/share/applications/kiv-prog-station.desktop &&
  grep -qx 'Icon=kiv-prog-workbench' /usr/share/applications/kiv-prog-station.desktop ||
  { echo "package-test: the station's desktop entry does not start it with the icon" >&2; exit 1; }
# Its manual page was written from its --help on a build machine without a display; so must it
# answer here, and the page must say what the help says.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 /usr/bin/Kiv_Station --help \
  >"$work/station-help.txt" ||
  { echo "package-test: Kiv_Station --help needs a display" >&2; exit 1; }
zcat /usr/share/man/man1/Kiv_Station.1.gz | grep -q 'watch.* DIR|PATTERN' ||
  { echo "package-test: the station's manual page lacks its options" >&2; exit 1; }
echo "Kiv_Station --help answers without a display; its manual page: $(zcat \
  /usr/share/man/man1/Kiv_Station.1.gz | sed -n 's/^\.TH "*\([^" ]*\)"* *"*\([^" ]*\).*/\1(\2)/p')"

# The installed programs run as a user would run them: an ordinary user on an account where none
# of them ran before. (Run as root, an installed program would be the system's to keep out of
# /usr/bin; that rule has its own test.) The files they keep go to the user's configuration
# folder, which the first of them makes.
home="$work/home"
mkdir -p "$home"
as_user=()
chmod 700 "$home"
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$home"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
user() { env -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$home" "${as_user[@]}" "$@"; }
dpkg -L kiv-prog-workbench >"$work/package-files"

echo "== package: the installed kivprog"
if /usr/bin/kivprog --help | grep -q -- '--version'; then
  /usr/bin/kivprog --version
else
  echo "(this kivprog has no --version yet; its help instead)"
  /usr/bin/kivprog --help >/dev/null
fi
(cd "$work" && user /usr/bin/kivprog test --simulate --json -) >"$work/report.json"
python3 - "$work/report.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["status"] == "OK", r
print("test run: %s, %d pins" % (r["status"], len(r["test"]["pins"])))
PY
# Recorded on a fresh account: the store's folder was made for it, private to the user.
store="$home/.config/Kiv_Tool_/Kiv-Results.db"
[ -s "$store" ] || { echo "package-test: the installed kivprog recorded nothing in $store" >&2; exit 1; }
[ "$(stat -c %a "$home/.config/Kiv_Tool_")" = 700 ] ||
  { echo "package-test: ~/.config/Kiv_Tool_ is not private to the user" >&2; exit 1; }
echo "recorded in ~/.config/Kiv_Tool_/Kiv-Results.db (folder mode 700)"

echo "== package: the installed kivprog against the installed stand-in, nothing preloaded"
# What a newcomer without hardware does: the stand-in on its pseudo-terminal, used as a port.
# Each program execs the next, so $! is the stand-in itself.
env -u XDG_CONFIG_HOME HOME="$home" "${as_user[@]}" env -u LD_PRELOAD /usr/bin/kivprog-sim \
  >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
pty=""
for _ in $(seq 50); do
  pty=$(head -n 1 "$work/sim.out")
  [ -n "$pty" ] && break
  sleep 0.1
done
[ -n "$pty" ] || { echo "package-test: kivprog-sim printed no terminal" >&2; exit 1; }
for job in test update; do
  (cd "$work" && user env -u LD_PRELOAD /usr/bin/kivprog "$job" --port "$pty" --db '' --json -) \
    >"$work/pty-$job.json" 2>"$work/pty-$job.err" ||
    { echo "package-test: kivprog $job over $pty failed" >&2; cat "$work/pty-$job.err" >&2; exit 1; }
done
kill "$sim"
wait "$sim" || true
python3 - "$work/pty-test.json" "$work/pty-update.json" <<'PY'
import json, sys
test, update = (json.load(open(f)) for f in sys.argv[1:])
assert test["verdict"] == "passed", test
assert update["verdict"] in ("written", "up-to-date"), update
print("over %s: test %s, update %s" % (test["port"], test["verdict"], update["verdict"]))
PY

echo "== package: the installed workbench on a virtual X server"
. scripts/xvfb.sh
trap 'cleanup; remove_package' EXIT
env -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$home" \
  "${as_user[@]}" /usr/bin/Kiv_Tool_ --simulate >"$work/window.log" 2>&1 &
app=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" | head -n 1)
sleep 1
import -window "$window" "$out/installed-window.png"
colours=$(convert "$out/installed-window.png" -format %k info:)
echo "window $(xdotool getwindowname "$window"): $out/installed-window.png, $colours colours"
[ "$colours" -gt 8 ] || { echo "package-test: the window is blank" >&2; exit 1; }
# Ended as a logout would end it: the settings are written on the way out.
kill -TERM "$app"
wait "$app" || true
app=""
settings="$home/.config/Kiv_Tool_/Kiv-Tool.ini"
[ -s "$settings" ] || { echo "package-test: no settings in $settings" >&2; cat "$work/window.log" >&2; exit 1; }
echo "settings written to ~/.config/Kiv_Tool_/Kiv-Tool.ini"

echo "== package: the installed station window on the virtual X server"
# As the same ordinary user: it shares the workbench's settings file and store of results. One
# built-in stand-in, watched from the start, is run once; its line comes on standard output.
env -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$home" \
  "${as_user[@]}" /usr/bin/Kiv_Station --simulate --start >"$work/station.log" 2>&1 &
app=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" | head -n 1)
name=$(xdotool getwindowname "$window")
[ "$name" = "KIV-PROG Station" ] || { echo "package-test: station window named '$name'" >&2; exit 1; }
for _ in $(seq 300); do grep -q 'PASS' "$work/station.log" && break; sleep 0.1; done
import -window "$window" "$out/installed-station.png"
colours=$(convert "$out/installed-station.png" -format %k info:)
echo "window $name: $out/installed-station.png, $colours colours"
[ "$colours" -gt 8 ] || { echo "package-test: the station window is blank" >&2; exit 1; }
grep -q $'^Simulator 1\tKP-100101\tPASS\t' "$work/station.log" ||
  { echo "package-test: the station ran no test" >&2; cat "$work/station.log" >&2; exit 1; }
echo "station run: $(grep PASS "$work/station.log" | tr '\t' ' ')"
kill -TERM "$app"
wait "$app" || true
app=""
grep -q '^\[STATION\]' "$settings" && grep -q '^Watching=1' "$settings" ||
  { echo "package-test: the station kept no settings in $settings" >&2; cat "$work/station.log" >&2; exit 1; }
grep -q '^\[CONFIG\]' "$settings" ||
  { echo "package-test: the station lost the workbench's settings" >&2; exit 1; }
[ -s "$home/.config/Kiv_Tool_/Kiv-Results.db" ] ||
  { echo "package-test: the station's run was not recorded" >&2; exit 1; }
echo "station settings in ~/.config/Kiv_Tool_/Kiv-Tool.ini [STATION], its run in Kiv-Results.db"

echo "== package: apt remove"
apt_get purge kiv-prog-workbench >/dev/null
installed=""
# Nothing of ours is left: no file the package brought, and nothing the programs kept beside
# themselves or elsewhere in the system's folders (the user's own folder is the user's).
while read -r f; do
  [ -d "$f" ] || [ ! -e "$f" ] || { echo "package-test: $f left behind" >&2; exit 1; }
done <"$work/package-files"
left=$(find /usr /etc /opt -xdev \( -iname 'Kiv-*' -o -iname 'Kiv_*' -o -iname 'kivprog*' \) \
  2>/dev/null || true)
[ -z "$left" ] || { echo "package-test: left behind after the purge:" >&2; echo "$left" >&2; exit 1; }
echo "nothing of the package is left"
echo "== package: all passed"
