#!/bin/sh
# Checks the exit statuses and output shape of sip-parse.
set -u
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

printf 'INVITE sip:bob@b SIP/2.0\nv: SIP/2.0/UDP h;branch=z9hG4bK1\nf: <sip:a@a>;tag=1\nt: <sip:b@b>\ni: x\nCSeq: 1 INVITE\nl: 4\n\nbody' > "$dir/ok.sip"
"$tool" "$dir/ok.sip" > "$dir/out" 2> "$dir/err"; rc=$?
[ $rc -eq 0 ] || fail "valid file: exit $rc"
grep -q '"kind": "request"' "$dir/out" || fail "no kind"
grep -q '"name": "Via"' "$dir/out" || fail "compact v not printed as Via"
grep -q '"name": "Content-Length"' "$dir/out" || fail "no Content-Length"
grep -q '"body_length": 4' "$dir/out" || fail "body length"

"$tool" < "$dir/ok.sip" > /dev/null 2>&1; rc=$?
[ $rc -eq 0 ] || fail "stdin: exit $rc"

printf 'SIP/2.0 99 Odd\r\n\r\n' | "$tool" - > "$dir/out" 2> "$dir/err"; rc=$?
[ $rc -eq 1 ] || fail "malformed: exit $rc"
grep -q 'malformed sip message' "$dir/err" || fail "malformed: no error text"
[ -s "$dir/out" ] && fail "malformed: output on stdout"

"$tool" a b > /dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "two arguments: exit $rc"
"$tool" "$dir/missing" > /dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "missing file: exit $rc"
echo ok
