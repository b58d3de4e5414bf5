#!/usr/bin/env bash
# End-to-end runs of the console smoke modes in the smoke lab (scripts/lab):
# a real registrar, SIPp peers and the program itself, each in a private
# network namespace. Usage: smoke_e2e_test.sh CASE TOVU_PHONE LAB_SCRIPT
# Exits 77 (skipped) when the lab cannot run here.
set -uo pipefail
case_name="$1"
export TOVU_PHONE="$2"
lab="$3"

if [ "$(id -u)" -ne 0 ] || ! command -v kamailio >/dev/null || ! command -v sipp >/dev/null ||
   ! command -v unshare >/dev/null || ! command -v openssl >/dev/null; then
  echo "skipped: the lab needs root, kamailio, sipp, unshare and openssl"
  exit 77
fi

# Runs inside the lab: the checks of one case.
inside() {
  set -uo pipefail
  fail() { echo "FAIL: $*"; exit 1; }
  # Runs the program as lab user $1 with a fresh data folder; output in $LAB_DIR/$1.out.
  # start_phone leaves it running with its process id in PHONE_PID.
  start_phone() {
    local user="$1"; shift
    local dir="$LAB_DIR/data-$user-$RANDOM"
    env QIV_SMOKE_AOR="sip:$user@127.0.0.1" QIV_SMOKE_REGISTRAR="${REGISTRAR:-sip:127.0.0.1:5060}" \
      QIV_SMOKE_USER="$user" QIV_SMOKE_PASS="${PASS:-pw$user}" QIV_SMOKE_DATADIR="$dir" \
      timeout 90 "$TOVU_PHONE" "$@" >"$LAB_DIR/$user.out" 2>"$LAB_DIR/$user.err" &
    PHONE_PID=$!
  }
  phone() {
    start_phone "$@"
    wait "$PHONE_PID"
  }
  # Waits until the answering instance is ready for calls.
  wait_answering() {
    for _ in $(seq 100); do grep -q "waiting for inbound calls" "$LAB_DIR/$1.out" 2>/dev/null && return; sleep 0.1; done
  }
  expect_rc() {  # want got what
    if [ "$1" -ne "$2" ]; then
      echo "--- stdout"; cat "$LAB_DIR"/*.out; echo "--- stderr"; cat "$LAB_DIR"/*.err
      fail "$3: exit $2, want $1"
    fi
  }
  has() { grep -q -- "$2" "$1" || { cat "$1"; fail "no \"$2\" in $(basename "$1")"; }; }

  case "$CASE" in
    register-once)
      phone 6001 -register -once; expect_rc 0 $? "right password"
      has "$LAB_DIR/6001.out" "REGISTERED account=alpha-dev-6001 expires_at="
      PASS=wrong phone 6001 -register -once; expect_rc 1 $? "wrong password"
      has "$LAB_DIR/6001.out" 'NOT-REGISTERED account=alpha-dev-6001 code=401'
      ;;
    register-soak)
      phone 6001 -register -for 5s; expect_rc 0 $? "soak"
      has "$LAB_DIR/6001.out" "soak: holding registration for 5s (refresh at 80% of expires)..."
      has "$LAB_DIR/6001.out" "soak window complete: 5s"
      sleep 0.5
      grep "REGISTER sip:127.0.0.1" "$LAB_LOG" | grep "from sip:6001@" | tail -1 |
        grep -Eq 'expires=\[0\]|expires=0' || { grep REGISTER "$LAB_LOG"; fail "no Expires 0 clean-up at the registrar"; }
      ;;
    register-multi)
      QIV_SMOKE_EXTRA="6003:pw6003, 6004:pw6004" phone 6001 -register-multi -once; expect_rc 0 $? "multi"
      has "$LAB_DIR/6001.out" "ALL REGISTERED lines=3"
      QIV_SMOKE_EXTRA="6005" phone 6001 -register-multi -once; expect_rc 2 $? "malformed extra"
      has "$LAB_DIR/6001.err" 'accounts: QIV_SMOKE_EXTRA entry "6005": want user:password'
      ;;
    call-echo)
      QIV_SMOKE_ASSERT_RX=1 phone 6001 -call 6002 -hangup-after 3s; expect_rc 0 $? "call"
      has "$LAB_DIR/6001.out" "200 ANSWERED dialog="
      grep -Eq '^rx-packets=[1-9]' "$LAB_DIR/6001.out" || { cat "$LAB_DIR/6001.out"; fail "no echoed RTP"; }
      ;;
    call-busy)
      phone 6001 -call 6002 -hangup-after 3s; expect_rc 1 $? "busy"
      has "$LAB_DIR/6001.out" "FAILED dialog=.* code=486"
      ;;
    call-peer-bye)
      phone 6001 -call 6002; expect_rc 0 $? "peer hangs up"
      has "$LAB_DIR/6001.out" "PEER HUNG UP dialog="
      ! grep -q "rx-packets=" "$LAB_DIR/6001.out" || fail "rx-packets printed after the peer hung up"
      ;;
    call-cancel)
      # Ctrl+C while it rings: the CANCEL goes, and the program stays until
      # the callee's 487, a second later, is acknowledged (the peer waits
      # for that ACK). Called directly: the peer answers as the callee.
      start_phone 6001 -call sip:6002@127.0.0.1:5092; pid=$PHONE_PID
      for _ in $(seq 100); do grep -q "180 Ringing" "$LAB_DIR/6001.out" 2>/dev/null && break; sleep 0.1; done
      kill -INT "$pid"; wait "$pid"; expect_rc 0 $? "cancelled while ringing"
      has "$LAB_DIR/6001.out" "PEER CANCELED dialog="
      ;;
    call-session-expires)
      QIV_SE_SECONDS=120 phone 6001 -call 6002 -hangup-after 2s; expect_rc 0 $? "session interval 120"
      grep -q "session-expires=\[120" "$LAB_LOG" || { grep session-expires "$LAB_LOG"; fail "INVITE without Session-Expires 120"; }
      ;;
    answer)
      start_phone 6001 -answer; pid=$PHONE_PID
      wait_answering 6001
      sipp 127.0.0.1:5060 -sf "$LAB_SIPP/uac_call.xml" -s 6001 -i 127.0.0.1 -p 5094 -mi 127.0.0.1 -mp 6010 \
        -m 1 -nostdin -timeout 30 -timeout_error >"$LAB_DIR/uac.log" 2>&1
      uac=$?
      kill -TERM "$pid"; wait "$pid"; rc=$?
      [ "$uac" -eq 0 ] || { cat "$LAB_DIR/uac.log"; fail "the SIPp caller failed ($uac)"; }
      expect_rc 0 "$rc" "answer mode"
      has "$LAB_DIR/6001.out" "ANSWERED dialog=.* -- echo media active (caller hears themselves)"
      has "$LAB_DIR/6001.out" "PEER HUNG UP dialog="
      sleep 0.5
      grep "REGISTER sip:127.0.0.1" "$LAB_LOG" | grep "from sip:6001@" | tail -1 |
        grep -Eq 'expires=\[0\]|expires=0' || fail "no Expires 0 clean-up after the interrupt"
      ;;
    two-instances)
      start_phone 6001 -answer; a=$PHONE_PID
      wait_answering 6001
      QIV_SMOKE_ASSERT_RX=1 phone 6002 -call 6001 -hangup-after 3s; b=$?
      sleep 1
      kill -TERM "$a"; wait "$a"; ra=$?
      expect_rc 0 "$b" "caller"
      expect_rc 0 "$ra" "answerer"
      grep -Eq '^rx-packets=[1-9]' "$LAB_DIR/6002.out" || { cat "$LAB_DIR/6002.out"; fail "caller got no echo"; }
      grep -Eq 'media closed dialog=.* rtp_rx=[1-9][0-9]* rtp_tx=[1-9]' "$LAB_DIR/6001.out" ||
        { cat "$LAB_DIR/6001.out"; fail "answerer got no RTP"; }
      ;;
    register-tls)
      REGISTRAR=sip:localhost:5061 phone 6001 -transport tls -ca "$LAB_CA" -register -once; expect_rc 0 $? "tls"
      has "$LAB_DIR/6001.out" "REGISTERED account=alpha-dev-6001"
      ;;
    probe-tls)
      # The password reaches the store through an ordinary run first.
      dir="$LAB_DIR/probe"
      common=(QIV_SMOKE_AOR=sip:6001@localhost QIV_SMOKE_REGISTRAR=sip:localhost:5060 QIV_SMOKE_USER=6001
              QIV_SMOKE_PASS=pw6001 QIV_SMOKE_DATADIR="$dir")
      env "${common[@]}" timeout 30 "$TOVU_PHONE" -probe-tls -ca "$LAB_CA" >"$LAB_DIR/p.out" 2>"$LAB_DIR/p.err"
      expect_rc 0 $? "probe"
      has "$LAB_DIR/p.out" "probing sip:6001@localhost via sip:localhost (tls, ca=\"$LAB_CA\") -- throwaway UA..."
      has "$LAB_DIR/p.out" "PROBE RESULT: 200"
      ;;
    *) fail "unknown case $CASE" ;;
  esac
  echo "ok: $CASE"
}
export -f inside
export CASE="$case_name"

peer=""
case "$case_name" in
  call-echo) peer=uas_echo ;;
  call-busy) peer=uas_busy ;;
  call-peer-bye) peer=uas_bye ;;
  call-session-expires) peer=uas_se120 ;;
  call-cancel) peer=uas_ring ;;
esac
if [ -n "$peer" ]; then
  exec "$lab" --peer "$peer" -- bash -c inside
fi
exec "$lab" -- bash -c inside
