// The whole program from its command line: first and second start, taken ports, the
// interrupt in no-tray mode and --version, each in a home folder of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { BIN, launchTarget, request, testEnv } from './lib.mjs';

const LOCAL = 8791;

function newHome() {
  return mkdtempSync(join(tmpdir(), 'tallowin-app-'));
}

// The default data folder of a home without XDG_CONFIG_HOME.
const dataOf = (home) => join(home, '.config', 'Tallowin');

function start(home, args = [], extra = {}) {
  const child = spawn(BIN, args, { stdio: ['ignore', 'pipe', 'pipe'], env: testEnv(home, extra) });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output };
}

async function until(pred, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// What the recording opener was given, and where each of those leads the browser.
const openerArgs = (home) => {
  const f = join(home, 'opened.txt');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
};
const opened = (home) => openerArgs(home).map(launchTarget);
const recordURL = (home) => {
  const f = join(dataOf(home), 'instance.json');
  return existsSync(f) ? JSON.parse(readFileSync(f, 'utf8')).URL : '';
};

async function pageAnswers() {
  try {
    const res = await request({ port: LOCAL, path: '/', headers: { Host: `127.0.0.1:${LOCAL}` } });
    return res.status === 200;
  } catch {
    return false;
  }
}

function listen(host, port) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(port, host, () => resolve(s));
  });
}

