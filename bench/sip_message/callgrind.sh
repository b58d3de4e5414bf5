#!/usr/bin/env bash
# Instructions per message of the SIP parser (and of sofia-sip's, when the
# benchmark was built with it), counted by callgrind: each case runs once and
# 1001 times, and the difference divided by 1000 is the cost of one message,
# free of start-up. Use a release build:
#
#   cmake --preset release && cmake --build build/release --target sip-parse-count
#   bench/sip_message/callgrind.sh build/release/bench/sip_message/sip-parse-count
set -euo pipefail

bin=${1:?usage: callgrind.sh PATH/TO/sip-parse-count}
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {  # case runs -> instructions
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$bin" "$1" "$2" 2>"$out/err" >"$out/stdout" || {
    cat "$out/err" >&2
    return 1
  }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/err"
}

printf '%-12s %12s  %s\n' case "instr/msg" "allocations"
for c in parse read read-typed print sofia-parse sofia-read; do
  one=$(count "$c" 1) || continue
  many=$(count "$c" 1001) || continue
  allocs=$("$bin" "$c" 1000 2>/dev/null | sed -n 's/.*: \([0-9.]*\) heap.*/\1/p')
  printf '%-12s %12d  %s\n' "$c" $(((many - one) / 1000)) "${allocs:--}"
done
