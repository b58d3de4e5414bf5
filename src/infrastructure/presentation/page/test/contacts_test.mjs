// The address book, the contact editor and the picture crop in Chromium
// against the bridge's test host: the real contact service on the host's
// own SQLite database, its file dialogs answered by the "dialog" control.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { axeFaults, launch, openPage, test } from './harness.mjs';

let browser;
let files;
before(async () => {
  browser = await launch();
  files = mkdtempSync(join(tmpdir(), 'contacts-test-'));
});
after(() => {
  rmSync(files, { recursive: true, force: true });
  return browser?.close();
});

// The page on "#/contacts" with its list drawn, every toast and every
// bridge call it makes recorded in window.__toasts and window.__calls.
async function openBook(t, opts) {
  const lib = await openPage(t, browser, opts);
  await lib.eval(() => {
    window.__toasts = [];
    window.__calls = [];
    const shown = toast;
    toast = (msg, kind) => {
      window.__toasts.push([msg, kind || '']);
      shown(msg, kind);
    };
    const call = rpc;
    rpc = (name, ...args) => {
      window.__calls.push([name, ...args]);
      return call(name, ...args);
    };
  });
  await lib.page.click('.sp-tabbar .tab[data-route="#/contacts"]');
  await lib.until(() => book.loaded && $('contactList').children.length > 0);
  return lib;
}

async function save(lib, form) {
  const res = await lib.host.call('ContactSave', '', form);
  assert.equal(res.ok, true, JSON.stringify(res));
  return res.data.id;
}

const rowNames = (lib) =>
  lib.eval(() => [...document.querySelectorAll('#contactList .contact-row .row-title')].map((e) => e.textContent));
const headings = (lib) => lib.eval(() => [...document.querySelectorAll('#contactList .list-section')].map((e) => e.textContent));
const tr = (lib, key, params) => lib.eval(([k, p]) => t(k, p), [key, params]);
const untilToast = (lib, text) => lib.until((text) => window.__toasts.some(([m]) => m === text), text);
const countCalls = (lib, name) => lib.eval((name) => window.__calls.filter(([n]) => n === name).length, name);

// Waits until the answered list holds exactly these names, in order.
const listed = (lib, names) =>
  lib.until((names) => JSON.stringify(book.list.map((c) => c.name)) === JSON.stringify(names), names);

test('create, edit and delete a contact; search folds accents and finds number fragments', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  assert.equal(await page.textContent('#contactList .empty-note'), await tr(lib, 'contacts.empty'));

  // A new contact starts with one empty phone row.
  await page.click('#contactAdd');
  await lib.until(() => !$('contactModal').hidden && document.activeElement === $('cfName'));
  assert.equal(await page.textContent('#cfTitle'), await tr(lib, 'contacts.newTitle'));
  assert.deepEqual(await lib.eval(() => book.methods), [{ kind: 'tel', value: '', primary: false }]);
  await page.fill('#cfName', 'José Álvares');
  await page.fill('#cfOrg', 'Padaria');
  await page.fill('#cfMethods li:nth-child(1) input', '+5511912345678');
  await page.click('#cfSave');
  await untilToast(lib, await tr(lib, 'contacts.saved'));
  // Saving opens the saved contact.
  await lib.until(() => !$('contactDetail').hidden && $('cdName').textContent === 'José Álvares');
  assert.equal(await lib.eval(() => $('contactModal').hidden), true);
  assert.equal(await page.textContent('#cdOrg'), 'Padaria');
  assert.equal(
    await page.textContent('#cdMethods .cd-kind'),
    await tr(lib, 'contacts.kindPrimary', { kind: await tr(lib, 'contacts.kind.tel') }),
    'the only phone is the primary one',
  );
  assert.equal(await lib.eval(() => document.activeElement === $('cdBack')), true);

  await save(lib, { name: 'Ana Souza', favorite: true, methods: [{ kind: 'sip', value: '1001' }] });
  await save(lib, { name: 'Bruno Lima', methods: [{ kind: 'email', value: 'bruno@example.com' }] });
  await page.click('#cdBack');
  await lib.until(() => book.list.length === 3 && document.activeElement === $('contactSearch'));
  // Without a filter the favourites come first, then everyone.
  assert.deepEqual(await headings(lib), [await tr(lib, 'contacts.sectionFav'), await tr(lib, 'contacts.sectionAll')]);
  assert.deepEqual(await rowNames(lib), ['Ana Souza', 'Ana Souza', 'Bruno Lima', 'José Álvares']);
  assert.equal(await page.textContent('#contactNote'), await tr(lib, 'contacts.count', { n: 3 }));
  // An e-mail lead has no call button; the others do.
  assert.deepEqual(
    await lib.eval(() => book.list.map((c) => !!document.querySelector(`#contactList [data-id="${c.id}"] .row-call`))),
    [true, false, true],
  );

  for (const [text, names] of [
    ['jose', ['José Álvares']],
    ['ALVARES', ['José Álvares']],
    ['91234', ['José Álvares']],
    ['souz', ['Ana Souza']],
    ['nobody', []],
  ]) {
    await page.fill('#contactSearch', text);
    await page.press('#contactSearch', 'Enter');
    await listed(lib, names);
    assert.equal(await lib.eval(() => book.text), text);
    assert.deepEqual(await rowNames(lib), names, `search ${text}`);
    assert.deepEqual(await headings(lib), [], 'no headings under a filter');
  }
  assert.equal(await page.textContent('#contactList .empty-note'), await tr(lib, 'contacts.emptySearch'));

  // Edit: the form starts from the detail; the detail follows the change.
  await page.fill('#contactSearch', 'jose');
  await page.press('#contactSearch', 'Enter');
  await listed(lib, ['José Álvares']);
  await page.click('#contactList .row-open');
  await lib.until(() => !$('contactDetail').hidden);
  await page.click('#cdEdit');
  await lib.until(() => !$('contactModal').hidden);
  assert.equal(await page.textContent('#cfTitle'), await tr(lib, 'contacts.editTitle'));
  assert.equal(await page.inputValue('#cfName'), 'José Álvares');
  await page.fill('#cfOrg', 'Padaria Central');
  await page.click('#cfSave');
  await lib.until(() => $('contactModal').hidden && $('cdOrg').textContent === 'Padaria Central');

  // Delete asks first; Esc keeps the contact, Yes deletes it.
  await page.click('#cdDelete');
  await lib.until(() => !$('contactDelVeil').hidden && document.activeElement === $('contactDelNo'));
  assert.equal(await page.textContent('#contactDelTitle'), await tr(lib, 'contacts.delTitle', { name: '\u2068José Álvares\u2069' }));
  await page.keyboard.press('Escape');
  await lib.until(() => $('contactDelVeil').hidden);
  assert.equal(await lib.eval(() => $('contactDetail').hidden), false);
  await page.click('#cdDelete');
  await page.click('#contactDelYes');
  await untilToast(lib, await tr(lib, 'contacts.deleted'));
  await lib.until(() => $('contactDetail').hidden && document.activeElement === $('contactSearch'));
  assert.deepEqual((await lib.host.call('ContactsList', '', '', false)).data.contacts.map((c) => c.name), ['Ana Souza', 'Bruno Lima']);
  lib.noErrors(assert);
});