test('first start opens the pairing tab; a second start opens the first one\'s page', async () => {
  const home = newHome();
  const first = start(home);  // the README's command: menu-bar mode, default data folder
  const url = await until(() => recordURL(home), 'instance.json');
  assert.match(url, /^http:\/\/127\.0\.0\.1:8791\/#k=[0-9a-f]{48}$/);
  await until(() => opened(home).length === 1, 'the page to open');
  assert.deepEqual(opened(home), [`${url}&tab=pair`]);
  assert.ok(await pageAnswers());

  const second = start(home, ['--background']);
  const { code } = await second.exited;
  assert.equal(code, 0, second.output());
  await until(() => opened(home).length === 2, 'the hand-over');
  // Both opens use the one launch file, which now holds the hand-over's address.
  assert.deepEqual(opened(home), [url, url]);
  assert.equal(recordURL(home), url);
  // The opener only ever sees the launch file in the data folder, never the key.
  assert.deepEqual(openerArgs(home), [0, 1].map(() => `file://${join(dataOf(home), 'open.html')}`));

  // The session ends (logout): the menu-bar stand-in ends the program normally.
  first.child.kill('SIGTERM');
  const end = await first.exited;
  assert.equal(end.code, 0, first.output());
});

test('a taken page port ends with the port-in-use text and status 1', async () => {
  const home = newHome();
  const blocker = await listen('127.0.0.1', LOCAL);
  try {
    const p = start(home, ['--no-tray']);
    const { code } = await p.exited;
    assert.equal(code, 1, p.output());
    assert.match(p.output(), /Tallowin can't open its settings page \(port 8791 is in use\): .+/);
    assert.equal(recordURL(home), '');
    assert.deepEqual(opened(home), []);
  } finally {
    blocker.close();
  }
});

// The state answer, read as the page reads it.
async function state(url) {
  const key = new URL(url).hash.match(/k=([0-9a-f]+)/)[1];
  const res = await request({ port: LOCAL, path: '/local/state', headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': key } });
  assert.equal(res.status, 200);
  return JSON.parse(res.body);
}
const lanError = async (url) => (await state(url)).lanError;

test('a config.json that cannot be read is kept as .broken, logged, and told once on the next state', async () => {
  const home = newHome();
  const data = dataOf(home);
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const torn = '{"version": 1, "installId": "0123456789abcdef0123456789abcdef", "phones": [';
  writeFileSync(join(data, 'config.json'), torn, { mode: 0o600 });
  const p = start(home, ['--no-tray', '--background']);
  const url = await until(() => recordURL(home), 'instance.json');
  assert.equal(readFileSync(join(data, 'config.json.broken'), 'utf8'), torn);
  assert.match(readFileSync(join(data, 'tallowin.log'), 'utf8'),
    /config\.json could not be used \(.+\); kept as .*config\.json\.broken, started fresh: phones must pair again$/m);
  assert.equal((await state(url)).notice,
    "Tallowin couldn't read its settings file and started fresh; it is kept as config.json.broken. Pair your phones again.");
  assert.equal((await state(url)).notice, '', 'once');
  p.child.kill('SIGINT');
  assert.equal((await p.exited).code, 0, p.output());

  // The next start reads the fresh file: nothing to tell.
  const again = start(home, ['--no-tray', '--background']);
  const url2 = await until(() => { const u = recordURL(home); return u !== url && u; }, 'the second start');
  assert.equal((await state(url2)).notice, '');
  again.child.kill('SIGINT');
  assert.equal((await again.exited).code, 0, again.output());
});

async function phonesAnswer() {
  try {
    return (await request({ port: 8790, path: '/api/hello', headers: { Host: '127.0.0.1:8790' } })).status === 200;
  } catch {
    return false;
  }
}

test('a taken phone port keeps the page, logs why, shows it in the state, and is taken once it is free', async () => {
  const home = newHome();
  let blocker = await listen('0.0.0.0', 8790);
  try {
    const p = start(home, ['--no-tray', '--background']);
    const url = await until(() => recordURL(home), 'instance.json');
    assert.ok(await pageAnswers(), p.output());
    const logFile = join(dataOf(home), 'tallowin.log');
    assert.match(readFileSync(logFile, 'utf8'), /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} LAN listener on 8790: .+$/m);
    assert.match(await lanError(url), /in use/);

    // The other program lets the port go: within one 10-second retry phones get through.
    blocker.close();
    blocker = null;
    const freed = Date.now();
    await until(async () => (await lanError(url)) === '', 'the retry', 15000);
    console.log(`# phone port taken ${Date.now() - freed} ms after it was freed`);
    assert.ok(await phonesAnswer());
    assert.match(readFileSync(logFile, 'utf8'), /LAN listener on 8790: listening now$/m);
    p.child.kill('SIGINT');
    assert.equal((await p.exited).code, 0);
  } finally {
    blocker?.close();
  }
});

// Whether process `pid` catches SIGINT or has it blocked in a thread (for sigwait): bit 1 of
// the masks in /proc. A thread inside sigwait shows the signal unblocked, so look at all.
function takesSIGINT(pid) {
  const tasks = readdirSync(`/proc/${pid}/task`);
  return tasks.some((t) => {
    const status = readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
    return ['SigCgt', 'SigBlk'].some((k) => (BigInt(`0x${status.match(new RegExp(`^${k}:\\s*([0-9a-f]+)`, 'm'))[1]}`) & 2n) !== 0n);
  });
}

for (const [mode, args] of [['no-tray', ['--no-tray', '--background']], ['menu-bar', ['--background']]]) {
  test(`SIGINT in ${mode} mode ends with 0 and frees the lock`, async () => {
    const home = newHome();
    const p = start(home, args);
    const url = await until(() => recordURL(home), 'instance.json');
    // instance.json comes just before the wait for SIGINT begins: send it only once the
    // program takes it, as a user's Ctrl-C a moment later would be.
    await until(() => takesSIGINT(p.child.pid), 'the SIGINT handler');
    p.child.kill('SIGINT');
    const { code, signal } = await p.exited;
    assert.equal(code, 0, `${signal} ${p.output()}`);

    // The lock is free: the next start runs as the first instance, with a new access key.
    const again = start(home, args);
    await until(() => recordURL(home) && recordURL(home) !== url, 'a new instance.json');
    assert.ok(await pageAnswers());
    await until(() => takesSIGINT(again.child.pid), 'the SIGINT handler');
    again.child.kill('SIGINT');
    assert.equal((await again.exited).code, 0);
    assert.deepEqual(opened(home), []);
  });
}

test('a stray argument is refused with the usage before anything starts', () => {
  const home = newHome();
  const r = spawnSync(BIN, ['foo', '--version'], { env: testEnv(home), encoding: 'utf8' });
  assert.equal(r.status, 2);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /^tallowin: not a flag: foo\nUsage: tallowin /);
  assert.match(r.stderr, /^  --version +print the version and exit$/m);
  assert.deepEqual(readdirSync(home).sort(), ['bin']);
});

test('--version prints the version and creates nothing', () => {
  const home = newHome();
  const r = spawnSync(BIN, ['--version'], { env: testEnv(home), encoding: 'utf8' });
  assert.equal(r.status, 0);
  assert.equal(r.stdout, 'Tallowin for Linux 1.0.2\n');
  assert.deepEqual(readdirSync(home).sort(), ['bin']);
});
