-- The fleet's two roles on the central store, run by the tables' owner in the store's schema
-- after the first `kivprog audit --db URI` made the fleet's tables:
--   psql -v ON_ERROR_STOP=1 -f scripts/fleet-roles.sql 'postgresql://owner@db.line.example/results'
-- kiv_station: what every station logs in as. It forwards its runs, appends to the audit and
-- beats, reads the bundles published for it, and nothing more: no row of the audit or of the
-- heartbeats can it change or remove, and it cannot publish.
-- kiv_engineer: the one who publishes and promotes bundles; it reads everything, appends to the
-- audit and clears heartbeats of stations long gone.
REVOKE ALL ON kiv_audit, kiv_heartbeats, kiv_bundles, kiv_releases FROM kiv_station, kiv_engineer;
REVOKE ALL ON kiv_schema, runs, pins, readings, reading_days, reading_days_built, run_days,
  line_days, run_days_built FROM kiv_station, kiv_engineer;

GRANT SELECT, INSERT ON kiv_audit, kiv_heartbeats TO kiv_station;
GRANT SELECT ON kiv_bundles, kiv_releases TO kiv_station;
GRANT SELECT ON kiv_schema, reading_days_built, run_days_built TO kiv_station;
GRANT SELECT, INSERT ON runs, pins, readings TO kiv_station;
-- The running totals of a day are added to as runs arrive.
GRANT SELECT, INSERT, UPDATE ON reading_days, run_days, line_days TO kiv_station;

GRANT SELECT, INSERT ON kiv_audit, kiv_bundles, kiv_releases TO kiv_engineer;
GRANT SELECT, DELETE ON kiv_heartbeats TO kiv_engineer;
GRANT SELECT ON kiv_schema, runs, pins, readings, reading_days, reading_days_built, run_days,
  line_days, run_days_built TO kiv_engineer;
