// The page's access key stays with this user: after a start, a second start and a page opened
// for a pairing request, no process's command line holds it, and the browser is given a launch
// file that only this user can read and that leads to the page, in a real browser. Only a
// terminal the user started it from is told the address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, freePort, installation, launchTarget, testEnv } from './lib.mjs';
import { historyURLs, launch, openPage, pairAttempt } from './page_lib.mjs';

const ORIGIN = 'http://127.0.0.1:8791';
let home, data, env, prog, output = '', key = '', lanPort, browser;

// Every process's command line, by process id.
function commandLines() {
  const out = new Map();
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      out.set(pid, readFileSync(`/proc/${pid}/cmdline`).toString().replaceAll('\0', ' '));
    } catch {
      // Ended meanwhile.
    }
  }
  return out;
}

const openerArgs = () => {
  const f = join(home, 'opened.txt');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
};

async function until(pred, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${output}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Waits for the opener's call number `n` and looks at every command line while it still runs.
async function openedWithoutKey(n) {
  await until(() => openerArgs().length >= n, `open number ${n}`);
  const lines = commandLines();
  const opener = [...lines.values()].filter((c) => c.includes('xdg-open'));
  assert.ok(opener.length > 0, 'the opener still runs while the command lines are read');
  for (const [pid, line] of lines) assert.ok(!line.includes(key), `process ${pid}: ${line}`);
  const arg = openerArgs()[n - 1];
  assert.equal(arg, `file://${join(data, 'open.html')}`);
  assert.equal(statSync(join(data, 'open.html')).mode & 0o777, 0o600);
  return arg;
}

before(async () => {
  browser = await launch();
  home = mkdtempSync(join(tmpdir(), 'tallowin-key-'));
  data = mkdtempSync(join(tmpdir(), 'tallowin-key-data-'));
  lanPort = await freePort();
  writeFileSync(join(data, 'config.json'), JSON.stringify(installation({ settings: { port: lanPort } })), { mode: 0o600 });
  // No display: a pairing request cannot get its dialog, so the program opens the page.
  env = testEnv(home);
  delete env.DISPLAY;
  // An opener that records every argument and stays a moment, as a browser's opener does.
  writeFileSync(join(home, 'bin', 'xdg-open'),
    `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${join(home, 'opened.txt')}'; done\nsleep 3\n`, { mode: 0o755 });
  prog = spawn(BIN, ['--data', data, '--no-tray'], { stdio: ['ignore', 'pipe', 'pipe'], env });
  prog.stdout.on('data', (d) => (output += d));
  prog.stderr.on('data', (d) => (output += d));
  const url = await until(() => existsSync(join(data, 'instance.json')) &&
    JSON.parse(readFileSync(join(data, 'instance.json'), 'utf8')).URL, 'instance.json');
  key = new URL(url).hash.match(/^#k=([0-9a-f]{48})$/)[1];
});

after(async () => {
  await browser?.close();
  if (prog && prog.exitCode === null) {
    const ended = new Promise((r) => prog.on('exit', (code) => r(code)));
    prog.kill('SIGINT');
    assert.equal(await ended, 0, output);
  }
});

test('a start opens its page without the key on any command line', async () => {
  const arg = await openedWithoutKey(1);
  assert.equal(launchTarget(arg), `${ORIGIN}/#k=${key}&tab=pair`);
  assert.ok(!output.includes(key), 'not printed when standard error is no terminal');
});

test('a second start opens the running copy\'s page the same way', async () => {
  const second = spawn(BIN, ['--data', data, '--background'], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let out = '';
  second.stderr.on('data', (d) => (out += d));
  const code = await new Promise((r) => second.on('exit', r));
  assert.equal(code, 0, out);
  const arg = await openedWithoutKey(2);
  assert.equal(launchTarget(arg), `${ORIGIN}/#k=${key}`);
});

test('a start from a terminal still prints the address there, for opening it by hand', async () => {
  const before = openerArgs().length;
  const run = spawn('script', ['-qec', `'${BIN}' --data '${data}' --background`, '/dev/null'],
    { stdio: ['ignore', 'pipe', 'pipe'], env });
  let out = '';
  run.stdout.on('data', (d) => (out += d));
  const code = await new Promise((r) => run.on('exit', r));
  assert.equal(code, 0, out);
  assert.match(out, new RegExp(`^Tallowin: ${ORIGIN}/#k=${key}\\r?$`, 'm'));
  await openedWithoutKey(before + 1);
});

test('a pairing request that gets no dialog opens the page without the key on any command line', async () => {
  const attempt = await pairAttempt(lanPort, 'Visitor');
  assert.equal(attempt.status, 202, JSON.stringify(attempt.answer));
  const arg = await openedWithoutKey(4);
  assert.equal(launchTarget(arg), `${ORIGIN}/#k=${key}&tab=pair`);

  // The launch file in a real browser: it gives way to the page, which drops the key from its
  // address and its history and shows the request.
  const open = await openPage(browser, arg);
  const { page, requests, errors, context } = open;
  await page.waitForURL(`${ORIGIN}/#tab=pair`);
  await page.waitForSelector('#pending .banner');
  assert.equal(await page.textContent('#status'), '');
  assert.equal(await page.textContent('#pending strong'), 'Visitor');
  const history = await historyURLs(page);
  assert.equal(history.at(-1), `${ORIGIN}/#tab=pair`);
  for (const url of history) assert.ok(!url.includes(key) && !url.startsWith('file:'), `history holds ${url}`);
  await page.waitForSelector('#qrbox:not(.broken) #qr[src]', { state: 'visible' });
  assert.deepEqual(errors, []);
  for (const url of requests) {
    assert.ok(url === arg || url.startsWith(ORIGIN + '/') || url.startsWith('data:'), `request to ${url}`);
    if (url !== arg) assert.ok(!url.includes(key), `the key in ${url}`);
  }
  await context.close();
});
