// Opening the call history with 512 entries in the log (120 rows drawn), in
// Debian's Chromium against the bridge's test host: 100 times the key-pad
// tab and then the history tab are clicked, each timed in the page from the
// click to the first frame after the view was shown. Prints p50 and p99 of
// both in milliseconds (goal for the history: p99 at most 50 ms).
//
//   UIBRIDGE_TESTHOST=<build>/src/infrastructure/presentation/uibridge/testhost/uibridge_testhost \
//     node bench/page_history/history_bench.mjs [entries] [openings]
//
// or `cmake --build --preset release --target bench_page_history`.
import { openPage, withBrowser } from '../../src/infrastructure/presentation/page/test/harness.mjs';

const ENTRIES = Number(process.argv[2]) || 512;
const OPENINGS = Number(process.argv[3]) || 100;
const RESULTS = ['answered', 'missed', 'busy', 'declined', 'answered', 'forwarded'];

// A mix of the rows a busy line has: both directions, every result, named
// and unnamed peers, with and without a duration.
function entry(i, accountId) {
  const inbound = i % 3 !== 0;
  const result = inbound ? RESULTS[i % RESULTS.length] : i % 5 === 0 ? 'busy' : 'answered';
  return {
    id: `bench-${i}`,
    accountId,
    startedAt: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString(),
    direction: inbound ? 'inbound' : 'outbound',
    peer: `sip:${6000 + (i % 400)}@pbx.test`,
    peerDisplay: i % 2 ? `Ramal ${i % 400}` : '',
    result,
    durationMs: result === 'answered' ? (i % 600) * 1000 : 0,
  };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];

async function main() {
  await withBrowser(async (t, browser) => {
    const lib = await openPage(t, browser, {
      beforeGoto: async (lib) => {
        for (let i = 0; i < ENTRIES; i++) await lib.host.control('callLog', { entry: entry(i, lib.accountId) });
      },
    });
    const { page } = lib;
    await lib.until((n) => state.history.length === Math.min(n, 512) && $('histList').children.length > 0, ENTRIES);

    // The click's time, and the first frame after the view it opens was
    // shown (the router runs on the hash change that follows the click).
    await lib.eval(() => {
      window.__bench = { start: 0, took: null };
      for (const tab of document.querySelectorAll('.sp-tabbar .tab')) {
        tab.addEventListener('click', (e) => {
          window.__bench = { start: e.timeStamp, took: null };
        }, true);
      }
      hook('route', () => {
        const run = window.__bench;
        requestAnimationFrame(() => setTimeout(() => {
          if (run.took === null) run.took = performance.now() - run.start;
        }, 0));
      });
    });

    const timed = async (route) => {
      await page.click(`.sp-tabbar .tab[data-route="${route}"]`);
      await lib.until(() => window.__bench.took !== null);
      return lib.eval(() => window.__bench.took);
    };
    const history = [];
    const keypad = [];
    for (let i = 0; i < OPENINGS; i++) {
      keypad.push(await timed('#/dialpad'));
      history.push(await timed('#/history'));
    }
    const rows = await lib.eval(() => $('histList').children.length);
    console.log(`entries: ${ENTRIES}; rows drawn: ${rows}; openings: ${OPENINGS}`);
    for (const [name, v] of [['key-pad tab', keypad], ['history tab', history]]) {
      const sorted = [...v].sort((a, b) => a - b);
      console.log(`${name}: click to drawn p50 ${quantile(sorted, 0.5).toFixed(1)} ms, p99 ${quantile(sorted, 0.99).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`);
    }
  });
}

await main();
