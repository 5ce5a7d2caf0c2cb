-- The fleet's two roles on the central store, run by the tables' owner in the store's schema
-- after the first `kivprog audit --db URI` made the fleet's tables:
--   psql -v ON_ERROR_STOP=1 -f scripts/fleet-roles.sql 'postgresql://owner@db.line.example/results'
-- kiv_station: what every station logs in as. It forwards its runs (with the running totals kept
-- beside them), appends to the audit and beats, reads the bundles published for it, and nothing
-- more: no row of the audit, of the heartbeats or of the runs can it change or remove, and it
-- cannot publish.
-- kiv_engineer: the one who publishes and promotes bundles; it reads everything, appends to the
-- audit and clears heartbeats of stations long gone.
-- Run it again after a new version of the program added tables to the store.
DO $$
BEGIN
  EXECUTE format('REVOKE ALL ON ALL TABLES IN SCHEMA %I FROM kiv_station, kiv_engineer',
                 current_schema());
  EXECUTE format('GRANT SELECT ON ALL TABLES IN SCHEMA %I TO kiv_station, kiv_engineer',
                 current_schema());
  -- The runs' tables and their running totals, which a forwarded run adds to.
  EXECUTE format('GRANT INSERT, UPDATE ON ALL TABLES IN SCHEMA %I TO kiv_station',
                 current_schema());
END $$;
REVOKE INSERT, UPDATE ON kiv_schema FROM kiv_station;
REVOKE UPDATE ON runs, pins, readings, kiv_audit, kiv_heartbeats FROM kiv_station;
REVOKE INSERT, UPDATE ON kiv_bundles, kiv_releases FROM kiv_station;

GRANT INSERT ON kiv_audit, kiv_bundles, kiv_releases TO kiv_engineer;
GRANT DELETE ON kiv_heartbeats TO kiv_engineer;
