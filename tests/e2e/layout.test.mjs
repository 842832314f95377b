// Typing follows the keyboard layout end to end: the running program types a paired phone's
// scans on a private Xvfb server while the layout is switched with setxkbmap between scans,
// into an X11 application that reads the events' text, then into one that reads only key
// codes and modifiers (as a remote-desktop or virtual-machine client does).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { freePort, request, signedPost, startProgram, installation, testPhone, startXvfb } from './lib.mjs';
import { launch, openPage, sleep } from './page_lib.mjs';

const LOCAL = 8791;
const RECEIVER = process.env.TALLOWIN_X_RECEIVER;
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const skip = have('Xvfb') && have('setxkbmap') ? false : 'needs Xvfb and setxkbmap';
let xvfb, display, receiver, prog, port, phone;
let received = '';
let lastTime = Date.now();

async function until(cond, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; got ${JSON.stringify(received)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function startReceiver(args) {
  receiver?.kill();
  received = '';
  receiver = spawn(RECEIVER, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  receiver.stdout.on('data', (d) => (received += d));
  await until(() => received === 'ready\n', 'the receiver');
  received = '';
}

function setLayout(layout) {
  const r = spawnSync('setxkbmap', ['-display', display, layout]);
  assert.equal(r.status, 0, `setxkbmap ${layout}: ${r.stderr}`);
}

// Sends one scan and waits until `want` has arrived (and nothing after it).
async function scan(text, want) {
  const body = JSON.stringify({ id: `layout-${lastTime}`, code: text, format: 'QR_CODE', steps: [{ t: 'text', v: text }, { t: 'enter' }] });
  lastTime = Math.max(Date.now(), lastTime + 1);
  const res = await signedPost(port, phone, '/api/scan', body, lastTime);
  assert.equal(res.status, 200, res.body.toString());
  assert.equal(JSON.parse(res.body).typed, `${text} ⏎`, prog.output());
  await until(() => Buffer.byteLength(received) >= Buffer.byteLength(want), 'the typed text');
  await new Promise((r) => setTimeout(r, 200));
  const got = received;
  received = '';
  return got;
}

async function settings(change) {
  const res = await request({
    port: LOCAL,
    method: 'POST',
    path: '/local/settings',
    headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': prog.localKey, 'Content-Type': 'application/json' },
    body: JSON.stringify(change),
  });
  assert.equal(res.status, 200, res.body.toString());
}

before(async () => {
  if (skip) return;
  assert.ok(RECEIVER, 'TALLOWIN_X_RECEIVER names the receiving X application');
  ({ server: xvfb, display } = await startXvfb());
  process.env.DISPLAY = display; // the program inherits it
  port = await freePort();
  phone = testPhone();
  // A file from before the setting existed: it types as key presses.
  prog = await startProgram({
    config: installation({ settings: { port, pcName: 'Front desk' }, phones: [phone.record] }),
  });
  assert.equal(prog.config().settings.typeAsKeys, true);
});

after(async () => {
  if (prog) {
    const { code } = await prog.stop();
    assert.equal(code, 0, prog.output());
  }
  receiver?.kill();
  xvfb?.kill();
});

const ascii = Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)).join('');
// ASCII symbols, accented letters some layouts have as keys, the euro sign (behind AltGr)
// and characters no layout has.
const mixed = `HA112 qwaz yz @#1 ${ascii} éèàçù ßüöÄ € 日本 😀`;

test('each scan arrives exactly while the layout changes between scans', { skip }, async () => {
  await startReceiver([]);
  for (const layout of ['us', 'fr', 'de', 'us']) {
    setLayout(layout);
    assert.equal(await scan(mixed, `${mixed}\n`), `${mixed}\n`, layout);
  }
  // Off: every character as the Unicode event's stand-in, and still exactly.
  await settings({ typeAsKeys: false });
  assert.equal(prog.config().settings.typeAsKeys, false);
  setLayout('de');
  assert.equal(await scan(mixed, `${mixed}\n`), `${mixed}\n`, 'setting off');
  await settings({ typeAsKeys: true });
});

test('an application reading only key codes gets everything the layout types', { skip }, async () => {
  await startReceiver(['--keys']);
  const keys = {
    us: `HA112 qwaz yz ${ascii}`,
    fr: 'HA112 qwaz yz &é"\'(-è_çà)= 1234567890 °+ azertyuiop$£ qsdfghjklmù%* wxcvbn,;:! ?./§ <> µ',
    de: 'HA112 qwaz yz 1234567890ß !"§$%&/()=? qwertzuiopü+* asdfghjklöä#\' yxcvbnm,.- ;:_ <> ÜÖÄ °',
  };
  for (const [layout, text] of Object.entries(keys)) {
    setLayout(layout);
    assert.equal(await scan(text, `${text}\n`), `${text}\n`, layout);
  }
});

test('the Settings tab switches typing as key presses off and on', { skip }, async () => {
  const browser = await launch();
  try {
    const { page, errors } = await openPage(browser, `http://127.0.0.1:${LOCAL}/#k=${prog.localKey}&tab=settings`);
    const sw = page.getByRole('switch', { name: 'Type as key presses (for remote desktops and virtual machines)' });
    await page.waitForFunction(() => document.getElementById('set-keys').checked);
    await sw.click();
    await page.waitForFunction(() => !document.getElementById('set-keys').checked);
    await sleep(300);
    assert.equal(prog.config().settings.typeAsKeys, false);
    // After a reload the page shows what the program stored (the switch starts unchecked in
    // the markup, so the state must have arrived before it says anything).
    const loaded = () => page.waitForFunction(() => document.getElementById('version').textContent !== '');
    await page.reload();
    await loaded();
    assert.equal(await sw.isChecked(), false, 'the page shows the stored setting');
    await sw.click();
    await page.waitForFunction(() => document.getElementById('set-keys').checked);
    await sleep(300);
    assert.equal(prog.config().settings.typeAsKeys, true);
    await page.reload();
    await loaded();
    assert.equal(await sw.isChecked(), true);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
