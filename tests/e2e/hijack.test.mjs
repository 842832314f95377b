// Pairing under attack from the same network, end to end: this file plays the genuine phone
// and the attacker against the running program, with Node's own crypto (as the phone does),
// sharing no code with the program. Each test notes what the attacker got as a diagnostic.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createECDH, createHmac, hkdfSync, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { b64url, freePort, installation, localRequest, localState, request, sign, startProgram, testPhone } from './lib.mjs';

const PAIR_KEY_LABEL = 'tallowin/pair-key/1';
const CHECK_NUM_LABEL = 'tallowin/check-num/1';
const FULL = "Tallowin already has 3 pairing requests waiting: ask the computer's user";
const SAME_NUMBER = 'Two requests show the same number: one of them is not your phone. Deny both and pair with the QR code instead.';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let prog, port, paired, broken;

before(async () => {
  port = await freePort();
  paired = testPhone();
  paired.record.name = "Anna's phone";
  broken = ['', 'AA', '!!not-a-key!!'].map((key, i) => {
    const p = testPhone();
    p.record.key = key;
    p.record.name = `Broken ${i}`;
    return p;
  });
  prog = await startProgram({
    config: installation({ settings: { port }, phones: [paired.record, ...broken.map((b) => b.record)] }),
  });
});

after(async () => {
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
});

const state = () => localState(prog.localKey);

// A phone: its own P-256 key and an ID; `id` may be chosen (the attacker's ground one).
function makePhone(id = randomBytes(16).toString('hex')) {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  return { id, ecdh, key: b64url(ecdh.getPublicKey()) };
}

function checkOf(shared) {
  const d = createHmac('sha256', shared).update(CHECK_NUM_LABEL).digest();
  return String(d.readUInt32BE(0) % 10000).padStart(4, '0');
}

