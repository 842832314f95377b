// The control page in a real browser against a stand-in control service, for the cases the
// running program cannot be brought into on demand: an update offer, a public network, the
// accessibility permission changing, failing actions, unusual log entries.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { axeViolations, baseState, historyURLs, launch, LINUX_ROOT, openPage, pageWith, polls, shoot, sleep, startMock, visibleText, ZERO } from './page_lib.mjs';

let browser, mock, open, macPage;

before(async () => {
  browser = await launch();
  mock = await startMock();
  macPage = mock.page;
});

after(async () => {
  await browser?.close();
  await mock?.close();
});

beforeEach(() => {
  mock.key = 'ab'.repeat(24);
  mock.state = baseState();
  mock.calls = [];
  mock.fail = {};
  mock.onCall = null;
  mock.page = macPage;
});

afterEach(async () => {
  if (open) {
    assert.deepEqual(open.errors, [], 'no script errors');
    for (const url of open.requests) {
      assert.ok(url.startsWith(mock.origin + '/') || url.startsWith('data:') || url.startsWith(`blob:${mock.origin}/`),
        `request to ${url}`);
      assert.ok(!url.includes(mock.key), `the key in ${url}`);
    }
    await open.context.close();
    open = null;
  }
});

async function show(hash, opts) {
  open = await openPage(browser, mock.url(hash), opts);
  await open.page.waitForFunction(() => document.getElementById('version').textContent !== '' ||
    document.getElementById('status').textContent !== '' || !document.getElementById('gone').hidden);
  return open.page;
}

const button = (page, name) => page.getByRole('button', { name, exact: true });

const toastIs = (page, text) => page.waitForFunction((t) => {
  const e = document.getElementById('toast');
  return !e.hidden && e.textContent === t;
}, text, { timeout: 4000 });

test('the tab comes from the address, the pairing tab by default', async () => {
  for (const [hash, section] of [[`k=${mock.key}`, 'pair'], [`k=${mock.key}&tab=log`, 'log'],
    [`tab=phones&k=${mock.key}`, 'phones'], [`k=${mock.key}&tab=nope`, null]]) {
    const page = await show(hash);
    const visible = await page.$$eval('[data-section]', (s) => s.filter((e) => !e.hidden).map((e) => e.dataset.section));
    const selected = await page.$$eval('[role=tab][aria-selected=true]', (t) => t.map((e) => e.dataset.tab));
    assert.deepEqual(visible, section ? [section] : [], hash);
    assert.deepEqual(selected, section ? [section] : [], hash);
    if (section === 'pair') {
      const address = page.url();
      await page.click('#tab-settings');
      assert.equal(await page.isVisible('#sec-settings'), true);
      assert.equal(await page.isVisible('#sec-pair'), false);
      assert.equal(page.url(), address, 'switching tabs leaves the address alone');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await page.isVisible('#sec-phones'), true, 'arrow keys move between tabs');
    }
    await open.context.close();
    open = null;
  }
});

// What a page shows once the program no longer takes its key: only what to do, in the Mac
// wording; the polling ends.
async function onlySaysWhereToOpen(page, heading) {
  await page.waitForSelector('#gone', { state: 'visible' });
  const text = await visibleText(page);
  assert.equal(text.replace(/\s+/g, ' ').trim(), `Tallowin for Mac Tallowin for Mac ${heading} ` +
    (heading === 'Tallowin restarted' ? 'This page no longer works. ' : 'This page works only when Tallowin opens it. ') +
    'Click the Tallowin icon in the menu bar and choose Open Tallowin.');
  assert.doesNotMatch(text, /\bPC\b|Windows|tray/);
  assert.equal(await page.isVisible('[role=tablist]'), false);
  const calls = mock.calls.length;
  await sleep(1700);
  assert.equal(mock.calls.length, calls, 'no more polls');
}

test('without a key the page says only where to open it', async () => {
  const page = await show('tab=log');
  await onlySaysWhereToOpen(page, 'Open Tallowin from its icon');
});

test('with an old key the page says only that Tallowin restarted and where to open it again', async () => {
  // A tab that worked until the program restarted with a new key.
  let page = await show(`k=${mock.key}&tab=settings`);
  await page.waitForSelector('#sec-settings', { state: 'visible' });
  mock.key = 'cd'.repeat(24);
  await onlySaysWhereToOpen(page, 'Tallowin restarted');
  await open.context.close();
  open = null;
  // A bookmark or reopened tab with a key of an earlier start.
  page = await show(`k=${'ef'.repeat(24)}`);
  await onlySaysWhereToOpen(page, 'Tallowin restarted');
});

test('a refused action on an open page turns it into the restarted message', async () => {
  const page = await show(`k=${mock.key}&tab=log`);
  page.on('dialog', (d) => d.accept());
  mock.fail['/local/log.csv'] = { status: 401, error: 'open Tallowin from the tray icon' };
  await button(page, 'Export CSV').click();
  await onlySaysWhereToOpen(page, 'Tallowin restarted');
  assert.deepEqual((await open.toasts()).filter((t) => t !== ''), []);
});

