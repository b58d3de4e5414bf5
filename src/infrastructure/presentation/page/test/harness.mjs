// The page in Debian's Chromium, served from the bridge's test host: every
// file comes from the embedded page table and every call of the page is
// answered by the real bridge, use cases and stores behind the host. One
// browser per test file, a fresh context and host per test.
import { createInterface } from 'node:readline';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test as nodeTest } from 'node:test';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { TestHost } from '../../uibridge/testhost/client.mjs';

export const ORIGIN = 'http://tovu.test';
const WAIT_MS = 15000;

// Debian's headless shell first: the page needs no window, and without the
// full browser's window machinery a test costs about half the CPU. The full
// browser stays a fallback where only it is installed.
const CHROMIUM =
  process.env.CHROMIUM ||
  ['/usr/lib/chromium/chromium-headless-shell', '/usr/bin/chromium-headless-shell', '/usr/bin/chromium'].find((p) => existsSync(p)) ||
  '/usr/bin/chromium';
const SKIP = existsSync(CHROMIUM) ? false : `${CHROMIUM} is missing`;

// A browser test: skipped where Chromium is not installed.
export function test(name, fn) {
  return nodeTest(name, { skip: SKIP }, fn);
}

// The file's browser, or null where Chromium is missing.
export function launch() {
  if (SKIP) return Promise.resolve(null);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // The tests run as root in CI containers, where Chromium's sandbox cannot start.
    // Nothing may reach the network: no updates, sync or first-run calls.
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// Runs fn(t, browser) outside node:test (the benchmarks), with the same
// browser and the same clean-ups at the end that a test gets.
export async function withBrowser(fn) {
  const browser = await launch();
  if (!browser) throw new Error(`${CHROMIUM} is missing`);
  const cleanups = [];
  try {
    return await fn({ after: (f) => cleanups.push(f) }, browser);
  } finally {
    for (const f of cleanups.reverse()) await f();
    await browser.close();
  }
}

// Opens the page. Options:
//   bridge     true: the bound object exists before the page's scripts run;
//              'late': the page boots without it and lib.bridgeArrives() adds it
//   context    options of the browser context (viewport, locale, timezoneId, ...)
//   assets     path -> {status, body} answered instead of the host's file
//   dropEvent  (name, payload) -> true to keep a wire event from the page
//   account    false to start without the default account "Office"
//   beforeGoto async (lib) -> run after the page exists, before it loads
//   hostArgs   arguments of the test host (--release: the updater's service)
export async function openPage(t, browser, opts = {}) {
  const host = await TestHost.start({ args: opts.hostArgs || [] });
  t.after(() => host.stopCleanly());
  const context = await browser.newContext({ viewport: { width: 420, height: 760 }, locale: 'pt-BR', ...opts.context });
  t.after(() => context.close());

  const shim = (await host.asset('/uibridge-shim.js')).body.toString('utf8');
  await context.route(ORIGIN + '/**', async (route) => {
    const path = new URL(route.request().url()).pathname;
    const own = opts.assets && opts.assets[path];
    if (own) return route.fulfill({ status: own.status ?? 200, contentType: 'application/json', body: own.body ?? '' });
    const a = await host.asset(path);
    return route.fulfill({ status: a.status, contentType: a.contentType, body: a.body });
  });
  // Answers go as JSON text, as the window hands them over: an object would
  // be copied into the page field by field.
  await context.exposeFunction('__uibridgeCall', async (op, argsJson) => JSON.stringify(await host.call(op, ...JSON.parse(argsJson))));
  if (opts.bridge !== 'late') await context.addInitScript({ content: shim });

  const page = await context.newPage();
  const errors = [];
  const warnings = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
    if (m.type() === 'warning') warnings.push(m.text());
  });

  // Wire events reach the page in the order the host printed them.
  const forwarded = [];
  createInterface({ input: host.child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.type !== 'event') return;
    if (opts.dropEvent && opts.dropEvent(m.name, m.payload)) return;
    forwarded.push(m.name);
    page
      .evaluate(([n, p]) => window.uibridge && window.uibridge.__emit(n, p), [m.name, m.payload ?? {}])
      .catch(() => {});
  });

  const lib = {
    host,
    context,
    page,
    errors,
    warnings,
    forwarded,
    accountId: null,
    // Resolves when fn (evaluated in the page) answers a truthy value.
    until: (fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 50 }),
    eval: (fn, arg) => page.evaluate(fn, arg),
    // The number of snapshots the page has applied.
    snapshots: () => page.evaluate(() => snapshotApplied),
    // Waits until the page applied a snapshot pulled after this moment.
    async nextSnapshot() {
      const pulled = await page.evaluate(() => snapshotPulls);
      await lib.until((n) => snapshotApplied > n, pulled);
    },
    async bridgeArrives() {
      await page.evaluate(shim);
    },
    noErrors(assert) {
      assert.deepEqual(errors, [], 'no script error, CSP violation or failed load');
    },
  };

  if (opts.account !== false) {
    const { accountId } = await host.control('addAccount', {
      label: 'Office', user: '6001', server: 'pbx.test', password: 'pw6001', default: true,
    });
    lib.accountId = accountId;
  }
  if (opts.beforeGoto) await opts.beforeGoto(lib);
  await page.goto(ORIGIN + '/');
  if (opts.bridge === 'late') await lib.until(() => typeof routedView !== 'undefined' && routedView !== null);
  else await lib.until(() => typeof snapshotApplied !== 'undefined' && snapshotApplied > 0);
  await host.control('startup');
  return lib;
}

// Where screenshots go (made when absent).
export function shotsDir() {
  const dir = process.env.PAGE_SHOTS || join(process.cwd(), 'page-shots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Waits until every animation that ends has ended (a slide-in, a fade).
export function settled(lib) {
  return lib.eval(() => Promise.all(document.getAnimations().filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished)));
}

// axe-core's violations of every impact on the page as it stands:
// [{id, impact, nodes}]. `rules` limits the run to those rules.
export async function axeViolations(lib, rules) {
  // Evaluated scripts are outside the page's CSP, as a browser extension's are.
  if (!(await lib.eval(() => typeof window.axe !== 'undefined'))) await lib.eval(AXE);
  // Colours are judged as they settle, not halfway through a slide-in.
  await settled(lib);
  return lib.eval(
    (rules) =>
      axe.run(document, { resultTypes: ['violations'], ...(rules ? { runOnly: { type: 'rule', values: rules } } : {}) }).then((r) =>
        r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) })),
      ),
    rules || null,
  );
}

// The same, one line each.
export async function axeFaults(lib) {
  return (await axeViolations(lib)).map((v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')}`);
}
