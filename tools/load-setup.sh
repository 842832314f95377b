#!/usr/bin/env bash
# The reference server for tools/load.mjs: nginx answering GET /api/hello with the same
# JSON the running Tallowin gives, on 127.0.0.1 only. For measurements on a developer's
# machine; nothing of it is part of the product.
#
#   tools/load-setup.sh start [--port PORT] [--hello-port PORT]   (defaults 8799, 8790)
#   tools/load-setup.sh stop
#
# start installs nginx-light when nginx is missing (apt-get on Debian), copies the hello
# answer of the Tallowin on 127.0.0.1:<hello-port>, and runs nginx from a folder of its own
# ($TMPDIR/tallowin-load-nginx) with keep-alive connections that are never cut short.
set -euo pipefail

dir="${TMPDIR:-/tmp}/tallowin-load-nginx"
port=8799
hello_port=8790
cmd="${1:-}"
shift || true
while [[ $# -gt 0 ]]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --hello-port) hello_port="$2"; shift 2 ;;
    *) echo "load-setup: unknown argument $1" >&2; exit 2 ;;
  esac
done

nginx_bin() {
  command -v nginx || { [[ -x /usr/sbin/nginx ]] && echo /usr/sbin/nginx; } || true
}

case "$cmd" in
  start)
    if [[ -z "$(nginx_bin)" ]]; then
      if ! command -v apt-get >/dev/null; then
        echo "load-setup: install nginx first (no apt-get here)" >&2
        exit 1
      fi
      sudo_cmd=""
      [[ "$(id -u)" -ne 0 ]] && sudo_cmd="sudo"
      $sudo_cmd apt-get install -y --no-install-recommends nginx-light >/dev/null
      # The package starts a system-wide nginx on port 80; the measurement needs only ours.
      $sudo_cmd systemctl disable --now nginx >/dev/null 2>&1 || $sudo_cmd service nginx stop >/dev/null 2>&1 || true
    fi
    nginx="$(nginx_bin)"
    hello="$(curl -fsS --max-time 5 "http://127.0.0.1:${hello_port}/api/hello")" || {
      echo "load-setup: no hello answer on 127.0.0.1:${hello_port}: is Tallowin running?" >&2
      exit 1
    }
    hello="${hello%$'\n'}"
    # nginx single-quoted string: backslash and quote escaped; the answer's line feed kept.
    escaped="$(printf '%s' "$hello" | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g")"
    mkdir -p "$dir/logs"
    [[ -f "$dir/nginx.pid" ]] && "$nginx" -p "$dir" -c nginx.conf -s stop 2>/dev/null || true
    cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/body;
  server {
    listen 127.0.0.1:${port};
    location = /api/hello {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '${escaped}\n';
    }
  }
}
EOF
    "$nginx" -p "$dir" -c nginx.conf
    for _ in $(seq 50); do
      curl -fsS --max-time 1 "http://127.0.0.1:${port}/api/hello" >/dev/null 2>&1 && break
      sleep 0.1
    done
    echo "nginx on 127.0.0.1:${port} answers /api/hello like Tallowin on :${hello_port}"
    ;;
  stop)
    nginx="$(nginx_bin)"
    if [[ -n "$nginx" && -f "$dir/nginx.pid" ]]; then
      "$nginx" -p "$dir" -c nginx.conf -s stop
      echo "nginx stopped"
    fi
    ;;
  *)
    echo "usage: tools/load-setup.sh start [--port PORT] [--hello-port PORT] | stop" >&2
    exit 2
    ;;
esac