test('the search waits for a pause in typing; Enter searches at once', async (t) => {
  const lib = await openBook(t, {
    beforeGoto: async (lib) => {
      await lib.page.clock.install();
      await lib.page.clock.pauseAt(Date.now() + 1000);
    },
  });
  const { page } = lib;
  await page.clock.runFor(10);
  const before = await countCalls(lib, 'ContactsList');
  await page.focus('#contactSearch');
  await page.keyboard.type('ana');
  await page.clock.runFor(149);
  assert.equal(await countCalls(lib, 'ContactsList'), before, 'nothing within the pause');
  await page.clock.runFor(1);
  await lib.until((n) => window.__calls.filter(([c]) => c === 'ContactsList').length === n + 1, before);
  assert.deepEqual(await lib.eval(() => window.__calls.filter(([c]) => c === 'ContactsList').at(-1)), ['ContactsList', 'ana', '', false]);

  await page.keyboard.type(' b');
  await page.keyboard.press('Enter');
  await lib.until((n) => window.__calls.filter(([c]) => c === 'ContactsList').length === n + 2, before);
  await page.clock.runFor(500);
  assert.equal(await countCalls(lib, 'ContactsList'), before + 2, 'Enter dropped the pending pause');
  assert.equal(await lib.eval(() => book.text), 'ana b');
});

test('groups and favourites filter the list; the groups editor renames and deletes', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  await page.click('#contactGroupsOpen');
  await lib.until(() => !$('contactGroupsModal').hidden && document.activeElement === $('cgNewName'));
  assert.equal(await page.textContent('#cgList .empty-note'), await tr(lib, 'contacts.noGroups'));
  for (const name of ['Família', 'Trabalho']) {
    await page.fill('#cgNewName', name);
    await page.press('#cgNewName', 'Enter');
    await lib.until((name) => [...document.querySelectorAll('#cgList .cg-row input')].some((i) => i.value === name), name);
  }
  // A taken name is refused in the status line, the field keeps the focus.
  await page.fill('#cgNewName', 'família');
  await page.click('#cgAdd');
  await lib.until(() => $('cgStatus').textContent !== '');
  assert.equal(await page.textContent('#cgStatus'), await tr(lib, 'error.contact.groupTaken'));
  assert.equal(await lib.eval(() => document.activeElement === $('cgNewName')), true);
  await page.click('#cgClose');

  const groups = (await lib.host.call('ContactGroups')).data.groups;
  const family = groups.find((g) => g.name === 'Família').id;
  const work = groups.find((g) => g.name === 'Trabalho').id;
  await save(lib, { name: 'Mãe', favorite: true, group: family, methods: [{ kind: 'tel', value: '+5511900000001' }] });
  await save(lib, { name: 'Tio', group: family, methods: [{ kind: 'tel', value: '+5511900000002' }] });
  await save(lib, { name: 'Chefe', favorite: true, group: work, methods: [{ kind: 'sip', value: '2000' }] });
  await save(lib, { name: 'Vizinho', methods: [{ kind: 'sip', value: '2001' }] });
  // Entering the view reloads the groups with their counts.
  await page.click('.sp-tabbar .tab[data-route="#/dialpad"]');
  await page.click('.sp-tabbar .tab[data-route="#/contacts"]');
  await lib.until(() => book.list.length === 4 && book.groups.every((g) => g.count > 0));

  const chip = (label) => lib.eval((label) => [...$('contactChips').children].find((c) => c.textContent === label).click(), label);
  const familyChip = await tr(lib, 'contacts.groupChip', { name: '\u2068Família\u2069', n: 2 });
  // Under a filter the rows are the answer, without headings.
  const shows = async (names) => {
    await listed(lib, names);
    assert.deepEqual(await rowNames(lib), names);
    assert.deepEqual(await headings(lib), []);
  };
  await chip(familyChip);
  await shows(['Mãe', 'Tio']);
  await chip(await tr(lib, 'contacts.favorites'));
  await shows(['Mãe']);
  assert.deepEqual(
    await lib.eval(() => [...$('contactChips').children].map((c) => c.getAttribute('aria-pressed'))),
    ['false', 'true', 'true', 'false'],
    'favourites and a group combine',
  );
  await chip(await tr(lib, 'contacts.all'));
  await listed(lib, ['Chefe', 'Mãe', 'Tio', 'Vizinho']);
  assert.deepEqual(await rowNames(lib), ['Chefe', 'Mãe', 'Chefe', 'Mãe', 'Tio', 'Vizinho']);
  assert.deepEqual(await headings(lib), [await tr(lib, 'contacts.sectionFav'), await tr(lib, 'contacts.sectionAll')]);

  // Favourite from the detail: the flag flips and the list follows.
  await chip(familyChip);
  await shows(['Mãe', 'Tio']);
  await page.click('#contactList [data-id] .row-open >> text=Tio');
  await lib.until(() => !$('contactDetail').hidden);
  await page.click('#cdFavorite');
  await lib.until(() => $('cdFavorite').getAttribute('aria-pressed') === 'true');
  await page.click('#cdBack');

  // A group deleted while selected leaves the filter.
  await page.click('#contactGroupsOpen');
  await lib.until(() => !$('contactGroupsModal').hidden);
  await page.fill('#cgList .cg-row:nth-child(2) input', 'Escritório');
  await page.press('#cgList .cg-row:nth-child(2) input', 'Enter');
  await lib.until(() => book.groups.some((g) => g.name === 'Escritório'));
  await page.click(`#cgList .cg-row:nth-child(1) button`);
  await untilToast(lib, await tr(lib, 'contacts.groupDeleted', { name: '\u2068Família\u2069' }));
  await lib.until(() => book.groups.length === 1 && book.group === '');
  await page.click('#cgClose');
  await listed(lib, ['Chefe', 'Mãe', 'Tio', 'Vizinho']);
  assert.deepEqual(
    await lib.eval(() => [...$('contactChips').children].map((c) => c.textContent)),
    [await tr(lib, 'contacts.all'), await tr(lib, 'contacts.favorites'), await tr(lib, 'contacts.groupChip', { name: '\u2068Escritório\u2069', n: 1 })],
  );
  assert.deepEqual(await rowNames(lib), ['Chefe', 'Mãe', 'Tio', 'Chefe', 'Mãe', 'Tio', 'Vizinho'], 'three favourites now');
  lib.noErrors(assert);
});