test('the page is in the Mac wording before any state answer, and no state answer changes it', async () => {
  for (const [name, setup] of [
    ['no state answer', () => { mock.fail['/local/state'] = { status: 503, error: 'unavailable' }; }],
    ['a state of the other build', () => { mock.state.os = 'windows'; mock.state.device = 'PC'; }],
  ]) {
    mock.fail = {};
    mock.state = { ...baseState(), onboarded: false };
    setup();
    const page = await show(`k=${mock.key}&tab=settings`);
    await sleep(1700);
    assert.equal(await page.title(), 'Tallowin for Mac', name);
    assert.equal(await page.textContent('#title'), 'Tallowin for Mac', name);
    assert.equal(await page.textContent('label[for=set-login]'), 'Open at login', name);
    if (name !== 'no state answer') assert.equal(await page.textContent('#firstrun strong'), 'Tallowin opens at login');
    for (const tab of ['pair', 'log', 'phones', 'settings']) {
      await page.click(`#tab-${tab}`);
      const text = await visibleText(page);
      assert.doesNotMatch(text, /\bPC\b/, `${name}: ${tab}`);
      assert.doesNotMatch(text, /Windows|tray/, `${name}: ${tab}`);
    }
    await page.click('#tab-pair');
    assert.match(await page.textContent('#sec-pair ol'), /click Allow on this Mac/, name);
    await open.context.close();
    open = null;
  }
});

test('a phone port that cannot be listened on shows a banner on every tab until it listens', async () => {
  mock.state.lanError = 'listen tcp 0.0.0.0:8790: bind: address already in use';
  const page = await show(`k=${mock.key}`);
  const text = "Another program is using port 8790, so phones can't reach this Mac. Quit that program; Tallowin connects again by itself.";
  for (const tab of ['pair', 'log', 'phones', 'settings']) {
    await page.click(`#tab-${tab}`);
    assert.equal(await page.isVisible('[data-banner=port]'), true, tab);
    assert.equal(await page.textContent('[data-banner=port] p:first-child'), text, tab);
  }
  assert.match(await page.textContent('[data-banner=port] .small'), /address already in use/);
  mock.state.lanError = '';
  await page.waitForSelector('[data-banner=port]', { state: 'detached', timeout: 2500 });
});

test('while typing is paused a banner shows on every tab, and Resume ends the pause', async () => {
  mock.state.settings.paused = true;
  const page = await show(`k=${mock.key}`);
  for (const tab of ['pair', 'log', 'phones', 'settings']) {
    await page.click(`#tab-${tab}`);
    assert.equal(await page.isVisible('#paused'), true, tab);
  }
  assert.match(await page.textContent('#paused strong'), /^Typing is paused/);
  await button(page, 'Resume').click();
  await toastIs(page, 'Typing resumed.');
  assert.deepEqual(mock.callsTo('/local/settings').map((c) => c.body), [{ paused: false }]);
  assert.equal(await page.isVisible('#paused'), false);
});

test('a phone seen in the last 2 minutes is marked connected, others by how long ago', async () => {
  const ago = (ms) => new Date(Date.now() - ms).toISOString();
  mock.state.phones = [
    { id: 'a', name: 'Anna', pairedAt: ZERO, lastSeen: ago(30000), scans: 1 },
    { id: 'b', name: 'Ben', pairedAt: ZERO, lastSeen: ago(3 * 60000 + 5000), scans: 2 },
    { id: 'c', name: 'Cleo', pairedAt: ZERO, lastSeen: ZERO, scans: 0 },
  ];
  const page = await show(`k=${mock.key}&tab=phones`);
  const seen = await page.$$eval('#phone-rows tr td:nth-child(3)', (t) => t.map((e) => e.textContent));
  assert.deepEqual(seen, ['now', '3 min ago', '']);
  assert.equal(await page.$$eval('#phone-rows .dot', (d) => d.length), 1);
});

test('every pending request is listed with its check number', async () => {
  mock.state.pending = ['1111', '2222', '3333'].map((check, i) => ({ id: `r${i}`, phone: `p${i}`, name: `Phone ${i}`, check, status: 'pending', at: ZERO, ip: '192.168.1.30' }));
  const page = await show(`k=${mock.key}&tab=settings`);
  assert.deepEqual(await page.$$eval('#pending .check', (c) => c.map((e) => e.textContent)), ['1111', '2222', '3333']);
});

test('Copy pairing link puts the QR code\'s link on the clipboard and says so', async () => {
  const page = await show(`k=${mock.key}`);
  await open.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: mock.origin });
  await button(page, 'Copy pairing link').click();
  await toastIs(page, 'Pairing link copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), baseState().pairLink);
});

