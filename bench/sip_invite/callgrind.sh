#!/usr/bin/env bash
# Instructions per INVITE received through the SIP user agent into the
# dialog layer, counted by callgrind: one INVITE, then 201; the difference
# divided by 200 is the cost of one, free of start-up. Use a release build:
#
#   cmake --preset release && cmake --build build/release --target sip-invite-count
#   bench/sip_invite/callgrind.sh build/release/bench/sip_invite/sip-invite-count
set -euo pipefail

bin=${1:?usage: callgrind.sh PATH/TO/sip-invite-count}
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {  # invites -> instructions
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$bin" "$1" 2>"$out/err" >"$out/stdout" || {
    cat "$out/err" "$out/stdout" >&2
    return 1
  }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/err"
}

one=$(count 1)
many=$(count 201)
printf 'instructions per received INVITE: %d\n' $(((many - one) / 200))