test('blocking a contact refuses its calls until the numbers are unblocked', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  const id = await save(lib, {
    name: 'Spam',
    methods: [
      { kind: 'tel', value: '+5511955554444' },
      { kind: 'sip', value: '7*' },
      { kind: 'email', value: 'spam@example.com' },
    ],
  });
  await lib.eval((id) => openContact(id), id);
  await lib.until(() => !$('contactDetail').hidden);
  assert.equal(await lib.eval(() => $('cdBlock').hidden), false);
  await page.click('#cdBlock');
  // The phone is blocked with and without its "+"; the wildcard is left out.
  await untilToast(lib, await tr(lib, 'contacts.blockedSkipped', { n: 2, skipped: 1 }));
  await lib.until(() => state.policies.blocked.includes('+5511955554444'));
  const ring = () => lib.host.control('ring', { from: 'sip:+5511955554444@pbx.test' });
  assert.equal((await ring()).action, 'reject');

  for (const pattern of ['+5511955554444', '5511955554444']) assert.equal((await lib.host.call('UnblockNumber', pattern)).ok, true);
  await lib.until(() => state.policies.blocked.length === 0);
  assert.equal((await ring()).action, 'ring');

  // Only e-mails: nothing to block.
  const mailOnly = await save(lib, { name: 'Mail', methods: [{ kind: 'email', value: 'm@example.com' }] });
  await lib.eval((id) => openContact(id), mailOnly);
  await lib.until((id) => book.detail && book.detail.id === id, mailOnly);
  assert.equal(await lib.eval(() => $('cdBlock').hidden), true);
});

const VCARD = [
  'BEGIN:VCARD', 'VERSION:3.0', 'FN:Carla Dias', 'ORG:Clínica', 'TEL:+5511988887777', 'END:VCARD',
  'BEGIN:VCARD', 'VERSION:3.0', 'FN:Ana Souza', 'TEL:+5511911112222', 'EMAIL:ana@example.com', 'END:VCARD',
  'BEGIN:VCARD', 'VERSION:3.0', `FN:${'X'.repeat(200)}`, 'TEL:+5511900001111', 'END:VCARD',
  'BEGIN:VCARD', 'VERSION:3.0', 'FN:Davi Rocha', 'ORG:Clínica', 'END:VCARD',
  '',
].join('\r\n');

