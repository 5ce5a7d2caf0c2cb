#!/usr/bin/env python3
"""kivprog station --panel's event stream against docs/panel-events.schema.json, on real time.

    check_panel_schema.py SCHEMA RUN_SCHEMA KIVPROG KIVPROG_SIM SHIM

Two kivprog-sim stand-ins are plugged into a watched folder (one passes, one never answers), a
control changes the operator, one stand-in is pulled out: every event the stream gave is valid,
each type the station makes came, and a viewer that comes back with the id of an event gets
exactly the events after it.
"""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema
import referencing

SCHEMA, RUN_SCHEMA, KIVPROG, SIM, SHIM = sys.argv[1:6]

with open(SCHEMA, encoding="utf-8") as f:
    schema = json.load(f)
with open(RUN_SCHEMA, encoding="utf-8") as f:
    run_schema = json.load(f)
Validator = jsonschema.Draft202012Validator
Validator.check_schema(schema)
registry = referencing.Registry().with_resource(
    "run.schema.json", referencing.Resource.from_contents(run_schema))
validator = Validator(schema, registry=registry)

env = dict(os.environ, LD_PRELOAD=SHIM, ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
work = tempfile.mkdtemp(prefix="kiv-panel-schema-", dir=os.environ.get("TEST_TMPDIR"))
env["HOME"] = work
env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
failures = []


class Stream:
    """One viewer of /events: the events as they come, read with a bound on every wait."""

    def __init__(self, port, last_id=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        self.conn.request("GET", "/events", headers={"Last-Event-ID": last_id} if last_id else {})
        self.response = self.conn.getresponse()
        self.buffer = b""
        self.events = []

    def poll(self):
        try:
            chunk = self.response.read1(65536)
        except (TimeoutError, OSError):
            return
        self.buffer += chunk
        while b"\n\n" in self.buffer:
            frame, self.buffer = self.buffer.split(b"\n\n", 1)
            for line in frame.decode("utf-8").split("\n"):
                if line.startswith("data: "):
                    self.events.append(json.loads(line[6:]))

    def wait(self, test, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test(self.events):
                return True
            self.poll()
        return test(self.events)


watched = os.path.join(work, "ports")
os.mkdir(watched)
log_path = os.path.join(work, "station.log")
log = open(log_path, "wb")
station = subprocess.Popen([KIVPROG, "station", "--job", "update", "--watch", watched, "--db", "",
                            "--panel", "127.0.0.1:0"], env=env, stdout=log, stderr=subprocess.STDOUT)
stand_ins = []
try:
    port = token = None
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (port and token):
        text = open(log_path, encoding="utf-8", errors="replace").read()
        m = re.search(r"panel at http://127\.0\.0\.1:(\d+)/", text)
        port = m and int(m.group(1))
        m = re.search(r"controls take the token (\S+)", text)
        token = m and m.group(1)
        time.sleep(0.05)
    if not port or not token:
        sys.exit("the station named no panel: " + open(log_path).read())
    viewer = Stream(port)
    assert viewer.wait(lambda e: e and e[0]["type"] == "state", 5), "no state event first"
    for name, switches in (("usb-KIV_PROG_KP-1-if00", "fwversion=47,serial=KP-1"),
                           ("usb-KIV_PROG_KP-2-if00", "silence@F2")):
        stand_ins.append(subprocess.Popen([SIM, "--link", os.path.join(watched, name), switches],
                                          stdout=subprocess.DEVNULL))
    verdicts = lambda e: [x for x in e if x["type"] == "verdict"]
    if not viewer.wait(lambda e: len(verdicts(e)) >= 2, 40):
        failures.append("%d verdicts in 40 s, not 2" % len(verdicts(viewer.events)))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("POST", "/control", body=json.dumps({"action": "operator", "value": "Ann"}),
                 headers={"X-Panel-Token": token, "Content-Type": "application/json"})
    if conn.getresponse().status != 200:
        failures.append("the operator control with the token was not done")
    viewer.wait(lambda e: any(x["type"] == "settings" for x in e), 5)
    stand_ins[0].send_signal(signal.SIGTERM)
    stand_ins[0].wait()
    viewer.wait(lambda e: any(x["type"] == "unplugged" for x in e), 5)

    types = {e["type"] for e in viewer.events}
    for wanted in ("state", "plugged", "step", "verdict", "counts", "settings", "unplugged"):
        if wanted not in types:
            failures.append("no %s event came" % wanted)
    for i, event in enumerate(viewer.events):
        errors = sorted(validator.iter_errors(event), key=lambda e: list(e.path))
        for e in errors:
            failures.append("event %d (%s): %s at %s" % (i, event.get("type"), e.message,
                                                         "/".join(map(str, e.path))))
    print("%d events, types %s: %s" % (len(viewer.events), sorted(types),
                                        "valid" if not failures else "FAILED"))
    run_verdicts = sorted(r["verdict"] for v in verdicts(viewer.events) for r in v["runs"])
    if run_verdicts != ["failed", "up-to-date"]:
        failures.append("the verdicts' runs say %s" % run_verdicts)

    # Back with the id of an event in the middle: exactly what came after it.
    middle = len(viewer.events) // 2
    again = Stream(port, viewer.events[middle]["id"])
    wanted = [e["id"] for e in viewer.events[middle + 1:]]
    again.wait(lambda e: len(e) >= len(wanted), 5)
    if [e["id"] for e in again.events[:len(wanted)]] != wanted:
        failures.append("back with id %s: %s, not %s" % (viewer.events[middle]["id"],
                                                         [e["id"] for e in again.events], wanted))
finally:
    station.send_signal(signal.SIGINT)
    try:
        station.wait(timeout=30)
    except subprocess.TimeoutExpired:
        station.kill()
        failures.append("the station did not end on SIGINT")
    for s in stand_ins:
        s.terminate()
        s.wait()

for failure in failures:
    print("FAIL " + failure, file=sys.stderr)
if failures:
    print("kept for a look: " + work, file=sys.stderr)
    sys.exit(1)
shutil.rmtree(work)
