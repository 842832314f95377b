// The control page in the system's Chromium against the running program: tabs, the key, the
// Linux wording, a pairing allowed from the page, the settings, the CSV download, the removals,
// accessibility, screenshots, and no request to any other address.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { hostname } from 'node:os';
import { freePort, signedPost, startProgram, testPhone, installation } from './lib.mjs';
import { axeViolations, launch, LINUX_ROOT, openPage, pairAttempt, polls, shoot, sleep, visibleText } from './page_lib.mjs';

const ORIGIN = 'http://127.0.0.1:8791';
// Short enough to pass the program's 40-character name limit with a suffix.
const MARKUP = '<img src=x onerror=__owned=1> & "Q"';
let browser, prog, lanPort, phone, open;

// The computer's own name as the program takes it: on a Mac the ComputerName (then the
// LocalHostName) that scutil keeps, elsewhere the host name without ".local".
function ownName() {
  if (process.platform === 'darwin') {
    for (const key of ['ComputerName', 'LocalHostName']) {
      try {
        const name = execFileSync('/usr/sbin/scutil', ['--get', key], { encoding: 'utf8' }).trim();
        if (name) return name;
      } catch {
        // not set: the next source
      }
    }
  }
  return hostname().replace(/\.local$/, '');
}

before(async () => {
  browser = await launch();
  lanPort = await freePort();
  phone = testPhone();
  prog = await startProgram({
    args: ['--background'],
    config: installation({
      onboarded: true,
      settings: { port: lanPort, pcName: 'Front desk', paused: true, keyDelayMs: 0 },
      phones: [{ ...phone.record, name: MARKUP }],
    }),
  });
  // A paused scan leaves a log entry without typing anything on this machine.
  const res = await signedPost(lanPort, phone, '/api/scan', JSON.stringify({ id: 's1', code: '4006381333931', format: 'EAN_13' }));
  assert.equal(res.status, 200, res.body.toString());
});

after(async () => {
  await browser?.close();
  if (prog) {
    const { code } = await prog.stop();
    assert.equal(code, 0, prog.output());
  }
});

afterEach(async () => {
  if (!open) return;
  const { context, requests, errors } = open;
  open = null;
  assert.deepEqual(errors, [], 'no script errors');
  assert.ok(requests.length > 0);
  for (const url of requests) {
    assert.ok(url.startsWith(ORIGIN + '/') || url.startsWith('data:') || url.startsWith(`blob:${ORIGIN}/`), `request to ${url}`);
    assert.ok(!url.includes(prog.localKey), `the key in ${url}`);
  }
  await context.close();
});

async function show(hash, opts) {
  open = await openPage(browser, `${ORIGIN}/#${hash}`, opts);
  await open.page.waitForFunction(() => document.getElementById('version').textContent !== '' ||
    document.getElementById('status').textContent !== '' || !document.getElementById('gone').hidden);
  return open.page;
}

// What the Mac build says and the Linux build must not.
const MAC_WORDS = /\bMac\b|macOS|System Settings|menu bar|menu-bar|Windows/;
const button = (page, name) => page.getByRole('button', { name, exact: true });
const toastIs = (page, text) => page.waitForFunction((t) => {
  const e = document.getElementById('toast');
  return !e.hidden && e.textContent === t;
}, text, { timeout: 4000 });

test('the pairing tab by default, the scan log with tab=log', async () => {
  let page = await show(`k=${prog.localKey}`);
  assert.deepEqual(await page.$$eval('[data-section]:not([hidden])', (s) => s.map((e) => e.id)), ['sec-pair']);
  assert.equal(await page.getAttribute('#tab-pair', 'aria-selected'), 'true');
  await page.waitForSelector('#qrbox:not(.broken) #qr[src]', { state: 'visible' });
  assert.equal(await page.$eval('#qr', (i) => i.naturalWidth), 320, 'the QR image is the program\'s');
  await open.context.close();
  open = null;
  page = await show(`k=${prog.localKey}&tab=log`);
  assert.deepEqual(await page.$$eval('[data-section]:not([hidden])', (s) => s.map((e) => e.id)), ['sec-log']);
  assert.deepEqual(await page.$$eval('#log-rows td.mono', (t) => t.map((e) => e.textContent)), ['4006381333931', '']);
  assert.equal(await page.textContent('#log-rows .label'), 'paused');
});

