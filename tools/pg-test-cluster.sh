#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests: a fresh cluster in a temporary folder that
# listens only on a Unix socket in that folder (port 5432 names the socket), trust
# authentication, superuser "zorvik". As root the server runs as "nobody", who owns the folder.
#   start            starts one and prints its folder
#   stop FOLDER      stops it and removes the folder
#   restart FOLDER   stops and starts the server, keeping its data
# Exits 3 with "PostgreSQL server package not installed" when the server programs are absent.
set -euo pipefail

bindir="$(pg_config --bindir 2>/dev/null || true)"
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
  echo "PostgreSQL server package not installed" >&2
  exit 3
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

checked_folder() {
  case "${1:-}" in
    */zorvik-pg.*) [ -d "$1/data" ] && return 0 ;;
  esac
  echo "usage: $0 stop|restart FOLDER (a folder made by '$0 start')" >&2
  exit 2
}

server() {  # server FOLDER pg_ctl-arguments...
  local folder="$1"
  shift
  as_owner "$bindir/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 "$@" >/dev/null
}

case "${1:-}" in
  start)
    folder="$(mktemp -d "${TMPDIR:-/tmp}/zorvik-pg.XXXXXX")"
    if [ "$(id -u)" -eq 0 ]; then chown nobody: "$folder"; fi
    if ! as_owner "$bindir/initdb" -D "$folder/data" -A trust -U zorvik -E UTF8 --locale=C --no-sync \
        >"$folder/initdb.log" 2>&1; then
      cat "$folder/initdb.log" >&2
      rm -rf "$folder"
      exit 1
    fi
    if ! server "$folder" -o "-c listen_addresses= -k $folder -p 5432 -c fsync=off" start; then
      cat "$folder/server.log" >&2
      rm -rf "$folder"
      exit 1
    fi
    echo "$folder"
    ;;
  stop)
    checked_folder "${2:-}"
    server "$2" -m fast stop || true
    rm -rf "$2"
    ;;
  restart)
    checked_folder "${2:-}"
    server "$2" -m fast restart
    ;;
  *)
    echo "usage: $0 start | stop FOLDER | restart FOLDER" >&2
    exit 2
    ;;
esac
