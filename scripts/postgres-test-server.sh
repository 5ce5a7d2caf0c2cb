#!/usr/bin/env bash
# A private PostgreSQL server for the store's tests, on a Unix socket in a temporary folder.
#   scripts/postgres-test-server.sh start   prints the shell lines that export KIV_TEST_PG_URI
#                                           and KIV_TEST_PG_DIR; eval them
#   scripts/postgres-test-server.sh stop DIR stops that server and removes its folder
# The server refuses to run as root, so under root it runs as the postgres (or nobody) user.
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bindir/initdb" ] || { echo "postgres-test-server: no PostgreSQL server installed" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    local user=postgres
    id "$user" >/dev/null 2>&1 || user=nobody
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

case "${1:-}" in
  start)
    dir=$(mktemp -d /tmp/kiv-pg-XXXXXX)
    chmod 0755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      id postgres >/dev/null 2>&1 && chown postgres "$dir" || chown nobody "$dir"
    fi
    as_owner "$bindir/initdb" -D "$dir/data" -U kiv -A trust -E UTF8 --locale=C --no-sync \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-k $dir -c listen_addresses= -c fsync=off -c unix_socket_permissions=0777" start \
      >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    as_owner "$bindir/createdb" -h "$dir" -U kiv kivtest
    echo "export KIV_TEST_PG_URI='postgresql://kiv@/kivtest?host=$dir'"
    echo "export KIV_TEST_PG_DIR='$dir'"
    ;;
  stop)
    dir=${2:?folder of the server}
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start | stop DIR" >&2
    exit 64
    ;;
esac
