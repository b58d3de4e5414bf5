#!/usr/bin/env python3
"""The desktop demo's driver (demo-desktop.py) against a stand-in for the
program that speaks the program's test control on fd 3.

The program may send the events an operation causes before that operation's
reply ("call:answered" before PlaceCall's, "call:ended" before
HangupCall's); the driver keeps them for the wait that follows.

    demo-desktop_test.py [-v]           runs the cases
    demo-desktop_test.py --fake ORDER   is the stand-in (run by the driver)
"""
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def fake_program(order):
    """Answers the driver as the program does; with ORDER "events-first"
    each operation's events go before its reply, else after it."""
    sock = socket.socket(fileno=3)

    def send(msg):
        sock.sendall((json.dumps(msg) + "\n").encode())

    def event(name):
        return {"type": "event", "name": name, "payload": {}}

    send({"type": "started"})
    send({"type": "event", "name": "account:registrationChanged", "payload": {"registered": True}})
    buf = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return 1
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            req = json.loads(line)
            events, reply = [], {"id": req["id"], "ok": True}
            if req["cmd"] == "screenshot":
                with open(req["path"], "wb") as f:
                    f.write(b"\x89PNG")
            elif req["cmd"] == "op" and req["op"] == "PlaceCall":
                reply["reply"] = {"ok": True, "data": {"callId": "c-1"}}
                events = [event("call:ringing"), event("call:answered")]
            elif req["cmd"] == "op" and req["op"] == "HangupCall":
                reply["reply"] = {"ok": True, "data": None}
                events = [event("call:ended"), event("history:appended")]
            for msg in events + [reply] if order == "events-first" else [reply] + events:
                send(msg)
            if req["cmd"] == "quit":
                return 0


class DemoDriver(unittest.TestCase):
    def run_demo(self, order):
        with tempfile.TemporaryDirectory() as tmp:
            program = os.path.join(tmp, "program")
            with open(program, "w") as f:
                f.write(f"#!/bin/sh\nexec {sys.executable} {os.path.abspath(__file__)} --fake {order}\n")
            os.chmod(program, stat.S_IRWXU)
            env = dict(os.environ, DEMO_LINGER="0")
            return subprocess.run([sys.executable, os.path.join(HERE, "demo-desktop.py"), program, tmp],
                                  env=env, capture_output=True, text=True, timeout=60)

    def test_events_before_their_replies_are_kept(self):
        for order in ("events-first", "replies-first"):
            with self.subTest(order=order):
                run = self.run_demo(order)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("desktop | 6001 answered\n", run.stdout)
                self.assertIn("desktop | call ended from the page\n", run.stdout)
                self.assertIn("desktop | closed with exit code 0\n", run.stdout)
                self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--fake":
        sys.exit(fake_program(sys.argv[2]))
    unittest.main()