test('importing a vCard and a CSV file shows the preview and the counts; the export reads back', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  await save(lib, { name: 'Ana Souza', methods: [{ kind: 'tel', value: '+5511911112222' }] });
  const vcf = join(files, 'book.vcf');
  writeFileSync(vcf, VCARD);
  await lib.host.control('dialog', { open: vcf });
  await page.click('#contactImport');
  await lib.until(() => !$('contactImportModal').hidden && document.activeElement === $('ciApply'));
  assert.equal(await page.textContent('#ciFile'), 'book.vcf');
  assert.equal(await page.textContent('#ciSummary'), await tr(lib, 'contacts.importSummary', { cards: 4, new: 1, matching: 1, invalid: 2 }));
  assert.equal(await lib.eval(() => $('ciStrategy').hidden), false, 'a matching card asks what to do');
  assert.equal(await lib.eval(() => document.querySelector('#ciStrategy input:checked').value), 'skip');
  assert.equal(await page.textContent('#ciInvalidHead'), await tr(lib, 'contacts.invalidHead', { n: 2 }));
  assert.deepEqual(await lib.eval(() => [...document.querySelectorAll('#ciInvalidList li')].map((e) => e.textContent)), [
    await tr(lib, 'contacts.invalidItem', { position: 3, name: `\u2068${'X'.repeat(200)}\u2069`, reason: await tr(lib, 'error.contact.name') }),
    await tr(lib, 'contacts.invalidItem', { position: 4, name: '\u2068Davi Rocha\u2069', reason: await tr(lib, 'error.contact.noMethods') }),
  ]);
  assert.deepEqual(await axeFaults(lib), [], 'import preview');
  await page.check('#ciStrategy input[value="merge"]');
  await page.click('#ciApply');
  await untilToast(lib, await tr(lib, 'contacts.imported', { created: 1, updated: 1, skipped: 0 }));
  await lib.until(() => $('contactImportModal').hidden && book.list.length === 2);
  const ana = (await lib.host.call('ContactsList', 'ana', '', false)).data.contacts[0];
  const anaFull = (await lib.host.call('ContactGet', ana.id)).data;
  assert.deepEqual(anaFull.methods.map((m) => m.value).sort(), ['+5511911112222', 'ana@example.com'], 'merged');

  // A CSV with only known cards: nothing to apply, the focus on close.
  const csv = join(files, 'again.csv');
  writeFileSync(csv, 'name,phone\nCarla Dias,+5511988887777\n');
  await lib.host.control('dialog', { open: csv });
  await page.click('#contactImport');
  await lib.until(() => !$('contactImportModal').hidden && document.activeElement === $('ciApply'));
  assert.equal(await page.textContent('#ciSummary'), await tr(lib, 'contacts.importSummary', { cards: 1, new: 0, matching: 1, invalid: 0 }));
  assert.equal(await lib.eval(() => $('ciInvalid').hidden), true);
  await page.click('#ciApply');
  await untilToast(lib, await tr(lib, 'contacts.imported', { created: 0, updated: 0, skipped: 1 }));

  const newOnly = join(files, 'new.csv');
  writeFileSync(newOnly, 'nome;telefone;empresa\nDavi Reis;+5511977776666;Oficina\nEva Luz;+5511966665555;\n');
  await lib.host.control('dialog', { open: newOnly });
  await page.click('#contactImport');
  await lib.until(() => !$('contactImportModal').hidden);
  assert.equal(await page.textContent('#ciSummary'), await tr(lib, 'contacts.importSummary', { cards: 2, new: 2, matching: 0, invalid: 0 }));
  assert.equal(await lib.eval(() => $('ciStrategy').hidden), true);
  // Closing forgets the file: nothing was imported.
  await page.click('#ciClose');
  await lib.until(() => $('contactImportModal').hidden);
  assert.equal((await lib.host.call('ContactsImportApply', 'skip')).error.key, 'error.contact.nothingPending');

  // Export, then read the file back through the importer.
  const out = join(files, 'export.vcf');
  await lib.host.control('dialog', { save: out });
  await page.click('#contactExport');
  await untilToast(lib, await tr(lib, 'contacts.exported', { n: 2, file: 'export.vcf' }));
  const text = readFileSync(out, 'utf8');
  for (const piece of ['FN:Ana Souza', 'FN:Carla Dias', 'ana@example.com', '+5511988887777', 'Clínica']) {
    assert.ok(text.includes(piece), `the export holds ${piece}`);
  }
  await lib.host.control('dialog', { open: out });
  await page.click('#contactImport');
  await lib.until(() => !$('contactImportModal').hidden && $('ciSummary').textContent !== '');
  assert.equal(await page.textContent('#ciSummary'), await tr(lib, 'contacts.importSummary', { cards: 2, new: 0, matching: 2, invalid: 0 }));
  await page.click('#ciClose');

  // A file that holds no contacts is refused with its reason.
  const junk = join(files, 'junk.vcf');
  writeFileSync(junk, 'hello\n');
  await lib.host.control('dialog', { open: junk });
  await page.click('#contactImport');
  await untilToast(lib, await tr(lib, 'error.contact.notContacts'));
  assert.equal(await lib.eval(() => $('contactImportModal').hidden), true);
  lib.noErrors(assert);
});

