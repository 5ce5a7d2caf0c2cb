#!/usr/bin/env bash
# The Windows build, run for real: under Wine, headless. First the checks of the Windows-only
# pieces (upper case, key state, error tone, the settings file's file work); then kivprog.exe
# against kivprog-sim on a pseudo-terminal that Wine sees as COM7: a whole test run, a whole
# update, a programmer that never answers and one pulled off mid-run go through the Win32 serial
# backend, and the port list comes from Wine's registry. Then two stand-ins on COM7 and COM8 as
# lanes of one kivprog.exe, and kivprog.exe station watching the port list while a stand-in is
# plugged in and pulled out again, and a test run on a serial server (ser2net on loopback)
# through Winsock. The times are printed beside the waits each run must make.
#
#   scripts/wine-e2e.sh        # after the default and mingw builds (scripts/test.sh does both)
#
# HOST_BUILD (default build/default) holds kivprog-sim, the modem shim and runs_bench;
# WIN_BUILD (default build/mingw) holds kivprog.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${HOST_BUILD:-build/default}
win=${WIN_BUILD:-build/mingw}
exe="$win/bin/kivprog.exe"
checks="$win/bin/platform_checks.exe"
sim="$host/bin/kivprog-sim"
shim="$host/tests/e2e/libkiv_modem_shim.so"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
for f in "$exe" "$checks" "$sim" "$shim" "$wine"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "wine-e2e: $f is missing" >&2; exit 1; }
done

