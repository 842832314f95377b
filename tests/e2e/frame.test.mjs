// The HTTP frame under hostile load, against the real program: strangers holding
// connections, bodies sent slowly, and a local program crowding the control page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { freePort, installation, sign, startProgram, testPhone } from './lib.mjs';

const LOCAL = 8791;
let prog, port, phone;

before(async () => {
  port = await freePort();
  phone = testPhone();
  prog = await startProgram({
    config: installation({ settings: { port }, phones: [phone.record] }),
  });
});

after(async () => {
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One request on its own connection from `bind`; resolves { status, ms } or rejects after
// `timeoutMs` without an answer.
function ask({ bind = '127.0.0.1', to = port, head, body = '', timeoutMs = 1000 }) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const sock = net.connect({ host: '127.0.0.1', port: to, localAddress: bind });
    let got = '';
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`no answer within ${timeoutMs} ms`));
    }, timeoutMs);
    sock.on('connect', () => sock.write(head + body));
    sock.on('data', (d) => {
      got += d.toString('latin1');
      const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
      if (m && got.includes('\r\n\r\n')) {
        clearTimeout(timer);
        sock.destroy();
        resolve({ status: Number(m[1]), ms: performance.now() - t0, text: got });
      }
    });
    sock.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

const hello = () => `GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;

function signedStatus() {
  const time = Date.now();
  const sig = sign(phone.keyBytes, 'POST', '/api/status', time, '{}');
  return `POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
    `X-TL-Phone: ${phone.id}\r\nX-TL-Time: ${time}\r\nX-TL-Sig: ${sig}\r\nContent-Length: 2\r\n\r\n{}`;
}

// Attack connections that reconnect whenever they are closed; `step(sock)` is their
// behaviour once connected. stop() ends them all.
function attack({ count, addresses, to = port, step }) {
  const state = { done: false, open: 0 };
  const one = async (bind) => {
    while (!state.done) {
      const sock = net.connect({ host: '127.0.0.1', port: to, localAddress: bind });
      const closed = new Promise((r) => {
        sock.on('error', () => {});
        sock.on('close', r);
      });
      sock.on('data', () => {});
      await new Promise((r) => {
        sock.once('connect', r);
        sock.once('close', r);
      });
      if (!sock.destroyed) {
        state.open++;
        await Promise.race([closed, step(sock, state)]);
        state.open--;
      }
      sock.destroy();
      await closed;
      if (!state.done) await sleep(100);
    }
  };
  const all = Array.from({ length: count }, (_, i) => one(addresses[i % addresses.length]));
  return {
    state,
    async stop() {
      state.done = true;
      await Promise.all(all);
    },
  };
}

const addresses = (n) => Array.from({ length: n }, (_, i) => `127.0.0.${2 + i}`);

function rssKiB() {
  const text = readFileSync(`/proc/${prog.child.pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(text)[1]);
}

// Sanitizer builds keep freed memory aside, so their figures mean nothing here.
function sanitized() {
  const maps = readFileSync(`/proc/${prog.child.pid}/maps`, 'utf8');
  return /lib[at]san/.test(maps);
}

test('a fresh phone and a paired phone are answered while strangers hold 128 kept-alive connections', async () => {
  const holders = attack({
    count: 128,
    addresses: addresses(4),
    async step(sock, state) {
      while (!state.done && !sock.destroyed) {
        sock.write(hello());
        await sleep(2000);
      }
    },
  });
  try {
    await sleep(2500);
    for (let i = 0; i < 10; i++) {
      const fresh = await ask({ bind: '127.0.0.100', head: hello() });
      assert.equal(fresh.status, 200, `try ${i + 1}: ${fresh.text}`);
      const paired = await ask({ bind: '127.0.0.101', head: signedStatus() });
      assert.equal(paired.status, 200, `try ${i + 1}: ${paired.text}`);
      await sleep(100);
    }
  } finally {
    await holders.stop();
  }
});

test('bodies sent slowly on 128 connections keep the memory bounded, and a large one is refused before it is sent', async () => {
  const big = await ask({
    bind: '127.0.0.100',
    head: `POST /api/scan HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: 1048000\r\n\r\n`,
  });
  assert.equal(big.status, 413);

  const size = 64 * 1024;
  const senders = attack({
    count: 128,
    addresses: addresses(16),
    async step(sock, state) {
      while (!state.done && !sock.destroyed) {
        sock.write(`POST /api/scan HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${size}\r\n\r\n`);
        for (let sent = 0; sent < size - 1 && !state.done && !sock.destroyed; sent += 16384) {
          sock.write(Buffer.alloc(Math.min(16384, size - 1 - sent), 0x61));
          await sleep(100);
        }
        await sleep(1000);
        if (!sock.destroyed) sock.write('a');
        await sleep(100);
      }
    },
  });
  let most = 0;
  try {
    const until = Date.now() + 8000;
    while (Date.now() < until) {
      most = Math.max(most, rssKiB());
      await sleep(100);
    }
    // Every place may hold a request under way; the newcomer gets the next one that ends.
    const fresh = await ask({ bind: '127.0.0.100', head: hello(), timeoutMs: 5000 });
    assert.equal(fresh.status, 200);
  } finally {
    await senders.stop();
  }
  if (!sanitized()) assert.ok(most < 24 * 1024, `resident memory reached ${(most / 1024).toFixed(1)} MiB`);
});

test('the control service refuses before the body, wants the body in time, and lets the key in past idle connections', async () => {
  const post = (headers, length) =>
    `POST /local/settings HTTP/1.1\r\n${headers}Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`;
  const noKey = await ask({ to: LOCAL, head: post(`Host: 127.0.0.1:${LOCAL}\r\n`, 100000) });
  assert.equal(noKey.status, 401);
  const badHost = await ask({ to: LOCAL, head: post(`Host: evil.example:${LOCAL}\r\nX-TL-Local: ${prog.localKey}\r\n`, 100000) });
  assert.equal(badHost.status, 403);

  // With the key the body is awaited, but no longer than 10 s.
  const slow = net.connect({ host: '127.0.0.1', port: LOCAL });
  slow.on('error', () => {});
  await new Promise((r) => slow.once('connect', r));
  slow.write(post(`Host: 127.0.0.1:${LOCAL}\r\nX-TL-Local: ${prog.localKey}\r\n`, 100) + '{"a":');
  const closedIn = await new Promise((resolve) => {
    const t0 = Date.now();
    const timer = setTimeout(() => resolve(Infinity), 15000);
    slow.on('close', () => {
      clearTimeout(timer);
      resolve(Date.now() - t0);
    });
  });
  assert.ok(closedIn < 13000, `the slow body's connection was closed after ${closedIn} ms`);

  // A local program holds every place with idle kept-alive connections.
  const idlers = attack({
    count: 140,
    addresses: ['127.0.0.1'],
    to: LOCAL,
    async step(sock, state) {
      sock.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${LOCAL}\r\n\r\n`);
      while (!state.done && !sock.destroyed) await sleep(200);
    },
  });
  try {
    await sleep(1500);
    for (let i = 0; i < 5; i++) {
      const page = await ask({ to: LOCAL, head: `GET /local/state HTTP/1.1\r\nHost: 127.0.0.1:${LOCAL}\r\nX-TL-Local: ${prog.localKey}\r\n\r\n` });
      assert.equal(page.status, 200, `try ${i + 1}`);
    }
  } finally {
    await idlers.stop();
  }
});
