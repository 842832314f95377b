// The whole promise under Xvfb: start the program, pair tools/phone.mjs with the QR link from
// the page's state, scan, and the text arrives in the focused X11 application; after a
// restart the same phone scans again without pairing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN, freePort, request, testEnv, installation } from './lib.mjs';

const LOCAL = 8791;
const PHONE = fileURLToPath(new URL('../../tools/phone.mjs', import.meta.url));
const RECEIVER = process.env.TALLOWIN_X_RECEIVER;
const haveXvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { encoding: 'utf8' }).status === 0;
const children = [];

after(() => {
  for (const c of children.reverse()) if (c.exitCode === null) c.kill('SIGKILL');
});

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    children.push(x);
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
}

// The focused X11 application: writes each character it receives to its output.
function startReceiver(display) {
  return new Promise((resolve, reject) => {
    const r = spawn(RECEIVER, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
    children.push(r);
    let got = '';
    let ready = false;
    r.stdout.on('data', (d) => {
      got += d;
      if (!ready && got.startsWith('ready\n')) {
        ready = true;
        got = got.slice('ready\n'.length);
        resolve({ received: () => got });
      }
    });
    r.on('exit', () => reject(new Error('receiver ended')));
  });
}

function startProgram(home, data, display) {
  const child = spawn(BIN, ['--data', data, '--no-tray', '--background'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: testEnv(home, { DISPLAY: display }),
  });
  children.push(child);
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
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

function phone(file, port, ...args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [PHONE, '--file', file, '--host', '127.0.0.1', '--port', String(port), ...args],
      { timeout: 60000 }, (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

test('pair by the QR link, scan into the focused application, and again after a restart',
  { skip: !haveXvfb || !RECEIVER ? 'needs Xvfb and the X11 receiver' : false }, async () => {
    const display = await startXvfb();
    const receiver = await startReceiver(display);
    const home = mkdtempSync(join(tmpdir(), 'tallowin-promise-'));
    const data = join(home, 'data');
    mkdirSync(data, { recursive: true });
    const port = await freePort();
    writeFileSync(join(data, 'config.json'), JSON.stringify(installation({
      settings: { port, startWithWindows: false, usageCounts: false },
    })), { mode: 0o600 });
    const phoneFile = join(home, 'phone.json');
    const recordURL = () => existsSync(join(data, 'instance.json')) && JSON.parse(readFileSync(join(data, 'instance.json'), 'utf8')).URL;

    let prog = startProgram(home, data, display);
    const url = await until(() => {
      if (prog.child.exitCode !== null) throw new Error(`program ended: ${prog.output()}`);
      return recordURL();
    }, 'instance.json');
    const key = new URL(url).hash.match(/k=([0-9a-f]{48})/)[1];
    const res = await request({ port: LOCAL, path: '/local/state', headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': key } });
    assert.equal(res.status, 200, res.body.toString());
    const { pairLink } = JSON.parse(res.body);

    const paired = await phone(phoneFile, port, 'pair', '--link', pairLink, '--name', 'Till phone');
    assert.equal(paired.code, 0, paired.stderr);
    const scanned = await phone(phoneFile, port, 'scan', '4006381333931', '--enter');
    assert.equal(scanned.code, 0, scanned.stderr + prog.output());
    await until(() => receiver.received() === '4006381333931\n', `the scan in the receiver (got ${JSON.stringify(receiver.received())})`);

    prog.child.kill('SIGINT');
    assert.equal(await prog.exited, 0, prog.output());

    // The same phone, the same computer key: no pairing needed after the restart.
    prog = startProgram(home, data, display);
    await until(() => recordURL() && recordURL() !== url, 'the restart');
    const again = await phone(phoneFile, port, 'scan', 'ABC-123', '--tab');
    assert.equal(again.code, 0, again.stderr + prog.output());
    await until(() => receiver.received() === '4006381333931\nABC-123\t', `the second scan (got ${JSON.stringify(receiver.received())})`);
    prog.child.kill('SIGINT');
    assert.equal(await prog.exited, 0, prog.output());
  });