test('the editor: method rows, primaries, a refused method and the field counters', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  await page.click('#contactAdd');
  await lib.until(() => !$('contactModal').hidden);
  const kinds = () => lib.eval(() => book.methods.map((m) => [m.kind, m.primary]));

  // Removing the last row leaves one empty phone row and the focus on add.
  await page.fill('#cfMethods li input', '123');
  await page.click('#cfMethods li button:last-child');
  assert.deepEqual(await lib.eval(() => book.methods), [{ kind: 'tel', value: '', primary: false }]);
  assert.equal(await lib.eval(() => document.activeElement === $('cfAddMethod')), true);

  await page.click('#cfAddMethod');
  await lib.until(() => document.activeElement === $('cfMethods').children[1].querySelector('input'));
  assert.equal(await page.getAttribute('#cfMethods li:nth-child(2) input', 'type'), 'tel');
  await page.click('#cfMethods li:nth-child(1) .cf-primary');
  await page.click('#cfMethods li:nth-child(2) .cf-primary');
  assert.deepEqual(await kinds(), [['tel', false], ['tel', true]], 'marking the second clears the first');
  assert.equal(await lib.eval(() => document.activeElement === $('cfMethods').children[1].querySelector('.cf-primary')), true);
  await page.click('#cfMethods li:nth-child(2) .cf-primary');
  assert.deepEqual(await kinds(), [['tel', false], ['tel', false]], 'pressing it again leaves none');
  await page.selectOption('#cfMethods li:nth-child(2) select', 'email');
  assert.equal(await page.getAttribute('#cfMethods li:nth-child(2) input', 'type'), 'email');
  assert.equal(await page.getAttribute('#cfMethods li:nth-child(2) input', 'placeholder'), await tr(lib, 'contacts.ph.email'));

  // A refusal is said right under the field that takes the focus (in a
  // method's row, under the row), and both are in view in the form.
  const besideFocus = () =>
    lib.eval(() => {
      const s = $('cfStatus');
      const f = document.activeElement;
      const view = s.closest('.cm-body').getBoundingClientRect();
      const inView = (el) => {
        const r = el.getBoundingClientRect();
        return r.top >= view.top - 1 && r.bottom <= view.bottom + 1;
      };
      const block = f.closest('.cf-method, .fld');
      return !!block && (block.contains(s) || block.nextElementSibling === s) && inView(s) && inView(f);
    });

  // The program refuses the second method: its field takes the focus.
  await page.fill('#cfName', 'Refused');
  await page.fill('#cfMethods li:nth-child(1) input', '+5511912345678');
  await page.fill('#cfMethods li:nth-child(2) input', 'not an address');
  await page.click('#cfSave');
  await lib.until(() => !$('cfStatus').hidden);
  assert.equal(await page.textContent('#cfStatus'), await tr(lib, 'error.contact.method', { position: 2 }));
  assert.equal(await lib.eval(() => document.activeElement === $('cfMethods').children[1].querySelector('input')), true);
  assert.equal(await besideFocus(), true);
  assert.equal(await lib.eval(() => $('contactModal').hidden), false);
  // No way to reach the contact: said as such, the first value field focused.
  await page.fill('#cfMethods li:nth-child(1) input', '');
  await page.fill('#cfMethods li:nth-child(2) input', ' ');
  await page.click('#cfSave');
  await lib.until(() => $('cfStatus').textContent === t('error.contact.noMethods'));
  assert.equal(await lib.eval(() => document.activeElement === $('cfMethods').children[0].querySelector('input')), true);
  assert.equal(await besideFocus(), true);
  // An empty name focuses the name, saved with the form scrolled to its end.
  await page.fill('#cfName', '   ');
  await page.fill('#cfMethods li:nth-child(2) input', 'ok@example.com');
  await lib.eval(() => $('cfNote').scrollIntoView());
  await page.click('#cfSave');
  await lib.until(() => $('cfStatus').textContent === t('error.contact.name'));
  assert.equal(await lib.eval(() => document.activeElement === $('cfName')), true);
  assert.equal(await besideFocus(), true);
  // Changing the rows takes a refusal about them away; one shown in a row
  // goes with the rows.
  await page.fill('#cfName', 'Refused');
  await page.fill('#cfMethods li:nth-child(2) input', 'not an address');
  await page.click('#cfSave');
  await lib.until(() => $('cfMethods').children[1].contains($('cfStatus')) && !$('cfStatus').hidden);
  await page.click('#cfAddMethod');
  assert.equal(await lib.eval(() => !!$('cfStatus') && $('cfStatus').hidden), true);
  await page.click('#cfMethods li:nth-child(3) button:last-child');

  // Counters: [field, length, shown, class] in pt-BR, whose thousands
  // separator is a dot.
  const cases = [
    ['cfName', 0, false, ''],
    ['cfName', 102, false, ''],
    ['cfName', 103, true, 'is-near'],
    ['cfName', 128, true, 'is-full'],
    ['cfOrg', 110, true, 'is-near'],
    ['cfNote', 0, true, ''],
    ['cfNote', 1600, true, 'is-near'],
    ['cfNote', 2000, true, 'is-full'],
  ];
  for (const [field, n, shown, cls] of cases) {
    await page.fill('#' + field, 'a'.repeat(n));
    const got = await lib.eval((id) => {
      const c = $(id + '-count');
      return { shown: !c.hidden, help: !$(id + 'Help').hidden, text: c.textContent, cls: [...c.classList].filter((x) => x.startsWith('is-')).join(' ') };
    }, field);
    const max = field === 'cfNote' ? '2.000' : '128';
    const count = n >= 1000 ? `${Math.floor(n / 1000)}.${String(n % 1000).padStart(3, '0')}` : String(n);
    assert.deepEqual(got, { shown, help: shown, text: `${count}/${max}`, cls }, `${field} at ${n}`);
  }
  // Pasting past the limit is cut at it; the field is never marked invalid.
  await page.fill('#cfName', '');
  await page.focus('#cfName');
  await page.keyboard.insertText('b'.repeat(140));
  assert.equal((await page.inputValue('#cfName')).length, 128);
  assert.equal(await page.getAttribute('#cfName', 'aria-invalid'), null);

  // English writes a comma.
  await lib.eval(() => applyLanguage('en-US'));
  await lib.until(() => window.i18n.locale === 'en-US');
  await lib.eval(() => refreshFieldCounters());
  assert.equal(await page.textContent('#cfNote-count'), '2,000/2,000');
  assert.deepEqual(await axeFaults(lib), [], 'editor');
  lib.noErrors(assert);
});