test('a test scan counts down 3 seconds, then types through the program and shows the result', async () => {
  const page = await show(`k=${mock.key}`);
  // The page's timers run on a clock the test moves, so the countdown is checked second by
  // second however slow the machine is. The polls started before this keep real time.
  const start = new Date('2026-01-05T09:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  await page.fill('#test-text', 'Test 42');
  await button(page, 'Type a test scan').click();
  const count = (n) => `Click into the app where it should type: ${n}\u2026`;
  const countIs = (text) => page.waitForFunction((t) => document.getElementById('test-count').textContent === t, text);
  await countIs(count(3));
  assert.equal(await page.isDisabled('#test-go'), true);
  for (const n of [2, 1]) {
    await page.clock.runFor(999);
    assert.equal(await page.textContent('#test-count'), count(n + 1), 'each number stays a full second');
    await page.clock.runFor(1);
    await countIs(count(n));
  }
  await page.clock.runFor(999);
  assert.equal(await page.textContent('#test-count'), count(1));
  // The page shows "Typing…" before it sends, so a 1 still showing means nothing went out.
  assert.equal(mock.callsTo('/local/test-scan').length, 0, 'nothing is sent during the countdown');
  await page.clock.runFor(1);
  await toastIs(page, 'Typed: Test 42');
  assert.deepEqual(mock.callsTo('/local/test-scan').map((c) => c.body), [{ code: 'Test 42' }]);
  assert.equal(mock.callsTo('/local/test-scan')[0].headers['x-tl-local'], mock.key);
  // The button comes back once the page has reloaded its state, which follows the toast.
  await page.waitForFunction(() => !document.getElementById('test-go').disabled);
  assert.equal(await page.textContent('#test-count'), '');
  await page.click('#tab-log');
  assert.equal(await page.textContent('#log-rows tr:first-child td:nth-child(4)'), 'Test from this Mac');

  // Paused: the program's answer is shown, nothing typed.
  mock.state.settings.paused = true;
  await page.click('#tab-pair');
  await button(page, 'Type a test scan').click();
  await countIs(count(3));
  await page.clock.runFor(3000);
  await toastIs(page, 'Typing is paused on this Mac.');
  assert.equal(mock.callsTo('/local/test-scan').length, 2);
});

test('screenshots: the pairing tab with the port and paused banners and the test-scan box', async () => {
  for (const colorScheme of ['light', 'dark']) {
    mock.state = baseState();
    mock.state.lanError = 'listen tcp 0.0.0.0:8790: bind: address already in use';
    mock.state.settings.paused = true;
    const page = await show(`k=${mock.key}`, { colorScheme });
    await page.waitForSelector('[data-banner=port]');
    assert.equal(await page.isVisible('#paused'), true);
    assert.equal(await page.isVisible('#testscan'), true);
    assert.deepEqual(await axeViolations(page), [], colorScheme);
    console.log(`# ${await shoot(page, `pair-banners-${colorScheme}`)}`);
    await open.context.close();
    open = null;
  }
});

test('the group separator setting is removed by default and can be replaced by a text', async () => {
  const page = await show(`k=${mock.key}&tab=settings`);
  assert.equal(await page.inputValue('#set-gs'), 'remove');
  assert.equal(await page.isDisabled('#set-gs-text'), true);
  await page.selectOption('#set-gs', 'replace');
  await page.fill('#set-gs-text', '<GS>');
  await page.click('#gs-form button[type=submit]');
  await toastIs(page, 'Saved.');
  await sleep(1700);
  assert.equal(await page.inputValue('#set-gs'), 'replace');
  assert.equal(await page.inputValue('#set-gs-text'), '<GS>');
  await page.selectOption('#set-gs', 'remove');
  await page.click('#gs-form button[type=submit]');
  await toastIs(page, 'Saved.');
  assert.deepEqual(mock.callsTo('/local/settings').map((c) => c.body), [{ groupSeparator: '<GS>' }, { groupSeparator: '' }]);
  assert.equal(await page.isDisabled('#set-gs-text'), true);
});

test('the name field shows the computer\'s own name as its placeholder', async () => {
  mock.state.computerName = 'Studio iMac';
  delete mock.state.settings.pcName;
  mock.state.name = 'Studio iMac';
  const page = await show(`k=${mock.key}&tab=settings`);
  await page.waitForFunction(() => document.getElementById('set-name').placeholder === 'Studio iMac');
  assert.equal(await page.inputValue('#set-name'), '');
});

test('times show in local time and the zero time as an empty cell; statuses get their colours', async () => {
  mock.state.log = [
    { at: ZERO, code: 'A1', typed: 'A1⏎', phone: 'P', status: 'typed' },
    { at: '2026-03-14T09:26:53.123456789+01:00', code: '=SUM(A1)', typed: '', phone: 'P', window: 'Excel', status: 'paused' },
    { at: '', code: 'C3', typed: 'C3', phone: 'P', status: 'error', error: 'typing failed' },
    { at: '2026-03-14T08:26:53Z', code: 'D4', typed: 'D4', phone: 'P', status: 'queued' },
  ];
  mock.state.phones = [{ id: 'p1', name: 'Pixel', pairedAt: '2026-03-14T08:26:53Z', lastSeen: ZERO }];
  const page = await show(`k=${mock.key}&tab=log`);
  const rows = await page.$$eval('#log-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(rows.map((r) => r[1]), ['D4', 'C3', '=SUM(A1)', 'A1'], 'newest first');
  const expected = await page.evaluate(() => new Date('2026-03-14T08:26:53Z').toLocaleString());
  assert.equal(rows[0][0], expected);
  assert.equal(rows[1][0], '');
  assert.equal(rows[3][0], '');
  assert.deepEqual(rows.map((r) => r[4]), ['', '', 'Excel', '']);
  const labels = await page.$$eval('#log-rows .label', (ls) => ls.map((l) => l.className));
  assert.deepEqual(labels, ['label', 'label warn', 'label warn', 'label ok']);
  assert.equal(await page.isVisible('#log-empty'), false);

  await page.click('#tab-phones');
  const phone = await page.$$eval('#phone-rows td', (tds) => tds.map((c) => c.textContent));
  assert.deepEqual(phone.slice(0, 4), ['Pixel', expected, '', '0']);
});

test('empty lists show their empty texts', async () => {
  const page = await show(`k=${mock.key}&tab=log`);
  assert.equal(await page.isVisible('text=No scans yet. Pair a phone and scan a barcode.'), true);
  await page.click('#tab-phones');
  assert.equal(await page.isVisible('text=No phones yet.'), true);
  await page.click('#tab-pair');
  assert.equal(await page.textContent('#today'), '0 scans typed today.');
  assert.equal(await page.textContent('#addr'), '192.168.1.20:8790');
  assert.equal(await page.textContent('#pc-name'), 'Front desk');
});

test('texts from the state are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__owned=1">&amp;"\'';
  mock.state.pending = [{ id: evil, phone: 'f'.repeat(32), name: evil, check: evil, status: 'pending', at: ZERO, ip: '192.168.1.5' }];
  mock.state.phones = [{ id: evil, name: evil, pairedAt: evil, lastSeen: ZERO, scans: 1 }];
  mock.state.log = [{ at: evil, code: evil, typed: evil, phone: evil, window: evil, status: evil }];
  mock.state.network = 'public';
  mock.state.networkName = evil;
  mock.state.update = { version: evil, notes: evil };
  mock.state.name = evil;
  mock.state.ip = evil;
  mock.state.version = evil;
  mock.state.settings.pcName = evil;
  const page = await show(`k=${mock.key}&tab=log`);
  await sleep(300);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await page.$$eval('img', (i) => i.length), 1, 'only the QR image');
  assert.equal(await page.textContent('#pending strong'), evil);
  assert.equal(await page.textContent('#pending .check'), evil);
  assert.equal(await page.textContent('#log-rows td.mono'), evil);
  assert.equal(await page.getAttribute('#pending [data-action=allow]', 'data-id'), evil);
  assert.equal(await page.inputValue('#set-name'), evil);
  // The network's name shows on the PC page only.
  assert.equal(await page.textContent('#network'), '');
  assert.deepEqual(open.errors, [], 'no script errors');
  await open.context.close();
  mock.page = pageWith('<html lang="en" data-platform="PC">');
  const pc = await show(`k=${mock.key}&tab=log`);
  await sleep(300);
  assert.equal(await pc.evaluate(() => window.__owned), undefined);
  assert.match(await pc.textContent('#network'), /\(<img src=x/);
});

test('a pending request is allowed from its banner, then the notice shows once', async () => {
  const page = await show(`k=${mock.key}`, { clock: true });
  await page.clock.pauseAt(Date.now() + 1000);
  mock.state.pending = [{ id: 'req-1', phone: 'a'.repeat(32), name: 'Anna', check: '0042', status: 'pending', at: new Date().toISOString(), ip: '192.168.1.7' }];
  await polls(page, 1);
  await page.waitForSelector('#pending .banner');
  assert.match(await page.textContent('#pending'), /^Anna wants to type on this Mac \(from 192\.168\.1\.7\)\. The phone should show 0042/);
  await page.click('#pending >> text=Allow');
  await toastIs(page, 'Anna is paired. Scan a barcode on the phone and it types here.');
  await polls(page, 2);
  const toasts = await open.toasts();
  assert.deepEqual(toasts, ['Allowed.', 'Anna is paired. Scan a barcode on the phone and it types here.']);
  assert.deepEqual(mock.callsTo('/local/decide').map((c) => c.body), [{ id: 'req-1', allow: true }]);
  assert.equal(await page.$$eval('#pending .banner', (b) => b.length), 0);
});

test('look-alike requests say so, show their addresses and offer Deny all; a stopped one can only be denied', async () => {
  const same = 'Two requests show the same number: one of them is not your phone. Deny both and pair with the QR code instead.';
  const name = 'Two requests use the name "Anna\'s phone": one of them is not your phone. Deny both and pair with the QR code instead.';
  const replaces = 'This replaces the paired phone "Till" (paired 2026-01-02 03:04, last seen never). If that phone still works, deny this: allowing it stops that phone.';
  const at = new Date().toISOString();
  mock.state.pending = [
    { id: 'real', phone: 'a'.repeat(32), name: "Anna's phone", check: '4821', status: 'pending', at, ip: '192.168.1.20', stopped: false, replaces: '', warnings: [same, name] },
    { id: 'fake', phone: 'b'.repeat(32), name: "Anna's phone", check: '4821', status: 'pending', at, ip: '192.168.1.66', stopped: false, replaces: '', warnings: [same, name] },
    { id: 'take', phone: 'c'.repeat(32), name: 'Till', check: '1111', status: 'pending', at, ip: '192.168.1.67', stopped: true, replaces, warnings: [] },
  ];
  mock.state.pendingFull = true;
  const page = await show(`k=${mock.key}&tab=log`);
  await page.waitForSelector('#pending .banner.request');
  const text = (id) => page.textContent(`#pending [data-id=${id}]`);
  for (const [id, ip] of [['real', '192.168.1.20'], ['fake', '192.168.1.66']]) {
    const t = await text(id);
    assert.ok(t.includes(`(from ${ip})`), t);
    assert.ok(t.includes(same) && t.includes(name), t);
    assert.equal(await page.$$eval(`#pending [data-id=${id}] [data-action=deny-all]`, (b) => b.length), 1);
    assert.equal(await page.$$eval(`#pending [data-id=${id}] [data-action=allow]`, (b) => b.length), 1);
  }
  const stopped = await text('take');
  assert.ok(stopped.includes(replaces), stopped);
  assert.ok(stopped.includes('The phone stopped waiting: this request can only be denied.'), stopped);
  assert.equal(await page.$$eval('#pending [data-id=take] [data-action=allow]', (b) => b.length), 0);
  assert.equal(await page.$$eval('#pending [data-id=take] [data-action=deny]', (b) => b.length), 1);
  // The full list: requests wait that the user may not know; Deny all, then the QR code.
  const banner = await page.textContent('#pending [data-banner=full]');
  assert.ok(banner.startsWith('Pairing requests are waiting that you may not know about.'), banner);
  assert.ok(banner.includes('pair with the QR code'), banner);
  await page.click('#pending [data-id=fake] [data-action=deny-all]');
  await toastIs(page, 'Every waiting request is denied. Pair with the QR code.');
  assert.equal(mock.callsTo('/local/deny-all').length, 1);
  assert.equal(await page.$$eval('[data-section=pair]', (s) => s[0].hidden), false);
  await page.waitForFunction(() => document.querySelectorAll('#pending .banner').length === 0, null, { timeout: 3000 });
});

test('a full list that turned phones away says so and points to the QR code', async () => {
  mock.state.turnedAway = 4;
  const page = await show(`k=${mock.key}&tab=phones`);
  await page.waitForSelector('#pending [data-banner=full]', { timeout: 1600 });
  assert.match(await page.textContent('#pending [data-banner=full]'), /turns other phones away \(4 so far\)/);
  await page.click('#pending [data-action=show-qr]');
  assert.equal(await page.$$eval('[data-section=pair]', (s) => s[0].hidden), false);
});

test('phones of one name show the start of their IDs; a key that does not decode says it must pair again', async () => {
  mock.state.phones = [
    { id: '3fa2c1d0' + '0'.repeat(24), name: 'Till', pairedAt: '2026-01-02T03:04:05Z', lastSeen: ZERO, scans: 1, keyOK: true },
    { id: '9b77e012' + '0'.repeat(24), name: 'Till', pairedAt: '2026-02-02T03:04:05Z', lastSeen: ZERO, scans: 2, keyOK: true },
    { id: 'cccccccc' + '0'.repeat(24), name: 'Broken', pairedAt: '2026-02-02T03:04:05Z', lastSeen: ZERO, scans: 0, keyOK: false },
  ];
  const page = await show(`k=${mock.key}&tab=phones`);
  await page.waitForSelector('#phone-rows tr', { timeout: 1600 });
  const names = await page.$$eval('#phone-rows tr td:first-child', (c) => c.map((e) => e.textContent));
  assert.deepEqual(names, ['Till ID 3fa2c1d0\u2026', 'Till ID 9b77e012\u2026', 'Broken must pair again']);
});

test('a failed decision shows its error and enables the button again', async () => {
  mock.state.pending = [{ id: 'gone', phone: 'a'.repeat(32), name: 'Anna', check: '0042', status: 'pending', at: ZERO, ip: '' }];
  const page = await show(`k=${mock.key}`);
  mock.fail['/local/decide'] = { status: 409, error: 'request is expired' };
  await page.click('#pending >> text=Deny');
  await toastIs(page, 'request is expired');
  mock.fail['/local/decide'] = { status: 502 };
  await page.click('#pending >> text=Deny');
  await toastIs(page, 'HTTP 502');
});

test('a focused name field keeps what is typed across polls; Save sends it', async () => {
  const page = await show(`k=${mock.key}&tab=settings`);
  await page.fill('#set-name', 'Back office');
  await sleep(3300);
  assert.equal(await page.inputValue('#set-name'), 'Back office');
  await button(page, 'Save').click();
  await toastIs(page, 'Saved.');
  assert.deepEqual(mock.callsTo('/local/settings').map((c) => c.body), [{ pcName: 'Back office' }]);
  await page.focus('#set-name');
  await page.keyboard.press('End');
  await page.keyboard.type(' 2');
  await page.keyboard.press('Enter');
  await toastIs(page, 'Saved.');
  assert.deepEqual(mock.callsTo('/local/settings').at(-1).body, { pcName: 'Back office 2' });
});

test('a failed save shows only the error', async () => {
  const page = await show(`k=${mock.key}&tab=settings`);
  mock.fail['/local/settings'] = { status: 400, error: 'bad request' };
  await page.fill('#set-name', 'X');
  await button(page, 'Save').click();
  await toastIs(page, 'bad request');
  await sleep(300);
  assert.deepEqual(await open.toasts(), ['bad request']);
});

test('the switches send their one key; Type slower sends 15 and 0', async () => {
  mock.state.settings.keyDelayMs = 5;
  const page = await show(`k=${mock.key}&tab=settings`);
  assert.equal(await page.isChecked('#set-slow'), true, 'a delay set elsewhere shows as on');
  assert.equal(await page.isChecked('#set-login'), true);
  assert.equal(await page.isChecked('#set-paused'), false);
  await page.click('#set-slow');
  await page.waitForFunction(() => !document.getElementById('set-slow').checked);
  await sleep(200);
  await page.click('#set-slow');
  await page.click('#set-paused');
  await page.click('#set-counts');
  await page.click('#set-login');
  await sleep(500);
  assert.deepEqual(mock.callsTo('/local/settings').map((c) => c.body),
    [{ keyDelayMs: 0 }, { keyDelayMs: 15 }, { paused: true }, { usageCounts: false }, { startWithWindows: false }]);
  assert.equal(await page.isChecked('#set-slow'), true);

  mock.fail['/local/settings'] = { status: 500, error: 'login item: permission denied' };
  await page.click('#set-login');
  await toastIs(page, 'login item: permission denied');
  assert.equal(await page.isChecked('#set-login'), false, 'the switch shows the setting as it is');
});

test('Export CSV downloads the file; Clear and Remove ask first', async () => {
  mock.state.log = [{ at: ZERO, code: 'A1', typed: 'A1', phone: 'P', status: 'typed' }];
  mock.state.phones = [{ id: 'p1', name: 'Pixel', pairedAt: ZERO, lastSeen: ZERO, scans: 3 }];
  const page = await show(`k=${mock.key}&tab=log`);
  const [download] = await Promise.all([page.waitForEvent('download'), button(page, 'Export CSV').click()]);
  assert.match(download.suggestedFilename(), /^tallowin-linux-log-\d{4}-\d{2}-\d{2}\.csv$/);
  assert.equal(mock.callsTo('/local/log.csv')[0].headers['x-tl-local'], mock.key, 'the key is in the header');
  assert.equal(new URL(page.url()).pathname, '/', 'the page stays');

  const asked = [];
  let answer = false;
  page.on('dialog', (d) => { asked.push(d.message()); answer ? d.accept() : d.dismiss(); });
  await button(page, 'Clear').click();
  await page.click('#tab-phones');
  await page.getByRole('button', { name: 'Remove Pixel' }).click();
  await sleep(300);
  assert.deepEqual(asked, ['Clear the scan log on this Mac?', 'Remove Pixel? It will need to pair again.']);
  assert.equal(mock.callsTo('/local/clear-log').length + mock.callsTo('/local/unpair').length, 0);
  answer = true;
  await page.getByRole('button', { name: 'Remove Pixel' }).click();
  await page.waitForSelector('text=No phones yet.');
  await page.click('#tab-log');
  await button(page, 'Clear').click();
  await page.waitForSelector('text=No scans yet. Pair a phone and scan a barcode.');
  assert.deepEqual(mock.callsTo('/local/unpair').map((c) => c.body), [{ id: 'p1' }]);
  assert.deepEqual(mock.callsTo('/local/clear-log').map((c) => c.body), [{}]);
});

test('the accessibility banner goes away by itself when typing is allowed', async () => {
  mock.state.access = { known: true, trusted: false };
  const page = await show(`k=${mock.key}`);
  assert.equal(await page.isVisible('#access'), true);
  await button(page, 'Open Accessibility settings').click();
  await toastIs(page, 'Turn on Tallowin in the list, then come back.');
  mock.state.access.trusted = true;
  await toastIs(page, 'Typing is allowed. Scan a barcode on your phone.');
  assert.equal(await page.isVisible('#access'), false);
  await sleep(1700);
  assert.equal((await open.toasts()).filter((t) => t.startsWith('Typing is allowed')).length, 1);
});

test('a trusted start raises no toast; an unknown permission shows no banner', async () => {
  mock.state.access = { known: false, trusted: false };
  const page = await show(`k=${mock.key}`);
  await sleep(1700);
  assert.equal(await page.isVisible('#access'), false);
  mock.state.access = { known: true, trusted: true };
  await sleep(1700);
  assert.deepEqual(await open.toasts(), []);
});

test('update bar and first-run banner, in their order, with their actions; a public network is no banner of the Mac family', async () => {
  mock.state.update = { version: '1.0.3', notes: 'Faster pairing.' };
  mock.state.network = 'public';
  mock.state.networkName = 'Shop Wi-Fi';
  mock.state.onboarded = false;
  mock.state.access = { known: true, trusted: false };
  mock.state.pending = [{ id: 'r', phone: 'a'.repeat(32), name: 'Anna', check: '1234', status: 'pending', at: ZERO, ip: '' }];
  const page = await show(`k=${mock.key}`);
  const order = await page.$$eval('#banners .banner', (bs) => bs.filter((b) => b.offsetParent).map((b) => b.textContent.trim().slice(0, 20)));
  // Only the PC build reads network profiles: a Mac-family page never shows the Windows banner.
  assert.deepEqual(order, ['Anna wants to type o', 'Tallowin 1.0.3 is av', 'Allow Tallowin to ty', 'Tallowin opens at lo']);
  assert.match(await page.textContent('#update'), /Tallowin 1\.0\.3 is available\. Faster pairing\.Use the menu-bar icon: Download update/);
  assert.equal(await page.textContent('#network'), '');

  await button(page, 'Turn off counts').click();
  await toastIs(page, 'Usage counts are off.');
  await button(page, "Don't open at login").click();
  await toastIs(page, "Tallowin won't open at login.");
  await page.click('#firstrun >> text=OK');
  await page.waitForSelector('#firstrun', { state: 'hidden' });
  assert.deepEqual(mock.calls.filter((c) => c.method === 'POST').map((c) => [c.path, c.body]), [
    ['/local/settings', { usageCounts: false }], ['/local/settings', { startWithWindows: false }],
    ['/local/onboarded', {}]]);
});

test('the PC page shows a public network with its action', async () => {
  mock.page = pageWith('<html lang="en" data-platform="PC">');
  mock.state.network = 'public';
  mock.state.networkName = 'Shop Wi-Fi';
  const page = await show(`k=${mock.key}`);
  assert.equal(await page.title(), 'Tallowin for PC');
  assert.match(await page.textContent('#network'), /^Windows is treating this Wi-Fi as Public \(Shop Wi-Fi\), so it blocks your phone\./);

  mock.fail['/local/make-private'] = { status: 500, error: 'Windows still lists this network as Public' };
  await button(page, 'Make it Private').click();
  await toastIs(page, 'Windows still lists this network as Public');
  assert.equal(await button(page, 'Make it Private').isEnabled(), true);
  delete mock.fail['/local/make-private'];
  await button(page, 'Make it Private').click();
  await toastIs(page, 'This network is Private now. Try your phone again.');
  await page.waitForSelector('#network .banner', { state: 'detached' });
  assert.deepEqual(mock.calls.filter((c) => c.method === 'POST').map((c) => [c.path, c.body]), [
    ['/local/make-private', {}], ['/local/make-private', {}]]);
});

// What the Mac build says and the Linux build must not.
const MAC_WORDS = /\bMac\b|macOS|System Settings|menu bar|menu-bar|Windows|Accessibility settings/;

test('the Linux page says this computer and the tray in every banner, the help and the restarted page', async () => {
  mock.page = pageWith(LINUX_ROOT);
  mock.state.update = { version: '1.0.3', notes: 'Faster pairing.' };
  mock.state.network = 'public';
  mock.state.onboarded = false;
  mock.state.access = { known: true, trusted: false };
  mock.state.lanError = 'listen tcp :8790: address already in use';
  mock.state.pending = [{ id: 'r', phone: 'a'.repeat(32), name: 'Anna', check: '1234', status: 'pending', at: ZERO, ip: '192.168.1.7' }];
  const page = await show(`k=${mock.key}`);
  await page.waitForSelector('#access', { state: 'visible' });
  assert.equal(await page.title(), 'Tallowin for Linux');
  assert.equal(await page.textContent('#title'), 'Tallowin for Linux');
  assert.match(await page.textContent('#access'), /Tallowin can't type: it can't reach the X11 display\./);
  assert.equal(await page.locator('[data-action=open-access]').count(), 0);
  assert.match(await page.textContent('#update'), /Use the tray icon: Download update$/);
  assert.equal(await page.textContent('#network'), '');
  assert.match(await page.textContent('#lanerror'), /so phones can't reach this computer\./);
  assert.match(await page.textContent('#pending'), /^Anna wants to type on this computer \(from 192\.168\.1\.7\)/);
  assert.match(await page.textContent('#firstrun'), /so your phone can always reach this computer\./);
  for (const tab of ['pair', 'log', 'phones', 'settings']) {
    await page.click(`#tab-${tab}`);
    assert.doesNotMatch(await visibleText(page), MAC_WORDS, tab);
    assert.doesNotMatch(await visibleText(page), /\bPC\b/, tab);
  }
  assert.match(await page.textContent('#sec-settings'), /Phone says it can't reach this computer\?/);
  assert.equal(await page.textContent('label[for=set-name]'), 'Computer name shown on phones');
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await page.click('#tab-log');
  await button(page, 'Clear').click();
  await sleep(300);
  assert.deepEqual(asked, ['Clear the scan log on this computer?']);

  // The program restarted: the way back names the tray, and starting Tallowin again.
  mock.key = 'cd'.repeat(24);
  await page.waitForSelector('#gone', { state: 'visible', timeout: 4000 });
  assert.equal(await page.textContent('#gone p'), 'This page no longer works. Click the Tallowin icon in the tray and choose Open Tallowin, or start Tallowin again.');
  assert.doesNotMatch(await visibleText(page), MAC_WORDS);
});

test('links ask the program to open them; an unknown link becomes a toast', async () => {
  const page = await show(`k=${mock.key}&tab=settings`);
  await page.click('text=More help');
  await page.click('text=Privacy');
  await page.click('#tab-pair');
  await page.click('text=Google Play');
  await page.click('text=App Store');
  await page.click('#tab-settings');
  mock.fail['/local/open'] = { status: 400, error: 'unknown link' };
  await page.click('text=Free barcode tools and guides');
  await toastIs(page, 'unknown link');
  assert.deepEqual(mock.callsTo('/local/open').map((c) => c.body.what), ['help', 'privacy', 'play', 'ios', 'tools']);
  assert.equal(new URL(page.url()).hash, '#tab=settings');
});

test('every call carries the key header and JSON; the QR image comes through one and shows from memory', async () => {
  const page = await show(`k=${mock.key}`);
  await page.waitForSelector('#qrbox:not(.broken) #qr[src]', { state: 'attached' });
  await page.click('#tab-settings');
  await page.click('#set-paused');
  await sleep(300);
  assert.ok(mock.callsTo('/local/qr.png').length >= 1);
  for (const c of mock.calls) {
    assert.equal(c.headers['x-tl-local'], mock.key, c.path);
    assert.equal(c.headers['content-type'], 'application/json', c.path);
  }
  assert.match(await page.getAttribute('#qr', 'src'), /^data:image\/png;base64,/);
  const qrCalls = open.requests.filter((u) => u.includes('/local/qr.png')).map((u) => new URL(u));
  assert.ok(qrCalls.length >= 1);
  for (const u of qrCalls) {
    assert.deepEqual([...u.searchParams.keys()], ['t']);
    assert.ok(Math.abs(Number(u.searchParams.get('t')) - Date.now()) < 60000);
  }
});

test('the key leaves the address at once and serves only this tab, through its reloads', async () => {
  const page = await show(`k=${mock.key}&tab=log`);
  assert.equal(page.url(), `${mock.origin}/#tab=log`);
  for (const url of await historyURLs(page)) assert.ok(!url.includes(mock.key), `history holds ${url}`);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  assert.equal(await page.textContent('#status'), '');
  assert.equal(await page.isVisible('#sec-log'), true);

  // Another tab of the same browser has no key: it is kept for the tab it came in, only.
  const other = await open.context.newPage();
  await other.goto(mock.url('tab=pair'));
  await other.waitForSelector('#gone', { state: 'visible' });
  assert.equal(await other.textContent('#gone h2'), 'Open Tallowin from its icon');
  await other.close();

  // A new start's key in the address wins over the kept one.
  mock.key = 'cd'.repeat(24);
  await page.goto(mock.url(`k=${mock.key}`));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  assert.equal(await page.textContent('#status'), '');
  assert.equal(new URL(page.url()).hash, '');
});

test('no serious or critical accessibility findings, light and dark, every tab, every banner', async () => {
  mock.state.update = { version: '1.0.3', notes: 'Faster pairing.' };
  mock.state.network = 'public';
  mock.state.onboarded = false;
  mock.state.access = { known: true, trusted: false };
  mock.state.pending = [{ id: 'r', phone: 'a'.repeat(32), name: 'Anna', check: '1234', status: 'pending', at: ZERO, ip: '' }];
  mock.state.log = [{ at: ZERO, code: 'A1', typed: 'A1', phone: 'P', window: 'Excel', status: 'typed' },
    { at: ZERO, code: 'B2', typed: '', phone: 'P', status: 'paused' }, { at: ZERO, code: 'C', typed: 'C', phone: 'P', status: 'x' }];
  mock.state.phones = [{ id: 'p1', name: 'Pixel', pairedAt: ZERO, lastSeen: ZERO, scans: 3 }];
  for (const colorScheme of ['light', 'dark']) {
    const page = await show(`k=${mock.key}`, { colorScheme });
    for (const tab of ['pair', 'log', 'phones', 'settings']) {
      await page.click(`#tab-${tab}`);
      assert.deepEqual(await axeViolations(page), [], `${colorScheme} ${tab}`);
    }
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(ring, 'none', 'the focused control shows a ring');
    await open.context.close();
    open = null;
  }
});

test('the settings work from the keyboard alone', async () => {
  const page = await show(`k=${mock.key}`);
  await page.focus('#tab-pair');
  await page.keyboard.press('End');
  assert.equal(await page.isVisible('#sec-settings'), true);
  let reached = false;
  for (let i = 0; i < 30 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement.id === 'set-slow');
  }
  assert.ok(reached, 'Tab reaches the Type slower switch');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.getElementById('set-slow').checked);
  await sleep(200);
  assert.deepEqual(mock.callsTo('/local/settings').map((c) => c.body), [{ keyDelayMs: 15 }]);
});
