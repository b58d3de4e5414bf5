#!/usr/bin/env python3
"""The desktop program on a virtual screen, driven as a person would.

Run by `scripts/demo desktop` beside the lab registrar: starts the window
as user 6002 with the program's test control on fd 3, waits until the page
shows the account registered, takes a picture of the home screen, places a
call from the page to 6001 (a console instance that answers), takes a
picture of the call screen, hangs up and quits from the program's own Quit.
"""
import collections
import json
import os
import select
import socket
import subprocess
import sys
import time

phone, out = sys.argv[1], sys.argv[2]
# How long the demo stays on each screen before its picture, in seconds.
linger = float(os.environ.get("DEMO_LINGER", "3"))
os.makedirs(out, exist_ok=True)
ours, theirs = socket.socketpair()
env = dict(os.environ, TOVU_TEST_CONTROL_FD="3", QIV_SMOKE_LABEL="Lab 6002",
           QIV_SMOKE_AOR="sip:6002@127.0.0.1", QIV_SMOKE_REGISTRAR="sip:127.0.0.1:5060",
           QIV_SMOKE_USER="6002", QIV_SMOKE_PASS="pw6002")
log = open(os.path.join(out, "program.log"), "w")
proc = subprocess.Popen([phone], env=env, pass_fds=[3, theirs.fileno()], stdout=log, stderr=log,
                        preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
theirs.close()
next_id = 0


class Control:
    """The program's test control: one JSON message a line, both ways.

    A message that arrives while another is awaited (an event before the
    reply of the operation that caused it) is kept for a later wait.
    """

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.kept = collections.deque(maxlen=10000)

    def _next(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def wait_for(self, match, limit):
        for msg in list(self.kept):
            if match(msg):
                self.kept.remove(msg)
                return msg
        deadline = time.monotonic() + limit
        while (msg := self._next(deadline)) is not None:
            if match(msg):
                return msg
            self.kept.append(msg)
        return None


control = Control(ours)


def wait_for(match, limit):
    return control.wait_for(match, limit)


def request(cmd, limit=20):
    global next_id
    next_id += 1
    cmd["id"] = my_id = next_id
    ours.sendall((json.dumps(cmd) + "\n").encode())
    return wait_for(lambda m: m.get("id") == my_id, limit)


def event(name, pred=lambda p: True):
    return lambda m: m.get("type") == "event" and m.get("name") == name and pred(m.get("payload") or {})


def step(text):
    print(f"desktop | {text}", flush=True)


def picture(what, name):
    path = os.path.join(out, name)
    shot = request({"cmd": "screenshot", "path": path})
    if not (shot or {}).get("ok"):
        sys.exit(f"desktop: {what} not taken: {shot}")
    step(f"{what} -> {path}")


try:
    if not wait_for(lambda m: m.get("type") == "started", 90):
        sys.exit("desktop: the window did not start")
    step("window open, page running")
    if not wait_for(event("account:registrationChanged", lambda p: p.get("registered")), 30):
        sys.exit("desktop: the account did not register")
    step("6002 registered")
    time.sleep(linger)  # let the page draw the registered state before the picture
    picture("home screen", "home.png")
    placed = request({"cmd": "op", "op": "PlaceCall", "args": '["", "6001", "dialer-button"]'})
    reply = (placed or {}).get("reply") or {}
    if not reply.get("ok"):
        sys.exit(f"desktop: the call was not placed: {reply}")
    call_id = reply["data"]["callId"]
    step(f"calling 6001 from the page (call {call_id})")
    if not wait_for(event("call:answered"), 20):
        sys.exit("desktop: 6001 did not answer")
    step("6001 answered")
    time.sleep(linger)  # a moment of the call on screen
    picture("call screen", "call.png")
    hangup = request({"cmd": "op", "op": "HangupCall", "args": json.dumps([call_id])})
    if not ((hangup or {}).get("reply") or {}).get("ok"):
        sys.exit(f"desktop: the call was not hung up: {hangup}")
    if not wait_for(event("call:ended"), 20):
        sys.exit("desktop: the call did not end")
    step("call ended from the page")
    request({"cmd": "quit"})
    code = proc.wait(timeout=30)
    step(f"closed with exit code {code}")
    if code != 0:
        sys.exit(f"desktop: the program ended with {code}")
finally:
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=15)
