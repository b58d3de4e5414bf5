#!/usr/bin/env python3
"""The desktop program on a virtual screen, driven as a person would.

Run by `scripts/demo desktop` beside the lab registrar: starts the window
as user 6002 with the program's test control on fd 3, waits until the page
shows the account registered, takes a picture of the home screen, places a
call from the page to 6001 (a console instance that answers), takes a
picture of the call screen, hangs up and quits from the program's own Quit.
"""
import json
import os
import socket
import subprocess
import sys
import time

phone, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
ours, theirs = socket.socketpair()
env = dict(os.environ, TOVU_TEST_CONTROL_FD="3", QIV_SMOKE_LABEL="Lab 6002",
           QIV_SMOKE_AOR="sip:6002@127.0.0.1", QIV_SMOKE_REGISTRAR="sip:127.0.0.1:5060",
           QIV_SMOKE_USER="6002", QIV_SMOKE_PASS="pw6002")
log = open(os.path.join(out, "program.log"), "w")
proc = subprocess.Popen([phone], env=env, pass_fds=[3, theirs.fileno()], stdout=log, stderr=log,
                        preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
theirs.close()
reader = ours.makefile("r")
next_id = 0


def wait_for(match, limit):
    ours.settimeout(limit)
    try:
        for line in reader:
            msg = json.loads(line)
            if match(msg):
                return msg
    except (socket.timeout, TimeoutError):
        pass
    return None


def request(cmd, limit=20):
    global next_id
    next_id += 1
    cmd["id"] = next_id
    ours.sendall((json.dumps(cmd) + "\n").encode())
    return wait_for(lambda m: m.get("id") == next_id, limit)


def event(name, pred=lambda p: True):
    return lambda m: m.get("type") == "event" and m.get("name") == name and pred(m.get("payload") or {})


def step(text):
    print(f"desktop | {text}", flush=True)


try:
    if not wait_for(lambda m: m.get("type") == "started", 90):
        sys.exit("desktop: the window did not start")
    step("window open, page running")
    if not wait_for(event("account:registrationChanged", lambda p: p.get("registered")), 30):
        sys.exit("desktop: the account did not register")
    step("6002 registered")
    time.sleep(3)  # let the page draw the registered state before the picture
    shot = request({"cmd": "screenshot", "path": os.path.join(out, "home.png")})
    step(f"home screen -> {out}/home.png" if shot and shot.get("ok") else f"home screen not taken: {shot}")
    placed = request({"cmd": "op", "op": "PlaceCall", "args": '["", "6001", "dialer-button"]'})
    reply = (placed or {}).get("reply") or {}
    if not reply.get("ok"):
        sys.exit(f"desktop: the call was not placed: {reply}")
    call_id = reply["data"]["callId"]
    step(f"calling 6001 from the page (call {call_id})")
    if wait_for(event("call:answered"), 20):
        step("6001 answered")
    time.sleep(2)  # a moment of the call on screen
    shot = request({"cmd": "screenshot", "path": os.path.join(out, "call.png")})
    step(f"call screen -> {out}/call.png" if shot and shot.get("ok") else f"call screen not taken: {shot}")
    request({"cmd": "op", "op": "HangupCall", "args": json.dumps([call_id])})
    if wait_for(event("call:ended"), 20):
        step("call ended from the page")
    request({"cmd": "quit"})
    step(f"closed with exit code {proc.wait(timeout=30)}")
finally:
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=15)
