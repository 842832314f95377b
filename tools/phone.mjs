#!/usr/bin/env node
// A phone for Tallowin, for people and tests: pairs with the computer over the local network
// the way the phone app does, then sends signed status, scan and unpair requests. Written
// from the protocol alone and sharing no code with the program, so each checks the other.
//
//   node tools/phone.mjs [--file PATH] [--host HOST] [--port PORT] [--bind ADDR] COMMAND
//     hello                       the computer's hello answer
//     pair [--name NAME] [--link LINK] [--no-wait] [--timeout SECONDS]
//                                 pair by approval (compare the check number), or with the
//                                 pairing link of the QR code (approved at once)
//     status                      signed status request
//     scan TEXT [--enter] [--tab] [--id ID] [--format FORMAT]
//                                 signed scan; --enter and --tab add those keys after the
//                                 text, in the order given
//     unpair                      signed unpair request
//
// The phone's identity (its ID, key pair, the computer it paired with and the shared key)
// is kept in a small file: --file, else $TALLOWIN_PHONE, else ~/.tallowin-phone.json.
// Answers are printed to standard output as JSON lines; notes for people go to standard
// error. Exit status: 0 success, 1 refused or failed, 2 wrong usage.

import { createECDH, createHash, createHmac, hkdfSync, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// Protocol labels shared with the computer.
const PAIR_KEY_LABEL = 'tallowin/pair-key/1';
const CHECK_NUM_LABEL = 'tallowin/check-num/1';
const DEFAULT_PORT = 8790;

class Usage extends Error {}

function b64url(buf) {
  return Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromB64url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) throw new Error('bad base64url');
  return Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

const sha256 = (buf) => createHash('sha256').update(buf).digest();

export function pcIDOf(pcKey) {
  return sha256(pcKey).subarray(0, 8).toString('hex');
}

export function fingerprintOf(pcKey) {
  return b64url(sha256(pcKey).subarray(0, 12));
}

// The shared key: P-256 Diffie-Hellman (the X coordinate), then HKDF-SHA256 with the
// pairing-key label as salt and "<phone ID>|<PC ID>" as info.
export function deriveShared(privateKey, pcKey, phoneID, pcID) {
  const ecdh = createECDH('prime256v1');
  ecdh.setPrivateKey(privateKey);
  const secret = ecdh.computeSecret(pcKey);
  return Buffer.from(hkdfSync('sha256', secret, Buffer.from(PAIR_KEY_LABEL), Buffer.from(`${phoneID}|${pcID}`), 32));
}

export function checkNumber(shared) {
  const d = createHmac('sha256', shared).update(CHECK_NUM_LABEL).digest();
  return String(d.readUInt32BE(0) % 10000).padStart(4, '0');
}

export function sign(shared, method, path, time, body) {
  const msg = Buffer.concat([Buffer.from(`${method.toUpperCase()}\n${path}\n${time}\n`), Buffer.from(body)]);
  return b64url(createHmac('sha256', shared).update(msg).digest());
}

// The four parameters of a pairing link's fragment: c (code), f (fingerprint), h (host and
// port), n (name).
export function parseLink(link) {
  const hash = link.indexOf('#');
  if (hash < 0) throw new Usage('a pairing link holds "#" and its parameters');
  const q = new URLSearchParams(link.slice(hash + 1));
  const out = { code: q.get('c') ?? '', fingerprint: q.get('f') ?? '', hostPort: q.get('h') ?? '', name: q.get('n') ?? '' };
  if (!out.code || !out.fingerprint || !out.hostPort) throw new Usage('the pairing link lacks c, f or h');
  return out;
}

function parseArgs(argv) {
  const opts = { steps: [], positional: [] };
  const takes = new Set(['--file', '--host', '--port', '--bind', '--name', '--link', '--timeout', '--id', '--format']);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (takes.has(a)) {
      if (i + 1 >= argv.length) throw new Usage(`${a} needs a value`);
      opts[a.slice(2)] = argv[++i];
    } else if (a === '--enter' || a === '--tab') {
      opts.steps.push(a.slice(2));
    } else if (a === '--no-wait') {
      opts.noWait = true;
    } else if (a.startsWith('--')) {
      throw new Usage(`unknown flag ${a}`);
    } else {
      opts.positional.push(a);
    }
  }
  return opts;
}

