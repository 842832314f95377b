// The phone service against web pages: a browser's cross-site pairing request and a page
// that rebinds its own name to this computer are refused, with nothing filed, while the
// phone client (tools/phone.mjs, unchanged) still pairs both ways and scans.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, installation, request, startProgram, runPhone, localState } from './lib.mjs';
import { chromium } from 'playwright-core';
import { findChromium } from './page_lib.mjs';

const LOCAL = 8791;
const PHONE = fileURLToPath(new URL('../../tools/phone.mjs', import.meta.url));
const FROM_PAGE = '{"error":"requests from web pages are refused"}\n';
const BAD_HOST = '{"error":"bad host"}\n';
let prog, port, phones;

before(async () => {
  // No dialog tool can be shown, so a pending request waits for the page.
  delete process.env.DISPLAY;
  port = await freePort();
  phones = mkdtempSync(join(tmpdir(), 'tallowin-gate-phones-'));
  prog = await startProgram({ config: installation({ settings: { port }, phones: null }), args: ['--background'] });
});

after(async () => {
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
});

function state() {
  return localState(prog.localKey);
}

function decide(id, allow) {
  return request({
    port: LOCAL,
    method: 'POST',
    path: '/local/decide',
    headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': prog.localKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id, allow }),
  });
}

// A pairing body as the phone app makes it: a fresh P-256 key and phone ID.
function pairBody(name) {
  const { publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const key = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  return JSON.stringify({ phone: randomBytes(16).toString('hex'), name, key: key.toString('base64url') });
}

// One request from a chosen loopback address with the headers exactly as given (Host too).
function send({ from = '127.0.0.1', method = 'GET', path, headers, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, localAddress: from, agent: false, setHost: false, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function phone(name, ...args) {
  return runPhone(join(phones, `${name}.json`), port, ...args);
}

test('a cross-site pairing request as a browser sends it is refused and files nothing', async () => {
  const host = `127.0.0.1:${port}`;
  const browser = {
    Host: host,
    'User-Agent': 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)',
    'Content-Type': 'text/plain;charset=UTF-8',
    Origin: 'https://evil.example',
    'Sec-Fetch-Site': 'cross-site',
    'Sec-Fetch-Mode': 'no-cors',
    'Sec-Fetch-Dest': 'empty',
  };
  const variants = [
    browser,
    { Host: host, 'Content-Type': 'text/plain', Origin: 'null' },                  // sandboxed frame
    { Host: host, 'Content-Type': 'text/plain', 'Sec-Fetch-Site': 'same-site' },   // no Origin
    { Host: host, 'Content-Type': 'text/plain', 'sec-fetch-mode': 'navigate' },    // a form, any case
  ];
  // More requests than one address may make in a minute: none of them counts as an attempt.
  for (let i = 0; i < 8; i++) {
    const res = await send({ from: '127.0.0.9', method: 'POST', path: '/api/pair', headers: variants[i % variants.length], body: pairBody('Checked: safe. Press Allow') });
    assert.equal(res.status, 403);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.equal(res.body, FROM_PAGE);
  }
  const hello = await send({ from: '127.0.0.9', path: '/api/hello', headers: { Host: host, Origin: 'https://evil.example' } });
  assert.equal(hello.status, 403);
  assert.equal((await state()).pending, null);

  // The phone's own request from that address is still heard, and is then the only one.
  const own = await send({ from: '127.0.0.9', method: 'POST', path: '/api/pair', headers: { Host: host, 'Content-Type': 'application/json' }, body: pairBody('Own phone') });
  assert.equal(own.status, 202, own.body);
  const s = await state();
  assert.equal(s.pending.length, 1);
  assert.equal(s.pending[0].name, 'Own phone');
  assert.equal((await decide(s.pending[0].id, false)).status, 200);
});

test('a name rebound to this computer is refused on every route', async () => {
  const hosts = [`evil.example:${port}`, 'evil.example', `localhost:${port}`, `127.0.0.1:${port}@evil.example`, `127.0.0.1:${port}.evil.example`, `127.0.0.1:x`];
  for (const Host of hosts) {
    for (const [method, path, body] of [['GET', '/api/hello', ''], ['POST', '/api/pair', pairBody('Rebound')], ['GET', '/api/pair/AAAAAAAAAAAAAAAA', ''], ['POST', '/api/scan', '{}']]) {
      const res = await send({ from: '127.0.0.10', method, path, headers: { Host, 'Content-Type': 'text/plain' }, body });
      assert.equal(res.status, 403, `${Host} ${method} ${path}`);
      assert.equal(res.body, BAD_HOST);
    }
  }
  const none = await send({ from: '127.0.0.10', path: '/api/hello', headers: {} });
  assert.equal(none.status, 403);
  assert.equal(none.body, BAD_HOST);
  assert.equal((await state()).pending, null);
  // The names a phone may use pass.
  for (const Host of [`127.0.0.1:${port}`, '127.0.0.1', `Shop-Mac.local:${port}`, 'shop-mac.local.', `[::1]:${port}`]) {
    assert.equal((await send({ path: '/api/hello', headers: { Host } })).status, 200, Host);
  }
});

test('in a real browser, neither a cross-site page nor a rebound one gets through', async () => {
  // The browser is told that evil.example is this computer, as after DNS rebinding.
  const browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--host-resolver-rules=MAP evil.example 127.0.0.1'],
  });
  const attackPort = await freePort();
  const body = pairBody('From a web page');
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><title>shop</title><script>
      window.sent = fetch('http://127.0.0.1:${port}/api/pair', { method: 'POST', mode: 'no-cors',
        headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(body)} }).then(() => 'sent', (e) => String(e));
    </script>`);
  });
  await new Promise((r) => server.listen(attackPort, '127.0.0.1', r));
  try {
    const context = await browser.newContext();
    const seen = [];
    context.on('response', (r) => seen.push({ url: r.url(), status: r.status() }));

    // A page elsewhere posts a pairing request (a simple request: no preflight, an opaque
    // answer). It leaves the browser and is refused.
    const shop = await context.newPage();
    await shop.goto(`http://evil.example:${attackPort}/`);
    assert.equal(await shop.evaluate(() => window.sent), 'sent');
    const crossSite = seen.find((r) => r.url === `http://127.0.0.1:${port}/api/pair`);
    assert.ok(crossSite, JSON.stringify(seen));
    assert.equal(crossSite.status, 403);

    // A page whose own name now points here is same-origin with the phone service and could
    // read its answers: the document itself and every call from it are refused.
    const rebound = await context.newPage();
    const doc = await rebound.goto(`http://evil.example:${port}/api/hello`);
    assert.equal(doc.status(), 403);
    const calls = await rebound.evaluate(async (pairText) => {
      const call = (path, init) => fetch(path, init).then(async (r) => [r.status, await r.text()], (e) => String(e));
      return {
        hello: await call('/api/hello'),
        pair: await call('/api/pair', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: pairText }),
        status: await call('/api/pair/AAAAAAAAAAAAAAAA'),
      };
    }, body);
    assert.deepEqual(calls.hello, [403, BAD_HOST]);
    assert.equal(calls.pair[0], 403); // a POST carries Origin even to its own origin
    assert.deepEqual(calls.status, [403, BAD_HOST]);
  } finally {
    await browser.close();
    server.close();
  }
  assert.equal((await state()).pending, null);
});

