// A driver of uibridge_testhost for Node tests: starts the host, sends page
// calls, asset requests and test controls, and records the wire events and
// window requests it prints.
//
//   const host = await TestHost.start();
//   await host.control('startup');
//   const placed = await host.call('PlaceCall', '', '6002', 'dialer-key');
//   await host.waitEvent('call:created');
//   await host.stop();
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const DEFAULT_TIMEOUT_MS = 15000;

export class TestHost {
  // Resolves once the host printed its ready line. `bin` defaults to
  // $UIBRIDGE_TESTHOST; `args` are passed to the host (--log, --debug, ...).
  static async start({ bin = process.env.UIBRIDGE_TESTHOST, args = [], timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    if (!bin) throw new Error('UIBRIDGE_TESTHOST is not set');
    const host = new TestHost(spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] }));
    host.ready = await host.#waitFor(() => host.readyLine, 'the ready line', timeoutMs);
    return host;
  }

  constructor(child) {
    this.child = child;
    this.events = [];   // {name, payload} in the order printed
    this.window = [];   // window actions in the order printed
    this.log = [];      // both, as "event <name>" and "window <action>"
    this.readyLine = null;
    this.exited = null;
    this.nextId = 1;
    this.pending = new Map();
    this.watchers = new Set();
    createInterface({ input: child.stdout }).on('line', (line) => this.#onLine(line));
    child.on('exit', (code, signal) => {
      this.exited = { code, signal };
      for (const { reject } of this.pending.values()) reject(new Error(`host exited (${code ?? signal})`));
      this.pending.clear();
      this.#wake();
    });
  }

  // A page call; resolves to the result envelope, rejects when the host
  // rejected the call (the page's rpc sees that as "EXCEPTION").
  call(op, ...args) {
    return this.#request({ type: 'call', op, args }).then((m) => {
      if (m.error !== undefined) throw new Error(m.error);
      return m.result;
    });
  }

  // A test control; resolves to its answer, rejects when it failed.
  control(op, params = {}) {
    return this.#request({ ...params, type: 'control', op }).then((m) => {
      if (!m.ok) throw new Error(`control ${op}: ${m.error}`);
      return m;
    });
  }

  // An asset request: {status, contentType, body (Buffer)}.
  asset(path) {
    return this.#request({ type: 'asset', path }).then((m) => ({
      status: m.status,
      contentType: m.contentType,
      body: Buffer.from(m.body, 'base64'),
    }));
  }

  // The payload of the first event named `name` at or after index `from`
  // of this.events that satisfies `pred`.
  waitEvent(name, pred = () => true, { from = 0, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    const find = () => this.events.slice(from).find((e) => e.name === name && pred(e.payload));
    return this.#waitFor(() => {
      const e = find();
      return e ? e.payload ?? {} : undefined;
    }, `event ${name}`, timeoutMs);
  }

  // Ends the host after the calls in flight have been answered.
  async stop() {
    if (this.exited) return this.exited;
    await this.control('quit');
    return this.#waitFor(() => this.exited, 'the host to exit', DEFAULT_TIMEOUT_MS);
  }

  // Stops the host and fails when it ended otherwise than cleanly (a
  // sanitizer's report at exit, a crash).
  async stopCleanly() {
    const end = await this.stop();
    if (end.code !== 0) throw new Error(`the test host ended with ${end.code ?? end.signal}`);
  }

  #request(msg) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.exited) return reject(new Error('host has exited'));
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ ...msg, id }) + '\n');
    });
  }

  #onLine(line) {
    const m = JSON.parse(line);
    switch (m.type) {
      case 'ready':
        this.readyLine = m;
        break;
      case 'event':
        this.events.push({ name: m.name, payload: m.payload });
        this.log.push(`event ${m.name}`);
        break;
      case 'window':
        this.window.push(m.action);
        this.log.push(`window ${m.action}`);
        break;
      default: {
        const p = this.pending.get(m.id);
        if (p) {
          this.pending.delete(m.id);
          p.resolve(m);
        }
      }
    }
    this.#wake();
  }

  #wake() {
    for (const w of [...this.watchers]) w();
  }

  #waitFor(get, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const v = get();
        if (v !== undefined && v !== null) {
          done();
          resolve(v);
        } else if (this.exited && what !== 'the host to exit') {
          done();
          reject(new Error(`host exited while waiting for ${what}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${what}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.watchers.delete(check);
      };
      this.watchers.add(check);
      check();
    });
  }
}