// POST /api/pair from a chosen loopback address (Linux answers on all of 127.0.0.0/8).
function pairFrom(from, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/pair', localAddress: from, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString() || '{}') }));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

const file = (from, phone, name, code) => pairFrom(from, { phone: phone.id, name, key: phone.key, ...(code ? { code } : {}) });

async function status(req) {
  return JSON.parse((await request({ port, path: `/api/pair/${req}` })).body).status;
}

// The genuine phone asks for its status every half second while the test runs, as it does.
function keepAsking(req) {
  let on = true;
  const done = (async () => {
    while (on) {
      await status(req);
      await sleep(500);
    }
  })();
  return async () => {
    on = false;
    await done;
  };
}

// Denies whatever waits, so each attack starts with an empty list.
async function clearPending() {
  for (const r of (await state()).pending || []) {
    await localRequest(prog.localKey, 'POST', '/local/decide', { id: r.id, allow: false });
  }
}

async function hello() {
  return JSON.parse((await request({ port, path: '/api/hello' })).body);
}

test('a look-alike with a ground check number cannot push the genuine request out, and both are flagged', async (t) => {
  await clearPending();
  const genuine = makePhone();
  const asked = await file('127.0.0.2', genuine, "Anna's phone");
  assert.equal(asked.status, 202);
  const check = asked.body.check; // plain HTTP: anyone on the LAN reads it
  const stop = keepAsking(asked.body.req);
  try {
    // The attacker grinds phone IDs against one key of its own until the number matches.
    const { key, pc } = await hello();
    const attacker = makePhone();
    const secret = attacker.ecdh.computeSecret(Buffer.from(key.replace(/-/g, '+').replace(/_/g, '/'), 'base64'));
    let tries = 0, id;
    for (;;) {
      tries++;
      id = randomBytes(16).toString('hex');
      const shared = Buffer.from(hkdfSync('sha256', secret, Buffer.from(PAIR_KEY_LABEL), Buffer.from(`${id}|${pc}`), 32));
      if (checkOf(shared) === check) break;
    }
    t.diagnostic(`ground a phone ID with the check number ${check} in ${tries} tries`);
    attacker.id = id;
    const lookAlike = await file('127.0.0.3', attacker, "Anna's phone");
    assert.equal(lookAlike.status, 202);
    assert.equal(lookAlike.body.check, check);

    // Then it tries to push the genuine one out.
    const extra = [];
    for (let i = 0; i < 4; i++) extra.push(await file(`127.0.0.${10 + i}`, makePhone(), `Filler ${i}`));
    t.diagnostic(`extra requests answered ${extra.map((r) => r.status).join(', ')}`);
    t.diagnostic(`the genuine request reads "${await status(asked.body.req)}"`);
    assert.equal(extra[0].status, 202); // the third place on the list
    for (const r of extra.slice(1)) {
      assert.equal(r.status, 429);
      assert.deepEqual(r.body, { cause: 'full', error: FULL });
    }
    assert.equal(await status(asked.body.req), 'pending');

    // Both look-alikes say so, with their addresses; the list says it is full.
    const s = await state();
    assert.equal(s.pendingFull, true);
    assert.ok(s.turnedAway >= 3, JSON.stringify(s.turnedAway));
    const byID = Object.fromEntries(s.pending.map((r) => [r.id, r]));
    for (const [req, ip] of [[asked.body.req, '127.0.0.2'], [lookAlike.body.req, '127.0.0.3']]) {
      assert.equal(byID[req].ip, ip);
      assert.ok(byID[req].warnings.includes(SAME_NUMBER), JSON.stringify(byID[req].warnings));
      assert.ok(byID[req].warnings.some((w) => w.startsWith('Two requests use the name "Anna\'s phone"')), JSON.stringify(byID[req].warnings));
      // The name is also that of the paired phone (another ID).
      assert.ok(byID[req].warnings.some((w) => w.startsWith('A paired phone already has the name')));
    }
    const denied = await localRequest(prog.localKey, 'POST', '/local/deny-all', {});
    assert.equal(denied.status, 200);
    assert.deepEqual(JSON.parse(denied.body), { denied: 3, ok: true });
    assert.equal(await status(lookAlike.body.req), 'denied');
  } finally {
    await stop();
  }
});

test('a flood from twenty addresses cannot keep a genuine request off the list', async (t) => {
  await clearPending();
  const genuine = makePhone();
  const asked = await file('127.0.1.1', genuine, 'Ben');
  assert.equal(asked.status, 202);
  const stop = keepAsking(asked.body.req);
  try {
    const statuses = [];
    for (let i = 0; i < 20; i++) statuses.push((await file(`127.0.2.${i + 1}`, makePhone(), 'Flood')).status);
    t.diagnostic(`flood answered ${statuses.join(',')}; genuine reads "${await status(asked.body.req)}"`);
    assert.deepEqual(statuses.slice(0, 2), [202, 202]);
    assert.ok(statuses.slice(2).every((c) => c === 429), statuses.join(','));
    assert.equal(await status(asked.body.req), 'pending');
  } finally {
    await stop();
  }
  await localRequest(prog.localKey, 'POST', '/local/deny-all', {});
});

test("a paired phone's ID cannot be taken over by a pairing code, and a request for it says it replaces the phone", async (t) => {
  await clearPending();
  const attacker = makePhone(paired.id); // the ID travels in every signed request's header
  const link = (await state()).pairLink;
  const code = new URLSearchParams(link.slice(link.indexOf('#') + 1)).get('c');
  const byCode = await file('127.0.3.1', attacker, "Anna's phone", code);
  t.diagnostic(`with the pairing code: ${byCode.status} ${JSON.stringify(byCode.body)}`);
  const time = Date.now();
  const genuine = await request({ port, method: 'POST', path: '/api/status', body: '{}', headers: {
    'X-TL-Phone': paired.id, 'X-TL-Time': String(time), 'X-TL-Sig': sign(paired.keyBytes, 'POST', '/api/status', time, '{}') } });
  t.diagnostic(`the paired phone then: ${genuine.status} ${genuine.body.toString().trim()}`);
  assert.equal(genuine.status, 200);
  assert.equal(byCode.status, 409);
  assert.equal(byCode.body.cause, 'paired');
  // The code was not spent: the genuine new phone can still use it.
  assert.equal((await file('127.0.3.2', makePhone(), 'New phone', code)).status, 200);

  const asked = await file('127.0.3.3', attacker, "Anna's phone");
  assert.equal(asked.status, 202);
  const r = (await state()).pending.find((p) => p.id === asked.body.req);
  t.diagnostic(`the request says: ${JSON.stringify(r)}`);
  assert.match(r.replaces, /^This replaces the paired phone "Anna's phone" \(paired \d{4}-\d\d-\d\d \d\d:\d\d, last seen \d{4}-\d\d-\d\d \d\d:\d\d\)\./);
  // The user denies the take-over.
  assert.equal((await localRequest(prog.localKey, 'POST', '/local/decide', { id: asked.body.req, allow: false })).status, 200);
});

test('a stored key that does not decode verifies no signature, not even one anyone can compute', async (t) => {
  const results = [];
  for (const b of broken) {
    const time = Date.now();
    // HMAC treats an empty key as one zero byte: the signature anyone could make.
    const sig = sign(Buffer.alloc(1), 'POST', '/api/status', time, '{}');
    const res = await request({ port, method: 'POST', path: '/api/status', body: '{}', headers: {
      'X-TL-Phone': b.id, 'X-TL-Time': String(time), 'X-TL-Sig': sig } });
    results.push({ key: b.record.key, status: res.status, body: res.body.toString().trim() });
  }
  t.diagnostic(results.map((r) => `${JSON.stringify(r.key)}: ${r.status} ${r.body}`).join('; '));
  for (const r of results) {
    assert.equal(r.status, 401);
    assert.equal(JSON.parse(r.body).cause, 'unpaired');
  }
  const phones = (await state()).phones;
  assert.deepEqual(phones.map((p) => p.keyOK), [true, false, false, false].concat(phones.slice(4).map(() => true)));
  // Logged at load, once for each.
  const log = readFileSync(join(prog.data, 'tallowin.log'), 'utf8');
  for (const b of broken) {
    assert.ok(log.includes(`phone "${b.record.name}" (${b.id.slice(0, 8)}...) has a stored key that does not decode: it must pair again`), log);
  }
});

test('a request whose phone stopped asking can only be denied', async (t) => {
  await clearPending();
  const asked = await file('127.0.4.1', makePhone(), 'Gave up');
  assert.equal(asked.status, 202);
  await sleep(16000); // the phone asks no more
  const allow = await localRequest(prog.localKey, 'POST', '/local/decide', { id: asked.body.req, allow: true });
  t.diagnostic(`allowing it: ${allow.status} ${allow.body.toString().trim()}`);
  const s = await state();
  assert.equal(s.pending.find((p) => p.id === asked.body.req).stopped, true);
  assert.equal(allow.status, 409);
  assert.deepEqual(JSON.parse(allow.body), { error: 'the phone stopped waiting: deny this request and pair again' });
  assert.equal((await localRequest(prog.localKey, 'POST', '/local/decide', { id: asked.body.req, allow: false })).status, 200);
});