test('without the key or with an old one, the page says only where to open it, in the Linux wording', async () => {
  for (const [hash, heading] of [['tab=pair', 'Open Tallowin from its icon'], [`k=${'0'.repeat(48)}&tab=settings`, 'Tallowin restarted']]) {
    const page = await show(hash);
    await page.waitForSelector('#gone', { state: 'visible' });
    assert.equal(await page.textContent('#gone h2'), heading);
    assert.match(await page.textContent('#gone p'), /Click the Tallowin icon in the tray and choose Open Tallowin, or start Tallowin again\.$/);
    const text = await visibleText(page);
    assert.doesNotMatch(text, MAC_WORDS, hash);
    assert.doesNotMatch(text, /\bPC\b/, hash);
    assert.equal(await page.isVisible('#sec-settings'), false);
    await open.context.close();
    open = null;
  }
  assert.equal(prog.config().settings.paused, true, 'nothing changed');
});

test('the program serves the page with its platform word and its words on the root element', async () => {
  const res = await fetch(`${ORIGIN}/`);
  const html = await res.text();
  assert.ok(html.startsWith('<!doctype html>\n' + LINUX_ROOT + '\n'), html.slice(0, 400));
  assert.match(html, /<title>Tallowin for Linux<\/title>/);
});

test('the page speaks Linux: Tallowin for Linux and this computer on every tab and in the help, no word of the Mac or of Windows', async () => {
  const page = await show(`k=${prog.localKey}`);
  assert.equal(await page.title(), 'Tallowin for Linux');
  assert.equal(await page.textContent('#title'), 'Tallowin for Linux');
  for (const tab of ['pair', 'log', 'phones', 'settings']) {
    await page.click(`#tab-${tab}`);
    const text = await visibleText(page);
    assert.doesNotMatch(text, /\bPC\b/, tab);
    assert.doesNotMatch(text, MAC_WORDS, tab);
  }
  // Hidden blocks too, which a later state could show: only the PC build's stay in the page.
  const texts = await page.evaluate(() => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (n.parentElement.closest('script, style, .win-only')) continue;
      out.push(n.textContent);
    }
    return out.join(' ');
  });
  assert.doesNotMatch(texts, /\bMac\b|macOS|System Settings|menu bar|menu-bar|Accessibility settings/);
  const help = await page.textContent('#sec-settings .card:last-of-type');
  assert.match(help, /Phone says it can't reach this computer\?/);
  assert.match(help, /firewall runs here \(ufw, firewalld\), it must let port 8790 in/);
  assert.match(help, /X11 display of your desktop session/);
  assert.equal(await page.textContent('label[for=set-login]'), 'Open at login');
  assert.equal(await page.textContent('label[for=set-name]'), 'Computer name shown on phones');
  assert.match(await page.textContent('#sec-pair'), /next to Front desk and click Allow on this computer/);
  assert.match(await page.textContent('#addr'), new RegExp(`:${lanPort}$`));
});

test('a pairing attempt shows within 1.5 s; Allow pairs it, then the notice shows once', async () => {
  // The page's clock is the test's: one poll interval is 1.5 s of it, however long the state
  // answer takes under the sanitizers.
  const page = await show(`k=${prog.localKey}`, { clock: true });
  await page.clock.pauseAt(Date.now() + 1000);
  const attempt = await pairAttempt(lanPort, `${MARKUP} 2`);
  assert.equal(attempt.status, 202, JSON.stringify(attempt.answer));
  await polls(page, 1);
  await page.waitForSelector('#pending .banner');
  assert.equal(await page.textContent('#pending strong'), `${MARKUP} 2`);
  assert.equal(await page.textContent('#pending .check'), attempt.answer.check);
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  await button(page, 'Allow').click();
  const notice = `${MARKUP} 2 is paired. Scan a barcode on the phone and it types here.`;
  await toastIs(page, notice);
  await polls(page, 2);
  assert.deepEqual(await open.toasts(), ['Allowed.', notice]);
  assert.equal(await page.$$eval('#pending .banner', (b) => b.length), 0);
  assert.ok(prog.config().phones.some((p) => p.id === attempt.phone));
});

