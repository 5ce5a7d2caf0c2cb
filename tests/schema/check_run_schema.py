#!/usr/bin/env python3
"""Every producer of run objects against docs/run.schema.json, on real time.

    check_run_schema.py SCHEMA KIVPROG KIVPROG_SIM SHIM singles|lanes|station

singles: kivprog test and update with --json FILE for each verdict, recorded with --db DB, then
         kivprog history --format json --db DB: every line valid, and the same objects as the
         live reports
lanes:   kivprog test with two stand-ins in process: the lanes report
station: kivprog station --json FILE --watch DIR with kivprog-sim stand-ins linked into DIR
"""

import copy
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema

SCHEMA, KIVPROG, SIM, SHIM, WHAT = sys.argv[1:6]

with open(SCHEMA, encoding="utf-8") as f:
    schema = json.load(f)
Validator = jsonschema.Draft202012Validator
Validator.check_schema(schema)
# The same document with its root pointed at the lanes report, so its references still resolve.
lanes_schema = copy.deepcopy(schema)
lanes_schema["$ref"] = "#/$defs/lanesReport"

# The terminal of a stand-in has no modem lines: the shim answers for them (see tests/e2e).
env = dict(os.environ, LD_PRELOAD=SHIM,
           ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
work = tempfile.mkdtemp(prefix="kiv-schema-", dir=os.environ.get("TEST_TMPDIR"))
failures = []


def check(what, instance, against=schema):
    errors = sorted(Validator(against).iter_errors(instance), key=lambda e: list(e.path))
    for e in errors:
        failures.append("%s: %s at %s" % (what, e.message, "/".join(map(str, e.path))))
    print("%s: %s" % (what, "valid" if not errors else "%d errors" % len(errors)))


def kivprog(*args, expect):
    r = subprocess.run([KIVPROG, *args], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != expect:
        failures.append("kivprog %s: exit %d, not %d\n%s"
                        % (" ".join(args), r.returncode, expect, r.stdout.decode(errors="replace")))


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def singles():
    db = os.path.join(work, "results.db")
    runs = [
        ("test passed", ["test", "--simulate"], 0),
        ("test failed", ["test", "--simulate=silence@A0"], 2),
        ("test errors found", ["test", "--simulate=low=MISO"], 1),
        ("update written", ["update", "--simulate"], 0),
        ("update up to date", ["update", "--simulate=fwversion=47"], 0),
        ("update newer kept", ["update", "--simulate=fwversion=48", "--no-downgrade"], 0),
    ]
    live = []
    for i, (what, args, expect) in enumerate(runs):
        report = os.path.join(work, "report-%d.json" % i)
        kivprog(*args, "--json", report, "--db", db, expect=expect)
        live.append(read_json(report))
        check(what, live[-1])
    history = subprocess.run([KIVPROG, "history", "--format", "json", "--db", db],
                             stdout=subprocess.PIPE, check=True).stdout.decode("utf-8")
    lines = [json.loads(line) for line in history.splitlines()]
    for i, line in enumerate(lines):
        check("history line %d" % (i + 1), line)
    # Newest first; the store gives back what was reported.
    if list(reversed(lines)) != live:
        failures.append("the history's objects differ from the live reports")


def lanes():
    report = os.path.join(work, "lanes.json")
    kivprog("test", "--simulate", "--simulate=low=MISO", "--json", report, "--db", "",
            expect=1)
    check("lanes report", read_json(report), lanes_schema)


def station():
    watched = os.path.join(work, "ports")
    os.mkdir(watched)
    lines_file = os.path.join(work, "station.jsonl")
    log = open(os.path.join(work, "station.log"), "wb")
    run = subprocess.Popen([KIVPROG, "station", "--job", "update", "--watch", watched,
                            "--json", lines_file, "--db", ""],
                           env=env, stdout=log, stderr=subprocess.STDOUT)
    stand_ins = [subprocess.Popen([SIM, "--link", os.path.join(watched, name), switches],
                                  stdout=subprocess.DEVNULL)
                 for name, switches in (("usb-KIV_PROG_KP-1-if00", "fwversion=47,serial=KP-1"),
                                        ("usb-KIV_PROG_KP-2-if00", "silence@F2"))]
    lines = []
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(lines_file):
                with open(lines_file, encoding="utf-8") as f:
                    lines = [line for line in f.read().splitlines() if line]
                if len(lines) >= len(stand_ins):
                    break
            time.sleep(0.1)
    finally:
        run.send_signal(signal.SIGINT)
        run.wait(timeout=30)
        for s in stand_ins:
            s.terminate()
            s.wait()
    if len(lines) < len(stand_ins):
        failures.append("station: %d lines in 60 s, not %d" % (len(lines), len(stand_ins)))
    verdicts = set()
    for i, line in enumerate(lines):
        run_object = json.loads(line)
        check("station line %d" % (i + 1), run_object)
        verdicts.add(run_object.get("verdict"))
    if lines and verdicts != {"up-to-date", "failed"}:
        failures.append("station: verdicts %s" % sorted(verdicts))


{"singles": singles, "lanes": lanes, "station": station}[WHAT]()
for failure in failures:
    print("FAIL " + failure, file=sys.stderr)
if failures:
    print("kept for a look: " + work, file=sys.stderr)
    sys.exit(1)
shutil.rmtree(work)
