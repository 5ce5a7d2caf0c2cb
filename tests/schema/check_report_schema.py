#!/usr/bin/env python3
"""kivprog report --format json against docs/report.schema.json, on runs of the built-in stand-in.

    check_report_schema.py SCHEMA KIVPROG

Three lanes of test runs (passed, errors found, failed) and an update are recorded in a store;
the report of all runs (from the store's totals) written to a file and that of one verdict (read
from the runs) written to standard output must both be valid, say which way they were counted,
and give the figures the runs make.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import jsonschema

SCHEMA, KIVPROG = sys.argv[1:3]

with open(SCHEMA, encoding="utf-8") as f:
    schema = json.load(f)
Validator = jsonschema.Draft202012Validator
Validator.check_schema(schema)
work = tempfile.mkdtemp(prefix="kiv-report-schema-", dir=os.environ.get("TEST_TMPDIR"))
env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
failures = []


def kivprog(*args, expect=0):
    r = subprocess.run([KIVPROG, *args], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    if r.returncode != expect:
        failures.append("kivprog %s: exit %d, not %d\n%s" % (" ".join(args), r.returncode, expect,
                                                            r.stderr.decode(errors="replace")))
    return r


def check(what, instance):
    errors = sorted(Validator(schema).iter_errors(instance), key=lambda e: list(e.path))
    for e in errors:
        failures.append("%s: %s at %s" % (what, e.message, "/".join(map(str, e.path))))
    print("%s: %s" % (what, "valid" if not errors else "%d errors" % len(errors)))


def expect(what, got, wanted):
    if got != wanted:
        failures.append("%s: %r, not %r" % (what, got, wanted))


db = os.path.join(work, "results.db")
# Lanes: the worst verdict decides the exit status (2: a run failed).
kivprog("test", "--simulate", "--simulate=low=MISO", "--simulate=silence@A0", "--db", db,
        expect=2)
kivprog("update", "--simulate", "--db", db)

report_file = os.path.join(work, "report.json")
written = kivprog("report", "--format", "json", "--output", report_file, "--db", db)
expect("the line after the file", written.stdout.decode().strip(),
       "report written to " + os.path.abspath(report_file))
with open(report_file, encoding="utf-8") as f:
    everything = json.load(f)
check("report of all runs", everything)

# Standard output carries the object alone.
passed = kivprog("report", "--format", "json", "--output", "-", "--verdict", "passed,errors-found",
                 "--db", db)
try:
    some = json.loads(passed.stdout.decode("utf-8"))
    check("report of two verdicts on standard output", some)
except ValueError as e:
    failures.append("standard output is no JSON object alone: %s" % e)
    some = None

if not failures:
    expect("runs", everything["runs"], {"all": 4, "good": 2, "tests": 3, "updates": 1})
    expect("computed from", everything["capability"]["computedFrom"], "totals")
    expect("test runs", everything["capability"]["testRuns"], 3)
    expect("transitions", [(t["verdict"], t["count"]) for t in everything["transitions"]],
           [("written", 1)])
    # The errors-found lane reads MISO low: its line failed.
    expect("failed lines", [l["line"] for l in everything["lineFailures"]], ["MISO"])
    readings = everything["capability"]["readings"]
    if not readings or any(r["count"] + r["stuck"] < 1 for r in readings):
        failures.append("capability: %d readings, some never counted" % len(readings))
    cpks = [r["cpk"] for r in readings if r["cpk"] is not None]
    expect("lowest Cpk first", cpks, sorted(cpks))
    # One day of runs: each chart is one subgroup, of every reading it counts.
    charts = everything["controlCharts"]
    expect("control charts", len(charts), min(2, len(cpks)))
    for c in charts:
        expect("%s: subgroups" % c["reading"], (c["subgroup"], len(c["points"])), ("day", 1))
        expect("%s: readings charted" % c["reading"], sum(p["count"] for p in c["points"]),
               c["count"])
    expect("computed from, by verdict", some["capability"]["computedFrom"], "runs")
    expect("test runs, by verdict", some["capability"]["testRuns"], 2)

for failure in failures:
    print("FAIL " + failure, file=sys.stderr)
if failures:
    print("kept for a look: " + work, file=sys.stderr)
    sys.exit(1)
shutil.rmtree(work)