test('phone names with markup show as text', async () => {
  const page = await show(`k=${prog.localKey}&tab=phones`);
  const names = await page.$$eval('#phone-rows tr td:first-child', (t) => t.map((e) => e.textContent));
  assert.deepEqual(names, [MARKUP, `${MARKUP} 2`]);
  assert.equal(await page.$$eval('img', (i) => i.length), 1, 'only the QR image');
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  const cells = await page.$$eval('#phone-rows tr:first-child td', (t) => t.map((e) => e.textContent));
  assert.equal(cells[1], await page.evaluate(() => new Date('2026-01-02T03:04:05Z').toLocaleString()));
  assert.equal(cells[3], '0');
});

test('the name field keeps its text while focused; Save stores it', async () => {
  const page = await show(`k=${prog.localKey}&tab=settings`);
  assert.equal(await page.inputValue('#set-name'), 'Front desk');
  await page.fill('#set-name', 'Back office');
  await sleep(3300);
  assert.equal(await page.inputValue('#set-name'), 'Back office');
  await button(page, 'Save').click();
  await toastIs(page, 'Saved.');
  assert.equal(prog.config().settings.pcName, 'Back office');
  await page.click('#tab-pair');
  assert.equal(await page.textContent('#pc-name'), 'Back office');

  // Cleared (or only spaces), the name is the computer's own again, shown as the placeholder.
  const own = ownName();
  await page.click('#tab-settings');
  for (const blank of ['', '   ']) {
    await page.fill('#set-name', blank);
    await button(page, 'Save').click();
    await toastIs(page, 'Saved.');
    assert.equal(prog.config().settings.pcName ?? '', '');
    await page.waitForFunction(() => document.activeElement !== document.getElementById('set-name'));
    await page.click('#tab-pair');
    await page.waitForFunction((n) => document.getElementById('pc-name').textContent === n, own);
    await page.click('#tab-settings');
    assert.equal(await page.inputValue('#set-name'), '');
    assert.equal(await page.getAttribute('#set-name', 'placeholder'), own);
  }
  await page.fill('#set-name', 'Back office');
  await button(page, 'Save').click();
  await toastIs(page, 'Saved.');
});

test('Type slower sends 15, then 0', async () => {
  const page = await show(`k=${prog.localKey}&tab=settings`);
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/local/settings')) sent.push(JSON.parse(r.postData())); });
  assert.equal(await page.isChecked('#set-slow'), false);
  await page.click('#set-slow');
  await page.waitForFunction(() => document.getElementById('set-slow').checked);
  await sleep(300);
  assert.equal(prog.config().settings.keyDelayMs, 15);
  await page.click('#set-slow');
  await sleep(300);
  assert.equal(prog.config().settings.keyDelayMs ?? 0, 0);
  assert.deepEqual(sent, [{ keyDelayMs: 15 }, { keyDelayMs: 0 }]);
  // Paused stays on in the end, so the scans of later tests are logged without typing.
  await page.click('#set-paused');
  await sleep(300);
  assert.equal(prog.config().settings.paused ?? false, false);
  await page.click('#set-paused');
  await sleep(300);
  assert.equal(prog.config().settings.paused, true);
});