function identityPath(opts) {
  return opts.file || process.env.TALLOWIN_PHONE || join(homedir(), '.tallowin-phone.json');
}

function loadIdentity(path) {
  if (existsSync(path)) return JSON.parse(readFileSync(path, 'utf8'));
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  return { phoneId: randomBytes(16).toString('hex'), privateKey: b64url(ecdh.getPrivateKey()), lastTime: 0 };
}

function saveIdentity(path, id) {
  // Whole file to ".tmp", then renamed over: the shared key is a secret, so owner-only.
  writeFileSync(`${path}.tmp`, JSON.stringify(id, null, 2) + '\n', { mode: 0o600 });
  renameSync(`${path}.tmp`, path);
}

// One HTTP request; resolves { status, body } with the body parsed as JSON when it is JSON.
export function send({ host, port, bind, method, path, headers = {}, body = '', timeoutMs = 70000 }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host, port, method, path, localAddress: bind, agent: false, headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = { text };
          }
          resolve({ status: res.statusCode, body: json });
        });
      },
    );
    req.on('error', reject);
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer from ${host}:${port}${path}`)));
    req.end(body);
  });
}

const print = (v) => process.stdout.write(JSON.stringify(v) + '\n');
const note = (s) => process.stderr.write(s + '\n');

function target(opts, id) {
  const host = opts.host || id.host;
  const port = Number(opts.port || id.port || DEFAULT_PORT);
  if (!host) throw new Usage('which computer? give --host (or pair first)');
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Usage('bad --port');
  return { host, port, bind: opts.bind };
}

async function hello(t) {
  const res = await send({ ...t, method: 'GET', path: '/api/hello' });
  if (res.status !== 200) throw new Error(`hello answered ${res.status}: ${JSON.stringify(res.body)}`);
  const pcKey = fromB64url(res.body.key);
  if (pcKey.length !== 65 || pcKey[0] !== 4) throw new Error('the computer sent a malformed key');
  // The PC ID is a function of the key; a mismatch means someone altered the answer.
  if (pcIDOf(pcKey) !== res.body.pc) throw new Error('the computer ID does not belong to its key');
  return { answer: res.body, pcKey };
}

async function pair(opts, idPath, id) {
  let link;
  if (opts.link) link = parseLink(opts.link);
  const t = target(link && !opts.host ? { ...opts, host: link.hostPort.replace(/:\d*$/, '') } : opts, id);
  if (link && !opts.port) t.port = Number(link.hostPort.replace(/^.*:/, '')) || DEFAULT_PORT;
  if (!t.host) throw new Usage('the link has no address: give --host');

  const { answer, pcKey } = await hello(t);
  if (link && fingerprintOf(pcKey) !== link.fingerprint) {
    throw new Error('this computer is not the one of the pairing link (fingerprint differs)');
  }
  const shared = deriveShared(fromB64url(id.privateKey), pcKey, id.phoneId, answer.pc);
  const own = checkNumber(shared);
  const ecdh = createECDH('prime256v1');
  ecdh.setPrivateKey(fromB64url(id.privateKey));
  const body = { phone: id.phoneId, name: opts.name ?? 'Test phone', key: b64url(ecdh.getPublicKey()) };
  if (link) body.code = link.code;
  const res = await send({ ...t, method: 'POST', path: '/api/pair', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  const remember = () => {
    Object.assign(id, { host: t.host, port: t.port, pc: answer.pc, pcKey: b64url(pcKey), pcName: answer.name, sharedKey: b64url(shared) });
    saveIdentity(idPath, id);
  };
  if (res.status === 200 && res.body.status === 'approved') {
    remember();
    print({ event: 'done', status: 'approved', req: res.body.req, pc: res.body.pc, name: res.body.name });
    note(`Paired with ${res.body.name}.`);
    return 0;
  }
  if (res.status !== 202) {
    print({ event: 'refused', httpStatus: res.status, ...res.body });
    note(`Refused (${res.status}): ${res.body.error ?? JSON.stringify(res.body)}`);
    return 1;
  }
  const req = res.body.req;
  print({ event: 'pending', req, check: res.body.check, ownCheck: own, match: res.body.check === own, pc: res.body.pc, name: res.body.name });
  if (res.body.check !== own) {
    note(`The computer's check number ${res.body.check} differs from this phone's ${own}: do not allow it.`);
    return 1;
  }
  note(`Check that ${res.body.name} shows the number ${own}, then allow this phone there.`);
  if (opts.noWait) return 0;

  const deadline = Date.now() + Number(opts.timeout ?? 130) * 1000;
  for (;;) {
    await new Promise((r) => setTimeout(r, 500));
    const st = await send({ ...t, method: 'GET', path: `/api/pair/${encodeURIComponent(req)}` });
    const status = st.body.status;
    if (status === 'approved') {
      remember();
      print({ event: 'done', status, req });
      note('Allowed: paired.');
      return 0;
    }
    if (status !== 'pending') {
      print({ event: 'done', status, req, httpStatus: st.status });
      note(`Not paired: ${status}.`);
      return 1;
    }
    if (Date.now() > deadline) {
      print({ event: 'timeout', status, req });
      return 1;
    }
  }
}

async function signedRequest(opts, idPath, id, path, body) {
  if (!id.sharedKey) throw new Usage('this phone is not paired: run pair first');
  const t = target(opts, id);
  // Request times must rise strictly, even for two requests within one millisecond.
  const time = Math.max(Date.now(), (id.lastTime ?? 0) + 1);
  id.lastTime = time;
  saveIdentity(idPath, id);
  const text = JSON.stringify(body);
  const res = await send({
    ...t,
    method: 'POST',
    path,
    headers: {
      'Content-Type': 'application/json',
      'X-TL-Phone': id.phoneId,
      'X-TL-Time': String(time),
      'X-TL-Sig': sign(fromB64url(id.sharedKey), 'POST', path, time, text),
    },
    body: text,
  });
  print({ httpStatus: res.status, ...res.body });
  return res.status === 200 ? 0 : 1;
}

export async function main(argv) {
  const opts = parseArgs(argv);
  const [command, ...rest] = opts.positional;
  const idPath = identityPath(opts);
  const id = loadIdentity(idPath);
  switch (command) {
    case 'hello': {
      const { answer } = await hello(target(opts, id));
      print(answer);
      return 0;
    }
    case 'pair':
      return pair(opts, idPath, id);
    case 'status':
      return signedRequest(opts, idPath, id, '/api/status', {});
    case 'scan': {
      if (rest.length !== 1) throw new Usage('scan takes one TEXT');
      const body = { id: opts.id ?? randomBytes(8).toString('hex'), code: rest[0] };
      if (opts.format) body.format = opts.format;
      if (opts.steps.length) body.steps = [{ t: 'text', v: rest[0] }, ...opts.steps.map((t) => ({ t }))];
      return signedRequest(opts, idPath, id, '/api/scan', body);
    }
    case 'unpair':
      // The identity stays, so a later request shows the computer refusing it.
      return signedRequest(opts, idPath, id, '/api/unpair', {});
    default:
      throw new Usage(command ? `unknown command ${command}` : 'give a command: hello, pair, status, scan, unpair');
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (err) => {
      note(`phone: ${err.message}`);
      process.exit(err instanceof Usage ? 2 : 1);
    },
  );
}
