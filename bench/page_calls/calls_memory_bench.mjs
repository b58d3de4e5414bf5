// What the page keeps per call, in Debian's Chromium against the bridge's
// test host: N calls, then N more, each either placed from the page (the far
// end rings and answers, the page hangs up) or incoming (the page answers,
// the far end hangs up), every other one of each. After each round the
// garbage is collected and the JS heap, the DOM counters (documents, nodes,
// JS event listeners) and the page's own per-call tables are printed; the
// difference between the rounds divided by N is what each call leaves.
//
//   UIBRIDGE_TESTHOST=<build>/src/infrastructure/presentation/uibridge/testhost/uibridge_testhost \
//     node bench/page_calls/calls_memory_bench.mjs [calls per round]
//
// or `cmake --build --preset release --target bench_page_calls`.
import { openPage, withBrowser } from '../../src/infrastructure/presentation/page/test/harness.mjs';

const N = Number(process.argv[2]) || 100;

async function outgoing(lib, i) {
  await lib.eval((n) => placeCall('dialer-button', n), String(7000 + i));
  const id = await (await lib.until(() => state.activeCallId)).jsonValue();
  await lib.host.control('ringing', { callId: id });
  await lib.host.control('answer', { callId: id });
  await lib.until((id) => state.calls[id] && state.calls[id].state === 'established', id);
  await lib.host.control('publish', { event: 'call:qualityStats', payload: { callId: id, mos: 4.2, secure: false } });
  await lib.eval(() => hangupActive());
  return id;
}

async function incoming(lib, i) {
  const { callId: id } = await lib.host.control('ring', { from: `sip:${8000 + i}@pbx.test`, fromDisplay: `Caller ${i}` });
  await lib.until((id) => state.incoming && state.incoming.callId === id, id);
  await lib.eval(() => answerIncoming());
  await lib.until((id) => state.calls[id] && state.calls[id].state === 'established', id);
  await lib.host.control('hangup', { callId: id });
  return id;
}

// One call from start to the page having taken in its end: no call left and
// the snapshot pulled after the end applied.
async function oneCall(lib, i) {
  const id = await (i % 2 ? incoming : outgoing)(lib, i);
  await lib.until((id) => !state.calls[id] && Object.keys(state.calls).length === 0 && snapshotApplied === snapshotPulls, id);
}

async function measure(lib, cdp, label) {
  // Toasts and the history draw settle first: what is pending is no leak.
  await lib.until(() => document.querySelectorAll('#toasts .toast').length === 0);
  for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const dom = await cdp.send('Memory.getDOMCounters');
  const own = await lib.eval(() => ({
    calls: Object.keys(state.calls).length,
    peers: Object.keys(state.peers).length,
    quality: Object.keys(state.quality).length,
    history: state.history.length,
    histRows: document.querySelectorAll('#histList .hist-item').length,
    toasts: document.querySelectorAll('#toasts .toast').length,
    elements: document.getElementsByTagName('*').length,
    made: window.elementsMade,
  }));
  const row = { label, heapKB: Math.round(heap.usedSize / 1024), ...dom, ...own };
  console.log(JSON.stringify(row));
  return row;
}

async function main() {
  await withBrowser(async (t, browser) => {
    const lib = await openPage(t, browser);
    const cdp = await lib.context.newCDPSession(lib.page);
    await cdp.send('HeapProfiler.enable');
    await lib.eval(() => go('#/history'));
    await lib.eval(() => {
      window.elementsMade = 0;
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) if (n.nodeType === 1) elementsMade += 1 + n.getElementsByTagName('*').length;
        }
      }).observe(document.documentElement, { childList: true, subtree: true });
    });
    let done = 0;
    const round = async (n) => {
      const started = Date.now();
      for (let i = 0; i < n; i++) await oneCall(lib, done++);
      console.log(`${n} calls in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    };
    // A few calls first, so that lazily built parts of the page exist.
    await round(4);
    const a = await measure(lib, cdp, `after ${done} calls`);
    await round(N);
    const b = await measure(lib, cdp, `after ${done} calls`);
    await round(N);
    const c = await measure(lib, cdp, `after ${done} calls`);
    for (const [from, to] of [[a, b], [b, c]]) {
      const per = (k) => ((to[k] - from[k]) / N).toFixed(2);
      console.log(
        `per call (${from.label} -> ${to.label}): heap ${per('heapKB')} KB, nodes ${per('nodes')}, listeners ${per('jsEventListeners')}, ` +
          `documents ${per('documents')}; elements made ${per('made')}`,
      );
    }
    if (process.env.HEAP_SNAPSHOT) {
      const chunks = [];
      cdp.on('HeapProfiler.addHeapSnapshotChunk', (m) => chunks.push(m.chunk));
      await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
      (await import('node:fs')).writeFileSync(process.env.HEAP_SNAPSHOT, chunks.join(''));
    }
    if (lib.errors.length) console.log('page errors:', lib.errors);
  });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