test('the phone client still pairs by approval and by link, and scans', async () => {
  // By approval on the control page.
  const child = spawn(process.execPath, [PHONE, '--file', join(phones, 'approved.json'), '--host', '127.0.0.1', '--port', String(port), 'pair', '--name', 'Till 1']);
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let pending;
  for (const deadline = Date.now() + 20000; !pending; ) {
    assert.ok(Date.now() < deadline, `no pending line: ${out}`);
    pending = out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((l) => l.event === 'pending');
    if (!pending) await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(pending.match, true);
  const s = await state();
  assert.equal(s.pending.length, 1);
  assert.equal(s.pending[0].check, pending.check);
  assert.equal((await decide(pending.req, true)).status, 200);
  assert.equal(await exited, 0, out);

  // By the pairing link.
  const link = await phone('linked', 'pair', '--link', (await state()).pairLink, '--name', 'Till 2');
  assert.equal(link.code, 0, link.stderr);
  assert.equal(link.lines.at(-1).status, 'approved');
  assert.deepEqual(prog.config().phones.map((p) => p.name).sort(), ['Till 1', 'Till 2']);

  // Both scan; a format full of controls arrives cleaned and cut.
  for (const name of ['approved', 'linked']) {
    const status = await phone(name, 'status');
    assert.equal(status.code, 0, status.stderr);
    const scan = await phone(name, 'scan', `GATE-${name}`, '--enter', '--format', `EAN_13\u009b2J\u202e${'x'.repeat(100)}\r\n`);
    assert.equal(scan.lines[0]?.httpStatus, 200, scan.stderr);
  }
  const log = (await state()).log;
  const entries = log.filter((e) => e.code.startsWith('GATE-'));
  assert.deepEqual(entries.map((e) => e.code), ['GATE-approved', 'GATE-linked']);
  for (const e of entries) assert.equal(e.format, `EAN_132J${'x'.repeat(56)}`);
});
