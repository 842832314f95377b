// Each data file as a start may find it: too large, without a member the load needs, not
// readable for a moment, hostile in shape, or holding far more phones than can pair. Nothing
// the user had is lost: a file that cannot be used is kept aside byte for byte (and told
// once on the page), one that cannot be read now is left alone and the start ends with
// status 1, and a lost memory of answered scans is rebuilt from the scan log, so a resend is
// never typed twice (the instant typer records what reached the keyboard).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  mkdtempSync, writeFileSync, readFileSync, existsSync, openSync, closeSync, ftruncateSync,
  writeSync, statSync, chmodSync, chownSync, linkSync, readdirSync, rmSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installation, testPhone, signedPost, testEnv, localState } from './lib.mjs';

const BIN = process.env.TALLOWIN_INSTANT_BIN || process.env.TALLOWIN_BIN;
const PHONE_PORT = 8790;
const NOBODY = 65534;

const sha = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const typedLines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

// Starts the program on `data`; resolves once it answers, or with its exit when it ends first.
async function run(data, { home = mkdtempSync(join(tmpdir(), 'tallowin-home-')), asUser } = {}) {
  const typed = join(home, 'typed.txt');
  const env = testEnv(home, { TALLOWIN_TYPED_FILE: typed });
  const args = ['--data', data, '--no-tray', '--background'];
  const child = asUser === undefined
    ? spawn(BIN, args, { stdio: ['ignore', 'pipe', 'pipe'], env })
    : spawn('setpriv', [`--reuid=${asUser}`, `--regid=${asUser}`, '--clear-groups', BIN, ...args],
      { stdio: ['ignore', 'pipe', 'pipe'], env });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const instance = join(data, 'instance.json');
  const started = readFileSafe(instance);
  const deadline = Date.now() + 120000;
  for (;;) {
    if (child.exitCode !== null) return { code: await exited, output: () => output, typed };
    const now = readFileSafe(instance);
    if (now && now !== started) break;
    if (Date.now() > deadline) throw new Error(`program did not start: ${output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const key = new URL(JSON.parse(readFileSync(instance, 'utf8')).URL).hash.match(/k=([0-9a-f]+)/)[1];
  return {
    key, typed, home, output: () => output,
    async stop() {
      child.kill('SIGINT');
      assert.equal(await exited, 0, output);
    },
  };
}
function readFileSafe(p) { try { return readFileSync(p, 'utf8'); } catch { return ''; } }

function newData(config) {
  const data = mkdtempSync(join(tmpdir(), 'tallowin-e2e-'));
  if (config !== undefined) writeFileSync(join(data, 'config.json'), config, { mode: 0o600 });
  return data;
}

const scan = (phone, id, code) => signedPost(PHONE_PORT, phone, '/api/scan', JSON.stringify({ id, code }));
const status = (phone) => signedPost(PHONE_PORT, phone, '/api/status', '{}');

// A file the start could not use: kept byte for byte under NAME.broken, the program log says
// why and where, and the page is told once.
async function assertKeptAside(p, data, name, digest, notice) {
  assert.equal(sha(join(data, `${name}.broken`)), digest, `${name}.broken holds the file as it was`);
  assert.match(readFileSync(join(data, 'tallowin.log'), 'utf8'),
    new RegExp(`${name.replace('.', '\\.')} could not be used \\(.+\\); kept as .*${name.replace('.', '\\.')}\\.broken`));
  const first = (await localState(p.key)).notice;
  assert.ok(first.includes(notice), first);
  assert.equal((await localState(p.key)).notice, '', 'told once');
}

test('config.json over 64 MiB (one huge phone name) is kept aside whole, the start goes on', async () => {
  const phone = testPhone();
  const config = JSON.stringify(installation({ phones: [{ ...phone.record, name: 'x'.repeat(65 << 20) }] }));
  const data = newData(config);
  const digest = sha(join(data, 'config.json'));
  const p = await run(data);
  await assertKeptAside(p, data, 'config.json', digest, 'kept as config.json.broken');
  assert.equal(statSync(join(data, 'config.json.broken')).size, config.length);
  await p.stop();
});

test('config.json without installId is kept aside whole, with its phones and key', async () => {
  const phone = testPhone();
  const { installId, ...rest } = installation({ phones: [phone.record], pcKey: 'c2VjcmV0' });
  const data = newData(JSON.stringify(rest));
  const digest = sha(join(data, 'config.json'));
  const p = await run(data);
  await assertKeptAside(p, data, 'config.json', digest, 'Pair your phones again.');
  const kept = JSON.parse(readFileSync(join(data, 'config.json.broken'), 'utf8'));
  assert.deepEqual(kept.phones, [phone.record]);
  assert.equal(kept.pcKey, 'c2VjcmV0');
  await p.stop();
});

test('config.json unreadable for a moment: not replaced, status 1 and an alert naming it; the next start keeps everything', async () => {
  const phone = testPhone();
  const data = newData(JSON.stringify(installation({ phones: [phone.record], settings: { keyDelayMs: 3 } })));
  const home = mkdtempSync(join(tmpdir(), 'tallowin-home-'));
  const first = await run(data, { home });
  assert.equal((await status(phone)).status, 200);
  await first.stop();
  const path = join(data, 'config.json');
  const before = readFileSync(path);
  // A second name keeps the start from closing the mode to 0600; root reads any file, so the
  // program runs as another user then (its own folder and home given to it).
  linkSync(path, join(home, 'config.keep'));
  chmodSync(path, 0);
  let asUser;
  if (process.getuid() === 0) {
    asUser = NOBODY;
    for (const dir of [data, home]) {
      chownSync(dir, NOBODY, NOBODY);
      for (const f of readdirSync(dir, { recursive: true })) chownSync(join(dir, f), NOBODY, NOBODY);
    }
  }
  const denied = await run(data, { home, asUser });
  assert.equal(denied.code, 1, denied.output());
  assert.match(denied.output(), new RegExp(`Tallowin couldn't start: ${path}: open: Permission denied`));
  chmodSync(path, 0o600);
  assert.deepEqual(readFileSync(path), before);
  assert.ok(!existsSync(`${path}.broken`));
  const again = await run(data, { home, asUser });
  assert.equal(again.code, undefined, again.output && again.output());
  // Same computer key and phone: the phone's signed requests still pass.
  assert.equal((await status(phone)).status, 200);
  assert.equal(JSON.parse(readFileSync(path, 'utf8')).settings.keyDelayMs, 3);
  await again.stop();
});

test('scanlog.json over 64 MiB is kept aside whole and a new log started', async () => {
  const data = newData(JSON.stringify(installation()));
  const log = join(data, 'scanlog.json');
  const fd = openSync(log, 'w', 0o600);
  writeSync(fd, '[{"at":"2026-01-02T03:04:05Z","code":"kept","typed":"kept","phone":"P","status":"typed"}');
  closeSync(fd);
  const fd2 = openSync(log, 'r+');
  ftruncateSync(fd2, (64 << 20) + 1);
  closeSync(fd2);
  const digest = sha(log);
  const p = await run(data);
  await assertKeptAside(p, data, 'scanlog.json', digest, 'scan log');
  assert.deepEqual((await localState(p.key)).log ?? [], []);
  assert.equal(readFileSync(log, 'utf8'), 'null');
  await p.stop();
});

// Each way scanids.json can be lost; after each, a resend of the answered scan gets its
// answer again and is not typed a second time.
for (const [name, spoil] of [
  ['over 16 MiB', (path) => { const fd = openSync(path, 'r+'); ftruncateSync(fd, (16 << 20) + 1); closeSync(fd); }],
  ['one record of 10^6 members', (path) => {
    writeFileSync(path, '[{"key":"a/b","ok":true' + Array.from({ length: 1e6 }, (_, i) => `,"m${i}":0`).join('') + '}]');
  }],
  ['nested 4 million deep', (path) => writeFileSync(path, '['.repeat(4e6) + ']'.repeat(4e6))],
  ['removed', (path) => rmSync(path)],
]) {
  test(`scanids.json ${name}: rebuilt from the scan log, a resend is not typed again`, async () => {
    const phone = testPhone();
    const data = newData(JSON.stringify(installation({ phones: [phone.record] })));
    const home = mkdtempSync(join(tmpdir(), 'tallowin-home-'));
    const first = await run(data, { home });
    const answer = await scan(phone, 'scan-1', '4006381333931');
    assert.equal(answer.status, 200);
    await scan(phone, 'scan-2', '2');  // the first one's answer reaches scanids.json
    await first.stop();
    assert.deepEqual(typedLines(first.typed), ['4006381333931', '2']);
    // The scans' records are in the journal until a start folds them into the data files.
    const fold = await run(data, { home });
    await fold.stop();
    const path = join(data, 'scanids.json');
    assert.ok(existsSync(path), 'the memory is in scanids.json after the fold');
    spoil(path);
    const again = await run(data, { home });
    const resend = await scan(phone, 'scan-1', '4006381333931');
    assert.deepEqual(resend.body, answer.body);
    assert.deepEqual(typedLines(again.typed), ['4006381333931', '2'], 'typed once');
    if (name !== 'removed') {
      assert.ok(existsSync(`${path}.broken`), 'kept aside');
      assert.ok(((await localState(again.key)).notice).includes('scanids.json.broken'));
    }
    await again.stop();
  });
}

test('100,001 phones in config.json: the newest 100 kept with the key and settings, the whole file aside', async () => {
  const phones = Array.from({ length: 100001 }, () => testPhone());
  const config = JSON.stringify(installation({ phones: phones.map((p) => p.record), settings: { keyDelayMs: 5 } }), null, 2);
  const data = newData(config);
  const digest = sha(join(data, 'config.json'));
  const p = await run(data);
  await assertKeptAside(p, data, 'config.json', digest, 'kept only the newest 100 phones');
  const now = JSON.parse(readFileSync(join(data, 'config.json'), 'utf8'));
  assert.equal(now.phones.length, 100);
  assert.equal(now.installId, installation().installId);
  assert.equal(now.settings.keyDelayMs, 5);
  assert.equal((await status(phones.at(-1))).status, 200);
  assert.equal((await status(phones[0])).status, 401);
  await p.stop();
});
