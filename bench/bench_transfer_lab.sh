#!/usr/bin/env bash
# Transfer throughput between two hosts of the test LAN, side by side with plain HTTP uploads of
# the same data on the same link: curl to nginx (PUT written to disk with 4 MiB body buffers) and
# curl to a minimal python streaming sink. Prints medians of alternating runs and the ratios; it
# asserts nothing. Needs root (the lab) and installs nginx from Debian when it is missing.
#
#   bench_transfer_lab.sh /path/to/bench_transfer
#
# Environment: RUNS (default 5), SMALL_RUNS (default 3), LAB_PREFIX (default vt), LAB_SUBNET
# (default 192.168.79), BENCH_DIR (default /var/tmp/vobrent-bench-transfer). The lab is the
# repository's own test LAN (tests/lablib/lab).
set -euo pipefail

BIN=$(readlink -f "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
LAB=$HERE/../tests/lablib/lab
RUNS=${RUNS:-5}
SMALL_RUNS=${SMALL_RUNS:-3}
export LAB_PREFIX=${LAB_PREFIX:-vt} LAB_SUBNET=${LAB_SUBNET:-192.168.79}
W=${BENCH_DIR:-/var/tmp/vobrent-bench-transfer}
TX=${LAB_PREFIX}1
RX=${LAB_PREFIX}2
OURS_PORT=53318
NGINX_PORT=8080
PY_PORT=8081

started_lab=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $W/nginx/nginx.pid ]] && kill "$(cat "$W/nginx/nginx.pid")" 2>/dev/null || true
  if [[ $started_lab == 1 ]]; then "$LAB" down >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

if ! "$LAB" status >/dev/null 2>&1; then
  "$LAB" up 2 >/dev/null
  started_lab=1
fi
RX_IP=$("$LAB" addr "$RX")
# curl opens three connections per small file and leaves each port in TIME_WAIT for a minute;
# run after run, its connects would slow down as the local ports run out. Letting the sender's
# host reuse those ports keeps the baseline as fast as it can be (ours leaves none behind).
"$LAB" exec "$TX" sysctl -qw net.ipv4.tcp_tw_reuse=1

if ! command -v nginx >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y nginx >/dev/null
fi

# --- data ---------------------------------------------------------------------------------------
mkdir -p "$W/src/small" "$W/recv" "$W/py" "$W/nginx/root/up" "$W/nginx/tmp"
BIG=$W/src/big.bin
[[ -s $BIG ]] || head -c $((1024 * 1024 * 1024)) /dev/urandom >"$BIG"
if [[ $(ls "$W/src/small" | wc -l) != 2000 ]]; then
  python3 - "$W/src/small" <<'PY'
