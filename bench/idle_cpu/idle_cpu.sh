#!/usr/bin/env bash
# Idle cost of a registered program, side by side with baresip registered on
# the same lab registrar in the same run: CPU share of one core and thread
# count of each over a quiet window.
#
# The program sends an OPTIONS keep-alive to its registrar every 25 s. Two
# baresip instances run beside it: "baresip" without any keep-alive, and
# "baresip-ka" sending the same OPTIONS every 25 s. baresip's own keep-alive
# (RFC 5626 outbound) starts only when the registrar answers with "Require:
# outbound", which the lab registrar never does, so the script has it send
# each OPTIONS through its command console (the cons module on UDP).
#
#   scripts/lab -- bench/idle_cpu/idle_cpu.sh PATH/TO/tovu-phone [SECONDS]
#
# Run it inside scripts/lab (it needs the lab's registrar and LAB_DIR); a
# release build of the program gives the figure that counts.
set -euo pipefail

phone="$1"
# A multiple of the 25 s keep-alive period: each side sends as many probes
# in the window.
window="${2:-100}"
: "${LAB_DIR:?run inside scripts/lab}"
command -v baresip >/dev/null || { echo "idle_cpu: baresip is not installed" >&2; exit 77; }

# baresip_config HOME SIP-PORT [CONSOLE-PORT]
baresip_config() {
  mkdir -p "$1"
  cat >"$1/config" <<CONF
poll_method		epoll
sip_listen		127.0.0.1:$2
net_interface		127.0.0.1
audio_player		aubridge,idle-null
audio_source		ausine,440
module_path		/usr/lib/baresip/modules
module			g711.so
module			ausine.so
module			aubridge.so
module_tmp		uuid.so
module_tmp		account.so
CONF
  if [ -n "${3:-}" ]; then
    printf 'module\t\t\tcons.so\nmodule_app\t\tmenu.so\ncons_listen\t\t127.0.0.1:%s\n' "$3" >>"$1/config"
  fi
}
home="$LAB_DIR/baresip-idle"
home_ka="$LAB_DIR/baresip-idle-ka"
mkdir -p "$LAB_DIR/data-idle"
baresip_config "$home" 5090
baresip_config "$home_ka" 5092 5555
echo "<sip:6002@127.0.0.1;transport=udp>;auth_pass=pw6002;regint=300" >"$home/accounts"
echo "<sip:6003@127.0.0.1;transport=udp>;auth_pass=pw6003;regint=300" >"$home_ka/accounts"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

env QIV_SMOKE_AOR=sip:6001@127.0.0.1 QIV_SMOKE_REGISTRAR=sip:127.0.0.1:5060 QIV_SMOKE_USER=6001 \
  QIV_SMOKE_PASS=pw6001 QIV_SMOKE_DATADIR="$LAB_DIR/data-idle" "$phone" -register \
  >"$LAB_DIR/phone-idle.out" 2>&1 &
phone_pid=$!
pids+=("$phone_pid")
baresip -f "$home" >"$LAB_DIR/baresip-idle.out" 2>&1 </dev/null &
baresip_pid=$!
pids+=("$baresip_pid")
baresip -f "$home_ka" >"$LAB_DIR/baresip-idle-ka.out" 2>&1 </dev/null &
baresip_ka_pid=$!
pids+=("$baresip_ka_pid")

# Both registered, then a moment for start-up work to settle.
for _ in $(seq 200); do
  grep -q "REGISTERED account=" "$LAB_DIR/phone-idle.out" && grep -qi "200 OK\|registered" "$LAB_DIR/baresip-idle.out" &&
    grep -qi "200 OK\|registered" "$LAB_DIR/baresip-idle-ka.out" && break
  sleep 0.1
done
sleep 5

# Run time in nanoseconds, summed over the process's threads.
runtime() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# Resident memory in MB: on a paravirtualised machine a thread that wakes
# after a long sleep pays in proportion to it.
rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# Per thread of the program: name, run time (ns) and times it ran.
per_thread() {
  for t in /proc/"$1"/task/*; do echo "${t##*/} $(cat "$t/comm" | tr ' ' _) $(cat "$t/schedstat")"; done
}
# baresip-ka's keep-alive: one OPTIONS to the registrar every 25 s. baresip
# adds a user part to the target, so it goes to a user the registrar does not
# know (one transaction, answered 404); sent to its own AOR the registrar
# would hand it back to baresip, which would then also answer it.
(while sleep 25; do printf '/options sip:keepalive@127.0.0.1\n' >/dev/udp/127.0.0.1/5555; done) &
pids+=("$!")
# OPTIONS the registrar logged from a user (the window may hold two or three).
options_from() { grep -c "^.*OPTIONS .* from sip:$1@" "$LAB_LOG" || true; }
o0=$(options_from 6001); q0=$(options_from 6003)
per_thread "$phone_pid" >"$LAB_DIR/threads0"; b0=$(runtime "$baresip_pid"); k0=$(runtime "$baresip_ka_pid")
sleep "$window"
per_thread "$phone_pid" >"$LAB_DIR/threads1"; b1=$(runtime "$baresip_pid"); k1=$(runtime "$baresip_ka_pid")
o1=$(options_from 6001); q1=$(options_from 6003)
echo "program threads (tid name run-ms wake-ups over the window):"
join "$LAB_DIR/threads0" "$LAB_DIR/threads1" |
  awk '{ printf "  %s %-16s %8.2f ms %6d\n", $1, $2, ($7 - $3) / 1e6, $9 - $5 }'
# The program's run time over the window, thread by thread: the sum over
# its live threads would drop by the whole run time of a thread that ends in
# the window (one of the start-up threads ends about 10 s after the start).
# Threads that start in the window count whole; the last moments of one that
# ends in it are lost.
phone_window=$(awk 'NR == FNR { t0[$1] = $3; next } { s += $3 - ($1 in t0 ? t0[$1] : 0) } END { printf "%.0f", s }' \
  "$LAB_DIR/threads0" "$LAB_DIR/threads1")
for who in phone baresip baresip-ka; do
  case "$who" in
    phone) d=$phone_window; pid=$phone_pid ;;
    baresip) d=$((b1 - b0)); pid=$baresip_pid ;;
    *) d=$((k1 - k0)); pid=$baresip_ka_pid ;;
  esac
  awk -v d="$d" -v w="$window" -v who="$who" -v th="$(threads "$pid")" -v rss="$(rss "$pid")" \
    'BEGIN { printf "%-10s cpu=%.4f%% of a core over %ds (%.1f ms) threads=%d rss=%s MB\n", who, 100 * d / 1e9 / w, w, d / 1e6, th, rss }'
done
echo "OPTIONS keep-alives in the window: phone $((o1 - o0)), baresip-ka $((q1 - q0))"
