// The address book's search with 10,000 contacts in the store, in Debian's
// Chromium against the bridge's test host (real contact service and SQLite
// database): 100 searches, each typed into the search field and sent with
// Enter, timed in the page from the Enter key to the first frame after the
// list was redrawn. Prints p50 and p99 in milliseconds (goal: p99 at most
// 50 ms). Typing without Enter adds the 150 ms pause on top.
//
//   UIBRIDGE_TESTHOST=<build>/src/infrastructure/presentation/uibridge/testhost/uibridge_testhost \
//     node bench/page_contacts/search_bench.mjs [contacts] [searches]
//
// or `cmake --build --preset release --target bench_page_contacts`.
import { openPage, withBrowser } from '../../src/infrastructure/presentation/page/test/harness.mjs';

const CONTACTS = Number(process.argv[2]) || 10000;
const SEARCHES = Number(process.argv[3]) || 100;
const PARALLEL = 8;

const FIRST = ['Ana', 'Bruno', 'Carla', 'Débora', 'Édson', 'Fábio', 'Gisele', 'Hélio', 'Iara', 'João', 'Júlia', 'Lúcia', 'Márcio', 'Nádia', 'Otávio', 'Paula', 'Rúben', 'Sônia', 'Tânia', 'Vítor'];
const LAST = ['Álvares', 'Barbosa', 'Cardoso', 'Dias', 'Estêvão', 'Fonseca', 'Gonçalves', 'Honório', 'Inácio', 'Jordão', 'Lima', 'Magalhães', 'Nóbrega', 'Oliveira', 'Peçanha', 'Quintão', 'Ribeiro', 'Simões', 'Teixeira', 'Valença'];
const ORGS = ['', 'Padaria', 'Clínica São Lucas', 'Oficina', 'Escritório Central'];

function contact(i) {
  const name = `${FIRST[i % 20]} ${LAST[Math.floor(i / 20) % 20]} ${i}`;
  const phone = '+55119' + String(10000000 + i * 7919 % 90000000).padStart(8, '0');
  const methods = [{ kind: 'tel', value: phone }];
  if (i % 3 === 0) methods.push({ kind: 'sip', value: String(1000 + (i % 9000)) });
  return { name, org: ORGS[i % ORGS.length], favorite: i % 50 === 0, methods };
}

// Name fragments without accents, surnames, number fragments and misses.
function query(i) {
  const pick = [
    () => FIRST[i % 20].normalize('NFD').replace(/\p{M}/gu, '').slice(0, 3).toLowerCase(),
    () => LAST[(i * 7) % 20].normalize('NFD').replace(/\p{M}/gu, '').toLowerCase(),
    () => String(10000000 + ((i * 131) % 10000) * 7919 % 90000000).padStart(8, '0').slice(2, 7),
    () => `${FIRST[i % 20]} ${LAST[(i * 3) % 20]}`,
    () => 'zzq' + i,
  ];
  return pick[i % pick.length]();
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];

async function main() {
  await withBrowser(async (t, browser) => {
    const lib = await openPage(t, browser, {
      beforeGoto: async (lib) => {
        const started = Date.now();
        for (let i = 0; i < CONTACTS; i += PARALLEL) {
          const batch = [];
          for (let j = i; j < Math.min(CONTACTS, i + PARALLEL); j++) batch.push(lib.host.call('ContactSave', '', contact(j)));
          for (const res of await Promise.all(batch)) if (!res.ok) throw new Error(JSON.stringify(res.error));
        }
        console.log(`filled ${CONTACTS} contacts in ${((Date.now() - started) / 1000).toFixed(1)} s`);
      },
    });
    const { page } = lib;
    await page.click('.sp-tabbar .tab[data-route="#/contacts"]');
    await lib.until(() => book.loaded && book.list.length > 0);

    // Instrumentation: the Enter key's time, and the first frame after the
    // list answered for that search was drawn.
    await lib.eval(() => {
      window.__bench = { start: 0, took: null };
      $('contactSearch').addEventListener('keydown', (e) => {
        if (e.key === 'Enter') window.__bench = { start: e.timeStamp, took: null };
      }, true);
      window.__rpcMs = [];
      const call = rpc;
      rpc = async (name, ...args) => {
        const t0 = performance.now();
        const res = await call(name, ...args);
        if (name === 'ContactsList') window.__rpcMs.push(performance.now() - t0);
        if (name === 'PresenceStates') (window.__presMs = window.__presMs || []).push(performance.now() - t0);
        return res;
      };
      const draw = renderContacts;
      renderContacts = () => {
        const d0 = performance.now();
        draw();
        (window.__drawMs = window.__drawMs || []).push(performance.now() - d0);
        const run = window.__bench;
        requestAnimationFrame(() => setTimeout(() => {
          if (run.took === null) run.took = performance.now() - run.start;
        }, 0));
      };
    });

    const took = [];
    const rows = [];
    const slow = [];
    for (let i = 0; i < SEARCHES; i++) {
      await page.fill('#contactSearch', query(i));
      await page.press('#contactSearch', 'Enter');
      await lib.until(() => window.__bench.took !== null);
      took.push(await lib.eval(() => window.__bench.took));
      rows.push(await lib.eval(() => book.list.length));
      if (process.env.BENCH_VERBOSE) slow.push([took.at(-1).toFixed(0), query(i), rows.at(-1), await lib.eval(() => book.total)]);
    }
    const listMs = (await lib.eval(() => window.__rpcMs)).sort((a, b) => a - b);
    console.log(`ContactsList round trip: p50 ${quantile(listMs, 0.5).toFixed(1)} ms, p99 ${quantile(listMs, 0.99).toFixed(1)} ms`);
    for (const k of ['__presMs', '__drawMs']) {
      const v = (await lib.eval((k) => window[k] || [0], k)).sort((a, b) => a - b);
      console.log(`${k}: p50 ${quantile(v, 0.5).toFixed(1)} ms, p99 ${quantile(v, 0.99).toFixed(1)} ms`);
    }
    const sorted = [...took].sort((a, b) => a - b);
    if (slow.length) console.log(slow.map((r) => r.join(' ')).join('\n'));
    console.log(`searches: ${SEARCHES}; rows drawn: min ${Math.min(...rows)}, max ${Math.max(...rows)}`);
    console.log(`last key to drawn list: p50 ${quantile(sorted, 0.5).toFixed(1)} ms, p99 ${quantile(sorted, 0.99).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`);
  });
}

await main();