import os, random, sys
random.seed(2000)
for i in range(2000):
    with open(os.path.join(sys.argv[1], "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(random.randint(4, 256) * 1024))
PY
fi
mapfile -t SMALL < <(ls -d "$W"/src/small/*)
cat "$BIG" "${SMALL[@]}" >/dev/null  # warm the page cache for every contender alike

# --- receivers in the second host ---------------------------------------------------------------
cat >"$W/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $W/nginx/tmp;
  server {
    listen $NGINX_PORT;
    root $W/nginx/root;
    location = /ping { return 200 '{"ok":true,"v":1}'; }
    location = /status { return 200 '{"received":0}'; }
    location /up/ {
      dav_methods PUT;
      client_max_body_size 0;
      client_body_buffer_size 4m;
    }
  }
}
CONF
"$LAB" exec "$RX" nginx -c "$W/nginx/nginx.conf"
"$LAB" exec "$RX" python3 "$HERE/bench_transfer_sink.py" "$PY_PORT" "$W/py" >/dev/null 2>&1 &
pids+=($!)
"$LAB" exec "$RX" "$BIN" serve "$OURS_PORT" "$W/recv" >"$W/serve.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$W/serve.log" 2>/dev/null && break; sleep 0.1; done
SERVE_PID=$(awk '/listening/ {print $4}' "$W/serve.log")
sleep 0.5

now() { date +%s.%N; }
ours_big() { "$LAB" exec "$TX" "$BIN" send "$RX_IP" "$OURS_PORT" "$BIG"; }
curl_big() { # port path
  "$LAB" exec "$TX" curl -sS -o /dev/null -w '%{time_total}\n' -H 'Expect:' -T "$BIG" "http://$RX_IP:$1$2"
}

# --- one 1 GiB file, alternating --------------------------------------------------------------
ours=() nginx=() py=() sender_rss=()
for r in $(seq "$RUNS"); do
  rm -f "$W"/recv/* "$W"/recv/.vobrent-* "$W"/py/* "$W"/nginx/root/up/*
  line=$(ours_big)
  ours+=("$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")")
  sender_rss+=("$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$line")")
  nginx+=("$(curl_big "$NGINX_PORT" /up/big.bin)")
  py+=("$(curl_big "$PY_PORT" /up/big.bin)")
  echo "run $r: ours ${ours[-1]} s, curl->nginx ${nginx[-1]} s, curl->python ${py[-1]} s" >&2
done
RECEIVER_RSS=$(awk '/VmHWM/ {print $2}' "/proc/$SERVE_PID/status")

# --- 2,000 small files ------------------------------------------------------------------------
CURL_CFG=$W/small.curl
python3 - "$RX_IP" "$NGINX_PORT" "${SMALL[@]}" >"$CURL_CFG" <<'PY'
import os, sys
ip, port, files = sys.argv[1], sys.argv[2], sys.argv[3:]
base = f"http://{ip}:{port}"
entries = []
for f in files:
    name = os.path.basename(f)
    for url, extra in ((f"{base}/ping", ""), (f"{base}/status?name={name}", ""),
                       (f"{base}/up/{name}", f'upload-file = "{f}"\nheader = "Expect:"\n')):
        entries.append(f'url = "{url}"\noutput = "/dev/null"\nheader = "Connection: close"\n{extra}')
print("next\n".join(entries), end="")
PY
small_ours=() small_curl=()
for r in $(seq "$SMALL_RUNS"); do
  rm -rf "$W"/recv/* "$W"/nginx/root/up/*
  line=$("$LAB" exec "$TX" "$BIN" send "$RX_IP" "$OURS_PORT" "${SMALL[@]}")
  small_ours+=("$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")")
  t0=$(now)
  "$LAB" exec "$TX" curl -sS -K "$CURL_CFG"
  small_curl+=("$(echo "$(now) - $t0" | bc)")
  echo "small run $r: ours ${small_ours[-1]} s, curl->nginx ${small_curl[-1]} s" >&2
done

# --- figures ----------------------------------------------------------------------------------
python3 - "$RUNS" "${ours[*]}" "${nginx[*]}" "${py[*]}" "${small_ours[*]}" "${small_curl[*]}" \
  "$(printf '%s\n' "${sender_rss[@]}" | sort -n | tail -1)" "$RECEIVER_RSS" <<'PY'
import statistics, sys
runs = sys.argv[1]
ours, nginx, py, s_ours, s_curl = ([float(x) for x in a.split()] for a in sys.argv[2:7])
tx_rss, rx_rss = int(sys.argv[7]), int(sys.argv[8])
gib = 1024 ** 3
m = {k: statistics.median(v) for k, v in
     dict(ours=ours, nginx=nginx, py=py, s_ours=s_ours, s_curl=s_curl).items()}
rate = lambda s: gib / s / 1e9
best = min(m["nginx"], m["py"])
print(f"1 GiB, end to end, median of {runs} alternating runs:")
print(f"  vobrent          {m['ours']:.3f} s  {rate(m['ours']):.2f} GB/s")
print(f"  curl -> nginx    {m['nginx']:.3f} s  {rate(m['nginx']):.2f} GB/s")
print(f"  curl -> python   {m['py']:.3f} s  {rate(m['py']):.2f} GB/s")
print(f"  ratio to the faster baseline: {best / m['ours']:.2f} (target >= 0.80)")
print(f"2,000 files of 4-256 KiB, median of {len(s_ours)} runs:")
print(f"  vobrent batch    {2000 / m['s_ours']:.0f} files/s")
print(f"  curl -> nginx    {2000 / m['s_curl']:.0f} files/s (ping, status and PUT, new connections)")
print(f"  ratio: {m['s_curl'] / m['s_ours']:.2f} (target >= 1.00)")
print(f"peak resident memory during the 1 GiB runs: sender {tx_rss / 1024:.1f} MiB, "
      f"receiver {rx_rss / 1024:.1f} MiB (target < 64 MiB each)")
PY