test('the key leaves the address; a reload of the tab keeps working, QR image included', async () => {
  const page = await show(`k=${prog.localKey}&tab=log`);
  assert.equal(page.url(), `${ORIGIN}/#tab=log`);
  assert.equal(await page.textContent('#status'), '');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  assert.equal(await page.textContent('#status'), '');
  assert.equal(page.url(), `${ORIGIN}/#tab=log`);
  await page.click('#tab-pair');
  await page.waitForSelector('#qrbox:not(.broken) #qr[src]', { state: 'visible' });
  assert.equal(await page.$eval('#qr', (i) => i.naturalWidth), 320);
  assert.match(await page.getAttribute('#qr', 'src'), /^data:image\/png;base64,/);
});

test('Export CSV downloads the scan log', async () => {
  const page = await show(`k=${prog.localKey}&tab=log`);
  const [download] = await Promise.all([page.waitForEvent('download'), button(page, 'Export CSV').click()]);
  const d = new Date();
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  assert.equal(download.suggestedFilename(), `tallowin-linux-log-${day}.csv`);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  const csv = Buffer.concat(chunks).toString();
  assert.ok(csv.startsWith('\ufeffTime,Code,Typed,Format,Phone,Window,Status\n'), csv);
  assert.match(csv, /,4006381333931,,EAN_13,/);
  assert.equal(new URL(page.url()).pathname, '/', 'the page stays');
});

test('Remove and Clear ask first', async () => {
  const page = await show(`k=${prog.localKey}&tab=phones`);
  const asked = [];
  let yes = false;
  page.on('dialog', (d) => { asked.push(d.message()); yes ? d.accept() : d.dismiss(); });
  await page.getByRole('button', { name: `Remove ${MARKUP}`, exact: true }).click();
  await page.click('#tab-log');
  await button(page, 'Clear').click();
  await sleep(1700);
  assert.deepEqual(asked, [`Remove ${MARKUP}? It will need to pair again.`, 'Clear the scan log on this computer?']);
  assert.equal(prog.config().phones.length, 2);
  assert.equal(await page.$$eval('#log-rows tr', (r) => r.length), 1);

  // Screenshots with a log and a phone list, before they are removed.
  for (const [i, code] of ['=SUM(A1:A9)', 'ABC-12345-XYZ', '0123456789012345678901234567890123456789'].entries()) {
    const res = await signedPost(lanPort, phone, '/api/scan', JSON.stringify({ id: `shot${i}`, code }));
    assert.equal(res.status, 200, res.body.toString());
  }
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, size] of [[1100, 'wide'], [600, 'narrow']]) {
      for (const tab of ['pair', 'log']) {
        const shot = await openPage(browser, `${ORIGIN}/#k=${prog.localKey}&tab=${tab}`, { colorScheme, width, height: 800 });
        await shot.page.waitForSelector('#qrbox:not(.broken) #qr[src]', { state: tab === 'pair' ? 'visible' : 'attached' });
        await shot.page.waitForFunction(() => document.getElementById('version').textContent !== '');
        await shoot(shot.page, `${tab}-${colorScheme}-${size}`);
        assert.deepEqual(shot.errors, []);
        for (const url of shot.requests) assert.ok(url.startsWith(ORIGIN + '/') || url.startsWith('data:'), url);
        for (const url of shot.requests) assert.ok(!url.includes(prog.localKey), url);
        await shot.context.close();
      }
    }
  }

  yes = true;
  await button(page, 'Clear').click();
  await page.waitForSelector('text=No scans yet. Pair a phone and scan a barcode.');
  await page.click('#tab-phones');
  await page.getByRole('button', { name: `Remove ${MARKUP}`, exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('#phone-rows tr').length === 1);
  assert.deepEqual(prog.config().phones.map((p) => p.name), [`${MARKUP} 2`]);
});

test('no serious or critical accessibility findings on any tab, light or dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await show(`k=${prog.localKey}`, { colorScheme });
    for (const tab of ['pair', 'log', 'phones', 'settings']) {
      await page.click(`#tab-${tab}`);
      assert.deepEqual(await axeViolations(page), [], `${colorScheme} ${tab}`);
    }
    await open.context.close();
    open = null;
  }
});