// A GIF of the given screen size whose one frame, filled with colour 0,
// is frame.w by frame.h: LZW codes of 3 bits, a clear code every second
// pixel so the code size never grows.
function gif(w, h, frame = { w, h }) {
  const le = (n) => [n & 255, n >> 8];
  const codes = [];
  for (let i = 0; i < frame.w * frame.h; i += 2) codes.push(4, 0, ...(i + 1 < frame.w * frame.h ? [0] : []));
  codes.push(5);
  const data = [];
  let acc = 0;
  let bits = 0;
  for (const c of codes) {
    acc |= c << bits;
    bits += 3;
    while (bits >= 8) {
      data.push(acc & 255);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) data.push(acc & 255);
  const blocks = [];
  for (let i = 0; i < data.length; i += 255) blocks.push(Math.min(255, data.length - i), ...data.slice(i, i + 255));
  return Buffer.from([
    ...Buffer.from('GIF89a'), ...le(w), ...le(h), 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
    0x2c, 0, 0, 0, 0, ...le(frame.w), ...le(frame.h), 0, 2, ...blocks, 0, 0x3b,
  ]);
}

// Hands a file to the editor's picture picker as the file chooser would.
const pick = (lib, file) => lib.page.setInputFiles('#cfPicFile', file);

// A PNG of w by h random pixels, made in the page.
const noisePng = (lib, w, h) =>
  lib.eval(async ([w, h]) => {
    const c = new OffscreenCanvas(w, h);
    const ctx = c.getContext('2d');
    const img = ctx.createImageData(w, h);
    for (let i = 0; i < img.data.length; i += 65536) crypto.getRandomValues(img.data.subarray(i, Math.min(i + 65536, img.data.length)));
    for (let i = 3; i < img.data.length; i += 4) img.data[i] = 255;
    ctx.putImageData(img, 0, 0);
    const blob = await c.convertToBlob({ type: 'image/png' });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode(...bytes.subarray(i, i + 32768));
    return btoa(s);
  }, [w, h]).then((b64) => Buffer.from(b64, 'base64'));

const pngSize = (buf) => [buf.readUInt32BE(16), buf.readUInt32BE(20)];

test('the picture: limits on the page, the crop stores a 256-pixel PNG, a GIF stays as it is', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  await page.click('#contactAdd');
  await lib.until(() => !$('contactModal').hidden);
  await page.fill('#cfName', 'Foto');
  await page.fill('#cfMethods li input', '3001');
  const status = () => lib.eval(() => [$('cfPicStatus').textContent, $('cfPicStatus').classList.contains('is-bad')]);

  // Refused before decoding: the type, then the size.
  await pick(lib, { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
  assert.deepEqual(await status(), [await tr(lib, 'contacts.photo.notImage'), true]);
  await pick(lib, { name: 'big.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(6 * 1000 * 1000) });
  assert.deepEqual(await status(), [await tr(lib, 'contacts.photo.tooLarge'), true]);
  await pick(lib, { name: 'bad.png', mimeType: 'image/png', buffer: Buffer.from('not a png') });
  await lib.until(() => $('cfPicStatus').textContent !== '');
  assert.deepEqual(await status(), [await tr(lib, 'contacts.photo.unreadable'), true]);
  await pick(lib, { name: 'wide.gif', mimeType: 'image/gif', buffer: gif(1100, 500) });
  await lib.until(() => $('cfPicStatus').textContent !== '');
  assert.deepEqual(await status(), [await tr(lib, 'contacts.photo.gifLimits'), true]);

  // Crop geometry: 600 by 300 covers the frame at 0.8 and moves only sideways.
  await pick(lib, { name: 'wide.png', mimeType: 'image/png', buffer: await noisePng(lib, 600, 300) });
  await lib.until(() => !$('cfCrop').hidden && document.activeElement === $('cfCropCanvas'));
  assert.equal(await lib.eval(() => crop.base), 0.8);
  assert.equal(await lib.eval(() => $('cfPicField').hidden), true);
  for (let i = 0; i < 5; i++) await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await lib.eval(() => [crop.x, crop.y]), [120, 0]);
  await page.keyboard.press('+');
  assert.equal(await page.inputValue('#cfCropZoom'), '1.2');
  for (let i = 0; i < 20; i++) await page.keyboard.press('=');
  assert.equal(await lib.eval(() => crop.zoom), 4);
  await page.click('#cfCropCancel');
  await lib.until(() => $('cfCrop').hidden && document.activeElement === $('cfPicDrop'));
  assert.deepEqual(await lib.eval(() => book.pic.action), 'keep', 'a cancelled crop changes nothing');

  // A 2 MB PNG is cropped and stored as a 256 by 256 PNG.
  const big = await noisePng(lib, 900, 800);
  assert.ok(big.length > 2_000_000 && big.length < 5 * 1024 * 1024, `${big.length} bytes`);
  await pick(lib, { name: 'big.png', mimeType: 'image/png', buffer: big });
  await lib.until(() => !$('cfCrop').hidden);
  assert.deepEqual(await axeFaults(lib), [], 'crop');
  await page.keyboard.press('Enter');
  await lib.until(() => book.pic.action === 'set' && !$('cfPicRemove').hidden && document.activeElement === $('cfPicDrop'));
  assert.equal(await page.textContent('#cfPicStatus'), await tr(lib, 'contacts.photo.ready'));
  await page.click('#cfSave');
  await lib.until(() => $('contactModal').hidden && book.detail && book.detail.avatarUrl);
  const storedUrl = await lib.eval(() => book.detail.avatarUrl);
  const stored = await lib.host.asset(storedUrl);
  assert.equal(stored.status, 200);
  assert.equal(stored.body.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual(pngSize(stored.body), [256, 256]);
  await lib.until(() => $('cdAvatar').classList.contains('has-pic') && $('cdAvatar').querySelector('img').complete);

  // A GIF within the limits is stored byte for byte.
  const small = gif(1000, 800);
  await page.click('#cdEdit');
  await lib.until(() => !$('contactModal').hidden);
  await pick(lib, { name: 'anim.gif', mimeType: 'image/gif', buffer: small });
  await lib.until(() => book.pic.action === 'set');
  assert.equal(await lib.eval(() => $('cfCrop').hidden), true, 'no crop for a GIF');
  await page.click('#cfSave');
  await lib.until((old) => $('contactModal').hidden && book.detail && book.detail.avatarUrl && book.detail.avatarUrl !== old, storedUrl);
  const gifStored = await lib.host.asset(await lib.eval(() => book.detail.avatarUrl));
  assert.deepEqual(gifStored.body, small);

  // Removing the picture takes it away on Save.
  await page.click('#cdEdit');
  await lib.until(() => !$('contactModal').hidden && !$('cfPicRemove').hidden);
  await page.click('#cfPicRemove');
  assert.equal(await lib.eval(() => [book.pic.action, $('cfPicPreview').classList.contains('has-pic')].join()), 'remove,false');
  await page.click('#cfSave');
  await lib.until(() => $('contactModal').hidden && book.detail && book.detail.avatarUrl === '');
  assert.equal(await page.textContent('#cdAvatar'), 'F');
  lib.noErrors(assert);
});

test('a picture the program refuses keeps the contact; Save again retries with another picture', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  await page.click('#contactAdd');
  await lib.until(() => !$('contactModal').hidden);
  await page.fill('#cfName', 'Retry');
  await page.fill('#cfMethods li input', '3002');
  // The page decodes this GIF; the program's decoder refuses a frame wider
  // than its screen.
  await pick(lib, { name: 'odd.gif', mimeType: 'image/gif', buffer: gif(4, 4, { w: 8, h: 8 }) });
  await lib.until(() => book.pic.action === 'set');
  await page.click('#cfSave');
  await lib.until(() => !$('cfStatus').hidden);
  const reason = await tr(lib, 'error.contact.avatarInvalid');
  assert.equal(await page.textContent('#cfStatus'), await tr(lib, 'contacts.photo.savedWithout', { reason }));
  assert.equal(await page.textContent('#cfTitle'), await tr(lib, 'contacts.editTitle'));
  assert.equal(await lib.eval(() => document.activeElement === $('cfPicDrop')), true);
  const saved = (await lib.host.call('ContactsList', 'retry', '', false)).data.contacts;
  assert.equal(saved.length, 1, 'the contact itself was saved');
  assert.equal(await lib.eval(() => book.editing), saved[0].id);

  await pick(lib, { name: 'ok.png', mimeType: 'image/png', buffer: await noisePng(lib, 300, 300) });
  await lib.until(() => !$('cfCrop').hidden);
  await page.click('#cfCropApply');
  await lib.until(() => book.pic.action === 'set' && book.pic.dataUrl.startsWith('data:image/png'));
  await page.click('#cfSave');
  await lib.until(() => $('contactModal').hidden && book.detail && book.detail.avatarUrl !== '');
  const after = (await lib.host.call('ContactsList', 'retry', '', false)).data.contacts;
  assert.deepEqual(after.map((c) => c.id), [saved[0].id], 'the second Save updated the same contact');
  lib.noErrors(assert);
});

test('the list, the detail and a contact change by event; seeds from history peers', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  const ids = [];
  for (let i = 0; i < 10; i++) {
    ids.push(await save(lib, { name: `Pessoa ${i}`, favorite: i < 2, methods: [{ kind: 'tel', value: `+55119000000${10 + i}` }] }));
  }
  await lib.until(() => book.list.length === 10);
  assert.equal(await lib.eval(() => document.querySelectorAll('#contactList .contact-row').length), 12, 'two favourites twice, then ten');
  assert.deepEqual(await axeFaults(lib), [], 'list');

  // Presence of a watched contact: a dot and a word, never colour alone.
  await lib.host.control('publish', { event: 'presence:changed', payload: { contactId: ids[1], state: 'busy' } });
  await lib.until((id) => document.querySelector(`#contactList [data-id="${id}"] .pres .dot.bad`), ids[1]);
  assert.equal(
    await lib.eval((id) => document.querySelector(`#contactList [data-id="${id}"] .pres`).textContent, ids[1]),
    await tr(lib, 'presence.state.busy'),
  );
  await lib.host.control('publish', { event: 'presence:changed', payload: { contactId: ids[1], state: 'gone' } });
  await lib.until(() => !document.querySelector('#contactList .pres'));

  // A change to another contact refreshes the list but not the open detail.
  await lib.eval((id) => openContact(id), ids[3]);
  await lib.until(() => !$('contactDetail').hidden);
  assert.equal(await lib.eval(() => currentRoute()), '#/contacts');
  await lib.host.call('ContactSave', ids[4], { name: 'Renomeada', methods: [{ kind: 'tel', value: '+5511900000014' }] });
  await lib.until(() => book.list.some((c) => c.name === 'Renomeada'));
  assert.equal(await page.textContent('#cdName'), 'Pessoa 3');
  await lib.host.call('ContactSave', ids[3], { name: 'Pessoa Três', methods: [{ kind: 'tel', value: '+5511900000013' }] });
  await lib.until(() => $('cdName').textContent === 'Pessoa Três');
  assert.deepEqual(await axeFaults(lib), [], 'detail');
  // Deleting the open contact elsewhere closes its detail.
  await lib.host.call('ContactDelete', ids[3]);
  await lib.until(() => $('contactDetail').hidden && !book.list.some((c) => c.name === 'Pessoa Três'));
  assert.equal(await countCalls(lib, 'ContactNames'), 0, 'no conversation and no call: no names asked');

  // Ctrl+K focuses the search from another view and selects its text.
  await page.fill('#contactSearch', 'abc');
  await page.click('.sp-tabbar .tab[data-route="#/dialpad"]');
  await page.keyboard.press('Control+k');
  await lib.until(() => currentRoute() === '#/contacts' && document.activeElement === $('contactSearch'));
  assert.equal(await lib.eval(() => [$('contactSearch').selectionStart, $('contactSearch').selectionEnd].join()), '0,3');

  const seeds = await lib.eval(() => [
    seedFromPeer('sip:1234@pbx.test', 'Recepção'),
    seedFromPeer('sip:+5511912345678@pbx.test', ''),
    seedFromPeer('sip:alice@example.com', 'Alice'),
    seedFromPeer('SIP:bob@example.com', ''),
    seedFromPeer('11987654321', ''),
  ]);
  assert.deepEqual(seeds, [
    { name: 'Recepção', methods: [{ kind: 'sip', value: '1234', primary: true }] },
    { name: '', methods: [{ kind: 'tel', value: '+5511912345678', primary: true }] },
    { name: 'Alice', methods: [{ kind: 'sip', value: 'sip:alice@example.com', primary: true }] },
    { name: '', methods: [{ kind: 'sip', value: 'SIP:bob@example.com', primary: true }] },
    { name: '', methods: [{ kind: 'tel', value: '11987654321', primary: true }] },
  ]);
  // The seed opens the editor for a new contact.
  await lib.eval(() => openContactForm(null, seedFromPeer('sip:1234@pbx.test', 'Recepção')));
  await lib.until(() => !$('contactModal').hidden);
  assert.equal(await page.inputValue('#cfName'), 'Recepção');
  assert.equal(await page.inputValue('#cfMethods li select'), 'sip');
  assert.equal(await page.inputValue('#cfMethods li input'), '1234');
  lib.noErrors(assert);
});

test('more matches than the page holds: 300 rows and a status line that says so', async (t) => {
  // Imported in one go before the page starts.
  const lib = await openBook(t, {
    beforeGoto: async (lib) => {
      const vcf = join(files, 'lot.vcf');
      writeFileSync(vcf, Array.from({ length: 450 }, (_, i) => `BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Lote ${i}\r\nTEL:${5000 + i}\r\nEND:VCARD\r\n`).join(''));
      await lib.host.control('dialog', { open: vcf });
      assert.equal((await lib.host.call('ContactsImportOpen')).data.new, 450);
      assert.equal((await lib.host.call('ContactsImportApply', 'skip')).data.created, 450);
    },
  });
  assert.equal(await lib.page.textContent('#contactNote'), await tr(lib, 'contacts.shown', { shown: 300, total: 450 }));
  // The rows past the first screenful follow after its frame, in later
  // tasks; a newer drawing stops what is left of an older one.
  await lib.until(() => document.querySelectorAll('#contactList .contact-row').length === 300);
  const rows = await lib.eval(async () => {
    const all = book.list;
    renderContacts();
    const first = document.querySelectorAll('#contactList .contact-row').length;
    book.list = all.slice(0, 5);
    book.total = 5;
    renderContacts();
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const after = document.querySelectorAll('#contactList .contact-row').length;
    book.list = all;
    // A search on its way: the rest of the list it replaces is not drawn.
    renderContacts();
    let answer;
    const held = new Promise((r) => (answer = r));
    const call = rpc;
    rpc = async (name, ...args) => (name === 'ContactsList' ? held.then(() => call(name, ...args)) : call(name, ...args));
    const asked = refreshContacts();
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const waiting = document.querySelectorAll('#contactList .contact-row').length;
    rpc = call;
    answer();
    await asked;
    return [first, after, waiting];
  });
  // 760 px: 18 items, a heading and 17 rows.
  assert.deepEqual(rows, [17, 5, 17], 'a heading and a screenful of rows at once; nothing of the older drawing after, nor while a search is on its way');
  await lib.page.fill('#contactSearch', '51');
  await lib.page.press('#contactSearch', 'Enter');
  await lib.until(() => book.text === '51' && book.list.length < 300);
  assert.equal(await lib.page.textContent('#contactNote'), await tr(lib, 'contacts.count', { n: await lib.eval(() => book.total) }));
});

test('a picture fetched through the program, pasted or dropped opens the crop; refusals show in the picture status', async (t) => {
  const lib = await openBook(t);
  const { page } = lib;
  const png = await noisePng(lib, 320, 240);
  const server = createServer((req, res) => {
    if (req.url === '/pic.png') res.writeHead(200, { 'Content-Type': 'image/png' }).end(png);
    else res.writeHead(200, { 'Content-Type': 'text/html' }).end('<p>not a picture</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const base = `http://127.0.0.1:${server.address().port}`;
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));

  await page.click('#contactAdd');
  await lib.until(() => !$('contactModal').hidden);
  await page.click('#cfPicUrl summary');
  await page.click('#cfPicFetch');
  assert.deepEqual(await lib.eval(() => [$('cfPicStatus').textContent, document.activeElement === $('cfPicAddress')]), [
    await tr(lib, 'error.contact.pictureAddress'),
    true,
  ]);
  await page.fill('#cfPicAddress', `${base}/page.html`);
  await page.press('#cfPicAddress', 'Enter');
  await lib.until((text) => $('cfPicStatus').textContent === text && !$('cfPicFetch').disabled, await tr(lib, 'error.contact.pictureNotImage'));
  assert.equal(await lib.eval(() => $('cfPicStatus').classList.contains('is-bad')), true);

  await page.fill('#cfPicAddress', `  ${base}/pic.png `);
  await page.click('#cfPicFetch');
  await lib.until(() => !$('cfCrop').hidden);
  assert.deepEqual(await lib.eval(() => [crop.img.naturalWidth, crop.img.naturalHeight, crop.base]), [320, 240, 1]);
  assert.deepEqual(requests.filter((u) => u.startsWith(base)), [], 'the page itself never asked the address');
  await page.click('#cfCropCancel');
  await lib.until(() => $('cfCrop').hidden);

  // A pasted picture counts only with the focus in the picture group.
  const paste = () =>
    lib.eval(async () => {
      const c = new OffscreenCanvas(300, 300);
      c.getContext('2d').fillRect(0, 0, 300, 300);
      const dt = new DataTransfer();
      dt.items.add(new File([await c.convertToBlob({ type: 'image/png' })], 'p.png', { type: 'image/png' }));
      const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(e);
      return e.defaultPrevented;
    });
  await page.focus('#cfName');
  assert.equal(await paste(), false, 'a paste into the name is left alone');
  assert.equal(await lib.eval(() => $('cfCrop').hidden), true);
  await page.focus('#cfPicDrop');
  assert.equal(await paste(), true);
  await lib.until(() => !$('cfCrop').hidden);
  await page.click('#cfCropCancel');

  // Dragging over marks the group; a drop takes the first file.
  const dropped = await lib.eval(async () => {
    const dt = new DataTransfer();
    dt.items.add(new File(['GIF89a'], 'x.txt', { type: 'text/plain' }));
    $('cfPic').dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const over = $('cfPic').classList.contains('is-over');
    $('cfPic').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return [over, $('cfPic').classList.contains('is-over'), $('cfPicStatus').textContent];
  });
  assert.deepEqual(dropped, [true, false, await tr(lib, 'contacts.photo.notImage')]);
  lib.noErrors(assert);
});