work=$(mktemp -d)
declare -A simpids=()  # the stand-in on each COM port, by number
stationpid=""
ser2netpid=""
cleanup() {
  [ -n "$stationpid" ] && kill "$stationpid" 2>/dev/null && wait "$stationpid" 2>/dev/null
  [ -n "$ser2netpid" ] && kill "$ser2netpid" 2>/dev/null && wait "$ser2netpid" 2>/dev/null
  for pid in "${simpids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  WINEPREFIX="$work/prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private, headless Wine: no display, no Mono or Gecko prompts, no debug chatter.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;explorer.exe="
unset DISPLAY WAYLAND_DISPLAY
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# Starts a stand-in with the given switches on COM port N (the one there before ends) and maps
# its terminal to it: Wine's link dosdevices/comN names the file behind \\.\COMN. Its lines go to
# $work/simN.out.
start_sim_on() {
  local n=$1
  shift
  [ -n "${simpids[$n]:-}" ] && kill "${simpids[$n]}" 2>/dev/null && wait "${simpids[$n]}" 2>/dev/null
  rm -f "$work/sim$n.out"
  "$sim" "$@" >"$work/sim$n.out" &
  simpids[$n]=$!
  for _ in $(seq 50); do [ -s "$work/sim$n.out" ] && break; sleep 0.1; done
  pty=$(head -n 1 "$work/sim$n.out")
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com$n"
}
start_sim() { start_sim_on 7 "$@"; }

# kivprog.exe with the shim in Wine's process; the report goes to $work/report.json.
kivprog() {
  LD_PRELOAD="$shim" KIV_MODEM_LOG="$work/modem.log" \
    "$wine" "$exe" "$@" --port COM7 --json 'Z:'"$work/report.json" >"$work/out.txt" 2>&1
}

check() {
  if ! python3 - "$work/report.json" "$@"; then
    echo "wine-e2e: unexpected report:" >&2
    cat "$work/report.json" "$work/out.txt" >&2
    exit 1
  fi
}

t=$(date +%s%N)
mkdir -p "$WINEPREFIX"
"$wineserver" -p 2>>"$work/wineserver.log"
"$wine" wineboot -i >/dev/null 2>&1
echo "== wine: prefix ready in $(ms_since "$t") ms ($("$wine" --version))"
# The stand-in's terminal as a port of the system's own, which Wine lists with the serial ports
# from its next start on; later stand-ins are mapped by the link alone.
start_sim
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM7 /d "$pty" /f >/dev/null 2>&1
"$wineserver" -k
# One server for all the runs, so no run pays for starting it. It holds the ports, so each
# stand-in that goes away hangs up on it, and it answers that with a dump of its objects: to its
# own log.
"$wineserver" -p 2>>"$work/wineserver.log"
# The first program of a session starts Wine's services; the second shows what every run pays.
"$wine" "$exe" image >/dev/null
t=$(date +%s%N)
"$wine" "$exe" image >/dev/null
startup_ms=$(ms_since "$t")

read -r _ test_waits < <(grep '^test' <("$host/bin/runs_bench" --waits))
read -r _ update_waits < <(grep '^update' <("$host/bin/runs_bench" --waits))

echo "== wine: the Windows-only pieces"
"$wine" "$checks" | tr -d '\r' | grep -v '^ok' || true
"$wine" "$checks" >/dev/null || { echo "wine-e2e: a check of the Windows pieces failed" >&2; exit 1; }

echo "== wine: signed bundles: read, never signed, verified or run under here"
(
  exe=$(realpath "$exe")
  cd "$work"
  "$wine" "$exe" bundle make --name wine --version 1 --out wine.kivb >/dev/null &&
    "$wine" "$exe" bundle show wine.kivb | tr -d '\r' | grep -q '^signed by key:   none' ||
    { echo "wine-e2e: bundle make or show failed" >&2; exit 1; }
  for args in "bundle keygen --public w.pub --secret w.key" "bundle verify --trust w.pub wine.kivb" \
              "test --simulate --bundle wine.kivb --trust w.pub"; do
    status=0
    # shellcheck disable=SC2086
    "$wine" "$exe" $args >/dev/null 2>bundle.err || status=$?
    [ "$status" -eq 64 ] && grep -q 'no Ed25519 signatures' bundle.err ||
      { echo "wine-e2e: '$args' gave $status, not 64 with the reason:" >&2; cat bundle.err >&2; exit 1; }
  done
) || exit 1

echo "== wine: test run on COM7"
rm -f "$work/modem.log"
t=$(date +%s%N)
kivprog test || { echo "wine-e2e: test run failed" >&2; cat "$work/out.txt" >&2; exit 1; }
test_ms=$(ms_since "$t")
check <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["status"] == "OK", r["status"]
assert all(p["result"] == "passed" for p in r["test"]["pins"]), r["test"]["pins"]
PY
# The test firmware is chosen by RTS then DTR, both raised through EscapeCommFunction.
grep -q 'rts dtr' "$work/modem.log" || { echo "wine-e2e: RTS and DTR never both raised" >&2; exit 1; }

echo "== wine: update on COM7, then the same again"
t=$(date +%s%N)
kivprog update || { echo "wine-e2e: update failed" >&2; cat "$work/out.txt" >&2; exit 1; }
update_ms=$(ms_since "$t")
check <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["update"]["written"] is True and r["update"]["blocks"] == 74, r
assert r["update"]["versionAfter"] != r["update"]["versionBefore"], r
PY
kivprog update || { echo "wine-e2e: second update failed" >&2; cat "$work/out.txt" >&2; exit 1; }
check <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["update"]["written"] is False and r["update"]["upToDate"] is True, r
PY

echo "== wine: a programmer that never answers"
start_sim silence@A0
t=$(date +%s%N)
set +e
kivprog test
rc=$?
set -e
silent_ms=$(ms_since "$t")
[ "$rc" -eq 2 ] || { echo "wine-e2e: silent programmer gave exit $rc, not 2" >&2; cat "$work/out.txt" >&2; exit 1; }
check <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["failure"]["kind"] == "no-answer", r["failure"]
assert r["failure"]["text"].endswith("NO ANSWER"), r["failure"]
PY

echo "== wine: the programmer pulled off in the middle of a run"
start_sim unplug@A3#5
set +e
kivprog test
rc=$?
set -e
[ "$rc" -eq 2 ] || { echo "wine-e2e: unplugged programmer gave exit $rc, not 2" >&2; cat "$work/out.txt" >&2; exit 1; }
# Wine's read of a terminal that hung up returns no bytes without an error; the driver's state
# asked for next fails with "not ready". The link reports the step that failed.
check <<'PY'
import json, re, sys
r = json.load(open(sys.argv[1]))
text = r["failure"]["text"]
assert re.fullmatch(r"(ReadFile|ClearCommError) function failed \(Error: \d+\)", text), text
PY
echo "unplugged: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["failure"]["text"])' "$work/report.json")"
# Plugged in again: the next run on the port it comes back on works.
for _ in $(seq 50); do [ "$(wc -l <"$work/sim7.out")" -ge 2 ] && break; sleep 0.1; done
ln -sfn "$(sed -n 2p "$work/sim7.out")" "$WINEPREFIX/dosdevices/com7"
kivprog test || { echo "wine-e2e: run after the unplug failed" >&2; cat "$work/out.txt" >&2; exit 1; }

echo "== wine: the port list"
"$wine" "$exe" ports >"$work/ports.txt" 2>&1 || true
echo "ports: $(tr -d '\r' <"$work/ports.txt" | tr '\n' ' ')"
grep -q '^COM7 ' <(tr -d '\r' <"$work/ports.txt") || { echo "wine-e2e: COM7 is not listed" >&2; exit 1; }

echo "== wine: a programmer on a serial server (Winsock)"
# ser2net on loopback in front of a stand-in of its own, which no COM port names.
"$sim" serial=KP-000601 >"$work/simr.out" &
simpids[99]=$!
for _ in $(seq 50); do [ -s "$work/simr.out" ] && break; sleep 0.1; done
rport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s\n' '%YAML 1.1' '---' 'connection: &programmer' \
  "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,$rport" \
  "  connector: serialdev,$(head -n 1 "$work/simr.out"),115200n81,local" \
  '  options:' '    chardelay: false' >"$work/ser2net.yaml"
ser2net -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >/dev/null 2>&1 &
ser2netpid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$rport") 2>/dev/null && break; sleep 0.1; done
t=$(date +%s%N)
"$wine" "$exe" test --port "rfc2217://127.0.0.1:$rport" --json 'Z:'"$work/report.json" \
  >"$work/out.txt" 2>&1 || { echo "wine-e2e: remote test run failed" >&2; cat "$work/out.txt" >&2; exit 1; }
remote_ms=$(ms_since "$t")
check <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["status"] == "OK", r["status"]
assert r["programmer"]["serial"] == "KP-000601", r["programmer"]
PY
# No TLS in this build: refused before anything runs, as bad usage.
set +e
"$wine" "$exe" test --port "rfc2217s://127.0.0.1:$rport" >"$work/out.txt" 2>&1
rc=$?
set -e
[ "$rc" -eq 64 ] && grep -q 'this build has no TLS' "$work/out.txt" ||
  { echo "wine-e2e: a TLS port gave exit $rc, not 64 with the reason" >&2; cat "$work/out.txt" >&2; exit 1; }
kill "$ser2netpid" && wait "$ser2netpid" 2>/dev/null || true
ser2netpid=""

echo "== wine: two lanes, COM7 and COM8"
start_sim serial=KP-000701
start_sim_on 8 serial=KP-000801 low=MISO
set +e
LD_PRELOAD="$shim" "$wine" "$exe" test --port COM7 --port COM8 --json 'Z:'"$work/report.json" \
  >"$work/out.txt" 2>&1
rc=$?
set -e
# The worst lane decides: MISO stuck on COM8 is an error found (1).
[ "$rc" -eq 1 ] || { echo "wine-e2e: two lanes gave exit $rc, not 1" >&2; cat "$work/out.txt" >&2; exit 1; }
check <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["exitStatus"] == 1, r["exitStatus"]
lanes = {lane["port"]: lane for lane in r["lanes"]}
assert sorted(lanes) == ["COM7", "COM8"], sorted(lanes)
assert lanes["COM7"]["verdict"] == "passed", lanes["COM7"]
assert lanes["COM7"]["programmer"]["serial"] == "KP-000701", lanes["COM7"]["programmer"]
assert lanes["COM8"]["verdict"] == "errors-found", lanes["COM8"]
assert lanes["COM8"]["programmer"]["serial"] == "KP-000801", lanes["COM8"]["programmer"]
assert [p["result"] for p in lanes["COM8"]["test"]["pins"] if p["line"] == "MISO"] == ["failed"], lanes["COM8"]
PY
# Each lane's lines carry its port; the table at the end gives both.
grep -q '^\[COM8\] pin 9 MISO: FAILED' <(tr -d '\r' <"$work/out.txt") ||
  { echo "wine-e2e: no MISO line for COM8" >&2; cat "$work/out.txt" >&2; exit 1; }
tr -d '\r' <"$work/out.txt" | grep -E '^COM[78] ' || { echo "wine-e2e: no table" >&2; cat "$work/out.txt" >&2; exit 1; }

echo "== wine: the station on the serial ports"
# Windows lists the serial ports in the registry's device map, where a port's driver enters it
# when the device arrives and removes it when it goes. The station reads that list every 250 ms;
# here the device map is written by hand, and the COM link made, as a USB serial adapter would.
serialcomm='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
"$wine" reg delete "$serialcomm" /va /f >/dev/null 2>&1  # nothing plugged in to begin with
rm -f "$WINEPREFIX/dosdevices/com8" "$work/station.json"
start_sim_on 9 serial=KP-000901
rm -f "$WINEPREFIX/dosdevices/com9"
# Started as a command line is, with its own output; a Unix SIGINT reaches it as the console's
# Ctrl-C (Wine runs the program's console handler for it), the station's way to end. The station
# takes only USB serial adapters unless told otherwise, and Wine's ports are none: --match names
# the port.
: >"$work/station.txt"
LD_PRELOAD="$shim" "$wine" "$exe" station --match 'COM9' --json 'Z:'"$work/station.json" \
  >>"$work/station.txt" 2>&1 &
stationpid=$!
station_says() {
  for _ in $(seq "$2"); do grep -q -- "$1" <(tr -d '\r' <"$work/station.txt") && return 0; sleep 0.1; done
  echo "wine-e2e: the station never said '$1'" >&2
  cat "$work/station.txt" >&2
  exit 1
}
station_says 'Ctrl-C ends' 100
sleep 0.5  # a look or two at the empty list
ln -sfn "$pty" "$WINEPREFIX/dosdevices/com9"
"$wine" reg add "$serialcomm" /v '\Device\Serial8' /d COM9 /f >/dev/null 2>&1
station_says '^\[COM9\] plugged in' 50
station_says '^\[COM9\] PASS' 200
# Pulled out: gone from the device map, its link removed.
"$wine" reg delete "$serialcomm" /v '\Device\Serial8' /f >/dev/null 2>&1
rm -f "$WINEPREFIX/dosdevices/com9"
station_says '^\[COM9\] unplugged' 50
kill -INT "$stationpid"
set +e
wait "$stationpid"
rc=$?
set -e
stationpid=""
# 130: ended by Ctrl-C, as the console's handler told it (Ctrl+Break would be 143).
[ "$rc" -eq 130 ] || { echo "wine-e2e: the station ended with $rc, not 130" >&2; cat "$work/station.txt" >&2; exit 1; }
station_says '^runs 1, passed 1, failed 0, errors 0$' 1
station_says '^KP-000901 ' 1
check "$work/station.json" <<'PY'
import json, sys
lines = open(sys.argv[2]).read().splitlines()
assert len(lines) == 1, lines
r = json.loads(lines[0])
assert r["port"] == "COM9" and r["verdict"] == "passed", r
assert r["programmer"]["serial"] == "KP-000901", r["programmer"]
PY
echo "station: $(tr -d '\r' <"$work/station.txt" | grep -E '^\[COM9\] (plugged in|PASS|unplugged)|^runs ' | tr '\n' ' ')"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
printf '%-22s %10s %10s %12s\n' "run under Wine" "waits ms" "wall ms" "wall/waits"
printf '%-22s %10s %10s %12s\n' "test" "$test_waits" "$test_ms" "$(ratio "$test_ms" "$test_waits")"
printf '%-22s %10s %10s %12s\n' "update" "$update_waits" "$update_ms" "$(ratio "$update_ms" "$update_waits")"
printf '%-22s %10s %10s %12s\n' "test, serial server" "$test_waits" "$remote_ms" "$(ratio "$remote_ms" "$test_waits")"
printf '%-22s %10s %10s\n' "test, no answer" "-" "$silent_ms"
printf '%-22s %10s %10s\n' "start-up of Wine" "-" "$startup_ms"
echo "== wine: all passed"
