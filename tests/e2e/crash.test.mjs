// Crash safety: while several phones send signed status requests and scans, the program is
// killed with SIGKILL at random moments and started again on the same data folder. After
// every kill the data files still parse, no paired phone is missing, no phone's lastTime went
// back, every answered scan is in the log, and a request answered before the kill is refused
// as a replay after it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN, freePort, request, signedPost, testEnv, testPhone, installation } from './lib.mjs';

const LOCAL = 8791;
const PHONE = fileURLToPath(new URL('../../tools/phone.mjs', import.meta.url));
const KILLS = 20;
const REPLAY = { cause: 'auth', error: 'replayed or out-of-order request' };

// A small seeded generator, so a failing run can be repeated with TALLOWIN_CRASH_SEED.
const seed = Number(process.env.TALLOWIN_CRASH_SEED ?? Math.floor(Math.random() * 2 ** 31));
let rnd = seed || 1;
function random() {
  rnd ^= rnd << 13;
  rnd ^= rnd >>> 17;
  rnd ^= rnd << 5;
  return (rnd >>> 0) / 2 ** 32;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const home = mkdtempSync(join(tmpdir(), 'tallowin-home-'));
const data = mkdtempSync(join(tmpdir(), 'tallowin-crash-'));
const phonesDir = mkdtempSync(join(tmpdir(), 'tallowin-phones-'));
let child = null;

after(() => {
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

function start(port) {
  // A killed copy leaves its instance.json, with a key the new copy no longer takes.
  rmSync(join(data, 'instance.json'), { force: true });
  const c = spawn(BIN, ['--data', data, '--no-tray', '--background'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: testEnv(home),
  });
  let output = '';
  c.stdout.on('data', (d) => (output += d));
  c.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => c.on('exit', (code, signal) => resolve({ code, signal })));
  // Ready once the phone port answers hello and the page's address is written, which
  // happens after both services listen.
  const ready = (async () => {
    const deadline = Date.now() + 20000;
    for (;;) {
      if (c.exitCode !== null) throw new Error(`program ended early: ${output}`);
      try {
        if ((await request({ port, path: '/api/hello' })).status === 200 && existsSync(join(data, 'instance.json'))) return;
      } catch {}
      if (Date.now() > deadline) throw new Error(`program did not start: ${output}`);
      await sleep(5);
    }
  })();
  return { child: c, exited, ready, output: () => output };
}

const readJSON = (name) => JSON.parse(readFileSync(join(data, name), 'utf8'));
// The highest request time of each phone in the scan journal: a scan's records hold it until
// config.json's next save (a restart folds them into it). Read as the program would: a line
// a kill cut off is skipped.
function journalTimes() {
  const times = new Map();
  let text = '';
  try {
    text = readFileSync(join(data, 'scans.journal'), 'utf8');
  } catch {
    return times;
  }
  for (const line of text.split('\n')) {
    let r;
    try {
      r = JSON.parse(line);
    } catch {
      continue;
    }
    if (typeof r?.phone === 'string' && (r.lastTime ?? 0) > (times.get(r.phone) ?? 0)) times.set(r.phone, r.lastTime);
  }
  return times;
}
// The scan log, written at the first scan.
const readLog = () => (existsSync(join(data, 'scanlog.json')) ? readJSON('scanlog.json') ?? [] : []);

// Pairs a new phone with the pairing link through tools/phone.mjs; its identity, or null
// when the program was killed before it answered.
async function pairByLink(port, n) {
  // The phone port answers a moment before instance.json is written.
  for (let i = 0; i < 400 && !existsSync(join(data, 'instance.json')); i++) await sleep(5);
  const inst = JSON.parse(readFileSync(join(data, 'instance.json'), 'utf8'));
  const key = new URL(inst.URL).hash.match(/k=([0-9a-f]+)/)[1];
  const st = await request({ port: LOCAL, path: '/local/state', headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': key } });
  if (st.status !== 200) return null;
  const file = join(phonesDir, `link-${n}.json`);
  const code = await new Promise((resolve) => {
    execFile(process.execPath, [PHONE, '--file', file, '--host', '127.0.0.1', '--port', String(port), 'pair', '--link', JSON.parse(st.body).pairLink, '--name', `Link ${n}`],
      { timeout: 20000 }, (err) => resolve(err ? err.code : 0));
  });
  if (code !== 0) return null;
  const id = JSON.parse(readFileSync(file, 'utf8'));
  return { id: id.phoneId, keyBytes: Buffer.from(id.sharedKey, 'base64url'), tag: `L${n}` };
}

test(`${KILLS} kills with SIGKILL while phones send signed requests and scans`, { timeout: 240000 }, async (t) => {
  delete process.env.DISPLAY; // scans are answered "blocked" and logged, never typed
  const port = await freePort();
  const written = [testPhone(), testPhone()].map((p, i) => ({ ...p, tag: `W${i}` }));
  writeFileSync(join(data, 'config.json'), JSON.stringify(installation({
    settings: { port },
    phones: written.map((p, i) => ({ ...p.record, name: `Written ${i}` })),
  }), null, 2), { mode: 0o600 });

  const phones = [...written]; // every phone the program has confirmed as paired
  const last = new Map(); // phone ID -> { path, body, time } of its last answered request
  const sentTime = new Map(); // phone ID -> last request time used
  const seenTime = new Map(); // phone ID -> highest lastTime seen in config.json
  let answeredScans = []; // codes of scans answered since the last kill
  const wrong = []; // answers other than 200
  let accepted = 0, scans = 0, failed = 0;
  let running = true;

  const nextTime = (p) => {
    const time = Math.max(Date.now(), (sentTime.get(p.id) ?? 0) + 1);
    sentTime.set(p.id, time);
    return time;
  };
  async function drive(p) {
    for (let n = 0; running; n++) {
      const scan = n % 2 === 1;
      const path = scan ? '/api/scan' : '/api/status';
      const body = JSON.stringify(scan ? { id: `${p.tag}-${n}`, code: `${p.tag}-${n}` } : {});
      const time = nextTime(p);
      let res;
      try {
        res = await signedPost(port, p, path, body, time);
      } catch {
        failed++; // the program is down, or was killed while answering
        await sleep(5);
        continue;
      }
      if (res.status !== 200) {
        wrong.push(`${p.tag} ${path} ${res.status} ${res.body}`);
        await sleep(50);
        continue;
      }
      accepted++;
      last.set(p.id, { path, body, time });
      if (scan) {
        scans++;
        answeredScans.push(`${p.tag}-${n}`);
      }
    }
  }
  const drivers = new Map(phones.map((p) => [p.id, drive(p)]));

  // The highest lastTime each phone has in config.json, sampled while the program runs.
  function sample() {
    let cfg;
    try {
      cfg = readJSON('config.json');
    } catch {
      return; // only a file that fails after a kill counts, checked there
    }
    for (const p of cfg.phones ?? []) {
      if ((p.lastTime ?? 0) > (seenTime.get(p.id) ?? 0)) seenTime.set(p.id, p.lastTime);
    }
  }
  const sampler = setInterval(sample, 10);

  let before = null; // config.json as the first start wrote it
  const restarts = [];
  let prog = start(port);
  child = prog.child;
  try {
    for (let kill = 0; kill <= KILLS; kill++) {
      const started = Date.now();
      // One kill in four lands at a random moment of the start itself.
      const early = kill < KILLS && kill % 4 === 2;
      if (early) {
        await Promise.race([prog.ready.catch(() => {}), sleep(random() * 150)]);
      } else {
        await prog.ready;
        restarts.push(Date.now() - started);
        // The phones keep sending: what was answered or seen before the file is read is the
        // floor of what it must hold.
        const floors = new Map(phones.map((p) => [p.id, Math.max(seenTime.get(p.id) ?? 0, last.get(p.id)?.time ?? 0)]));
        const answered = new Map(last);
        const cfg = readJSON('config.json');
        before ??= cfg;
        readLog();
        assert.ok(!existsSync(join(data, 'config.json.broken')), 'config.json was found broken');
        assert.ok(!existsSync(join(data, 'scanids.json.broken')), 'scanids.json was found broken');
        assert.equal(cfg.installId, before.installId);
        assert.equal(cfg.secret, before.secret);
        assert.equal(cfg.pcKey, before.pcKey);
        assert.notEqual(cfg.pcKey, '');
        const stored = new Map((cfg.phones ?? []).map((p) => [p.id, p]));
        for (const p of phones) {
          const s = stored.get(p.id);
          assert.ok(s, `phone ${p.tag} is missing after kill ${kill}`);
          const floor = floors.get(p.id);
          const held = Math.max(s.lastTime ?? 0, journalTimes().get(p.id) ?? 0);
          assert.ok(held >= floor, `phone ${p.tag}: lastTime ${held} went back from ${floor} after kill ${kill}`);
          const l = answered.get(p.id);
          if (l) {
            const again = await signedPost(port, p, l.path, l.body, l.time);
            assert.equal(again.status, 401, `replay of ${p.tag}'s ${l.path} at ${l.time} was accepted`);
            assert.deepEqual(JSON.parse(again.body), REPLAY);
          }
        }
        if (phones.length < written.length + 2) {
          const p = await pairByLink(port, phones.length);
          if (p) {
            phones.push(p);
            drivers.set(p.id, drive(p));
          }
        }
      }
      if (kill === KILLS) break;

      if (!early) await sleep(100 + random() * 500);
      prog.child.kill('SIGKILL');
      // Anything but the kill itself ended it (a crash, a sanitizer report).
      assert.deepEqual(await prog.exited, { code: null, signal: 'SIGKILL' }, prog.output());
      // The files as the kill left them.
      const cfg = readJSON('config.json');
      const logged = new Set(readLog().map((e) => e.code));
      // The scan memory, saved before each scan is typed, parses too.
      if (existsSync(join(data, 'scanids.json'))) readJSON('scanids.json');
      // The log keeps the newest 1000 entries.
      for (const code of answeredScans.slice(-900)) assert.ok(logged.has(code), `answered scan ${code} is not in the log`);
      answeredScans = [];
      for (const p of cfg.phones ?? []) {
        assert.ok((p.lastTime ?? 0) >= (seenTime.get(p.id) ?? 0), `phone ${p.id}: lastTime went back`);
      }
      prog = start(port);
      child = prog.child;
    }
  } finally {
    running = false;
    clearInterval(sampler);
  }
  await Promise.all(drivers.values());
  prog.child.kill('SIGINT');
  const end = await prog.exited;
  assert.deepEqual(end, { code: 0, signal: null }, prog.output());

  assert.deepEqual(wrong, []);
  assert.equal(phones.length, written.length + 2, 'the phones paired by link');
  assert.ok(accepted > 0);
  restarts.sort((a, b) => a - b);
  t.diagnostic(`seed ${seed}; ${KILLS} kills; ${accepted} signed requests answered (${scans} scans), ` +
    `${failed} refused connections or cut off; ${restarts.length} full starts, ready in ` +
    `${restarts[0]}..${restarts.at(-1)} ms (median ${restarts[restarts.length >> 1]} ms)`);
});
