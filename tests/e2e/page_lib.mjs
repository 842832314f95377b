// Helpers for the control page's browser tests: the system's Chromium driven by playwright-core
// (no browser is ever downloaded), axe-core injected into the page, every browser request
// recorded, screenshots written next to the build, and a stand-in control service that answers
// like the program so the page's rendering can be tested case by case.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

export const PAGE_FILE = resolve(here, '../../web/index.html');
export const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'";
export const ZERO = '0001-01-01T00:00:00Z';
// The root element as the Linux build serves the page (the words of src/base/linux/).
export const LINUX_ROOT = '<html lang="en" data-platform="Mac" data-product="Tallowin for Linux" ' +
  'data-computer="computer" data-computer-cap="Computer" data-item="tray icon" ' +
  'data-page-item="the Tallowin icon in the tray" data-page-again=", or start Tallowin again" data-help="linux">';
// The page as web/index.html has it, with another root element: the page another build serves.
export function pageWith(root) {
  const page = readFileSync(PAGE_FILE, 'utf8');
  const mac = '<html lang="en" data-platform="Mac">';
  assert.ok(page.includes(mac));
  return page.replace(mac, root);
}

// Screenshots go next to the program under test: <build dir>/page-screenshots.
export const SHOTS = process.env.TALLOWIN_BIN
  ? resolve(dirname(process.env.TALLOWIN_BIN), '..', 'page-screenshots')
  : resolve(here, '../../build-page-shots');

export function findChromium() {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (dir && existsSync(p)) return p;
    }
  }
  throw new Error('chromium not found on PATH: run ./setup.sh');
}

export async function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A new page in its own context. Every request the browser makes is kept in `requests`, and
// every text the toast shows in `toasts` (one entry per time a toast is raised).
// With `clock`, the page's timers run on playwright's clock from the start, so a test moves
// them on (page.clock.pauseAt, runFor) instead of waiting on the machine's speed.
export async function openPage(browser, url, { colorScheme = 'light', width = 1100, height = 900, clock = false } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width, height }, acceptDownloads: true });
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  await context.addInitScript(() => {
    window.__toasts = [];
    document.addEventListener('DOMContentLoaded', () => {
      const t = document.getElementById('toast');
      new MutationObserver(() => window.__toasts.push(t.textContent)).observe(t, { childList: true });
    });
  });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Refused calls are expected in tests; the browser logs each as a failed resource.
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text()); });
  await page.goto(url);
  return { page, context, requests, errors, toasts: () => page.evaluate(() => window.__toasts.slice()) };
}

// For a page opened with `clock`: moves its clock on by `n` poll intervals, one at a time,
// each time until that poll's answer has come in whole.
export async function polls(page, n) {
  for (let i = 0; i < n; i++) {
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/local/state');
    await page.clock.runFor(1500);
    await (await answer).finished();
  }
}

// The addresses of every entry in the tab's session history, oldest first, as the browser
// keeps them (what Back, Forward and a restored session would return to).
export async function historyURLs(page) {
  const cdp = await page.context().newCDPSession(page);
  const { entries } = await cdp.send('Page.getNavigationHistory');
  await cdp.detach();
  return entries.map((e) => e.url);
}

// The text a person sees, headings, banners and tables included.
export async function visibleText(page) {
  return page.evaluate(() => document.title + '\n' + document.body.innerText);
}

const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// axe-core's serious and critical findings on the page as it is now.
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

export async function shoot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = join(SHOTS, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A state answer as the program gives it on this build with nothing paired and nothing logged.
export function baseState() {
  return {
    access: { known: true, trusted: true },
    channel: 'web',
    codeExpires: '2026-03-14T10:00:00.5+01:00',
    device: 'Mac',
    ip: '192.168.1.20',
    log: null,
    name: 'Front desk',
    network: 'private',
    networkName: '',
    notice: '',
    onboarded: true,
    os: 'macos',
    pairLink: 'https://brindlework.com/pc/pair/#c=AAAAAAAAAAAAAAAA&f=BBBBBBBBBBBBBBBB&h=192.168.1.20%3A8790&n=Front+desk',
    pending: null,
    phones: [],
    port: 8790,
    settings: { keyDelayMs: 0, paused: false, pcName: 'Front desk', port: 8790, showToast: true, sound: true, startWithWindows: true, usageCounts: true },
    today: 0,
    total: 0,
    update: null,
    version: '1.0.2',
  };
}

// A 1x1 white PNG for the stand-in's QR route.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==', 'base64');

// A stand-in for the control service on 127.0.0.1: the page at "/" under the program's security
// policy, the key guard, and the JSON routes answering from `mock.state`. Every API call is kept
// in `mock.calls` as { method, path, body }. `mock.fail[path] = { status, error }` makes a route
// refuse; `mock.onCall(call)` runs after each call is recorded.
export async function startMock({ key = 'ab'.repeat(24), state = baseState() } = {}) {
  const mock = { key, state, calls: [], fail: {}, onCall: null, page: readFileSync(PAGE_FILE) };
  const json = (res, status, v) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(v) + '\n');
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/' && req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store' });
        return res.end(mock.page);
      }
      if (!url.pathname.startsWith('/local/')) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        return res.end('404 page not found\n');
      }
      // As the program: the key counts in the header only, never in the address.
      const presented = req.headers['x-tl-local'] || '';
      if (presented !== mock.key) return json(res, 401, { error: 'open Tallowin from the tray icon' });
      let body = null;
      try { body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : null; } catch { body = 'unreadable'; }
      const call = { method: req.method, path: url.pathname, body, headers: req.headers };
      mock.calls.push(call);
      if (mock.onCall) mock.onCall(call);
      const f = mock.fail[url.pathname];
      if (f) return json(res, f.status, f.error === undefined ? {} : { error: f.error });
      const s = mock.state;
      switch (`${req.method} ${url.pathname}`) {
        case 'GET /local/state': {
          const answer = JSON.parse(JSON.stringify(s));
          s.notice = '';
          return json(res, 200, answer);
        }
        case 'GET /local/qr.png':
          res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' });
          return res.end(PNG);
        case 'GET /local/log.csv': {
          const d = new Date();
          const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
          res.writeHead(200, { 'Content-Type': 'text/csv; charset=utf-8', 'Content-Disposition': `attachment; filename="tallowin-linux-log-${day}.csv"` });
          return res.end('\ufeffTime,Code,Typed,Format,Phone,Window,Status\n');
        }
        case 'POST /local/decide': {
          const i = (s.pending || []).findIndex((r) => r.id === body.id);
          if (i < 0) return json(res, 409, { error: 'no such request' });
          const [r] = s.pending.splice(i, 1);
          if (!s.pending.length) s.pending = null;
          if (body.allow) {
            s.phones.push({ id: r.phone, name: r.name, pairedAt: new Date().toISOString(), lastSeen: ZERO, scans: 0 });
            s.notice = r.name + ' is paired. Scan a barcode on the phone and it types here.';
          }
          return json(res, 200, { ok: true });
        }
        case 'POST /local/deny-all': {
          const denied = (s.pending || []).length;
          s.pending = null;
          s.pendingFull = false;
          s.turnedAway = 0;
          return json(res, 200, { denied, ok: true });
        }
        case 'POST /local/settings':
          for (const [k, v] of Object.entries(body || {})) if (v !== null) s.settings[k] = v;
          if (typeof body?.pcName === 'string') s.name = body.pcName;
          return json(res, 200, { ok: true });
        case 'POST /local/unpair':
          s.phones = s.phones.filter((p) => p.id !== body?.id);
          return json(res, 200, { ok: true });
        case 'POST /local/clear-log':
          s.log = null;
          return json(res, 200, { ok: true });
        case 'POST /local/onboarded':
          s.onboarded = true;
          return json(res, 200, { ok: true });
        case 'POST /local/open':
          return ['ios', 'play', 'help', 'tools', 'privacy'].includes(body?.what)
            ? json(res, 200, { ok: true }) : json(res, 400, { error: 'unknown link' });
        case 'POST /local/open-access':
          return json(res, 200, { ok: true });
        case 'POST /local/test-scan': {
          const code = String(body?.code ?? '');
          const entry = { at: new Date().toISOString(), code, typed: code, phone: 'Test from this Mac', status: s.settings.paused ? 'paused' : 'typed' };
          s.log = [...(s.log || []), entry];
          return json(res, 200, s.settings.paused
            ? { ok: false, reason: 'paused', message: 'Typing is paused on this Mac.' }
            : { ok: true, typed: code });
        }
        case 'POST /local/make-private':
          s.network = 'private';
          return json(res, 200, { ok: true });
        default:
          res.writeHead(405, { 'Content-Type': 'text/plain' });
          return res.end('method not allowed\n');
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  mock.port = server.address().port;
  mock.origin = `http://127.0.0.1:${mock.port}`;
  mock.url = (hash = `k=${mock.key}`) => `${mock.origin}/#${hash}`;
  mock.callsTo = (path) => mock.calls.filter((c) => c.path === path);
  mock.close = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return mock;
}

// A phone's pairing request without a code, as the companion app sends it: a fresh P-256 key,
// a random phone ID and the given name. Resolves the program's answer.
export async function pairAttempt(port, name) {
  const { generateKeyPairSync, randomBytes } = await import('node:crypto');
  const { publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const raw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  const phone = randomBytes(16).toString('hex');
  const body = JSON.stringify({ phone, name, key: raw.toString('base64url') });
  const res = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/pair', agent: false,
      headers: { 'Content-Type': 'application/json' } }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => resolve({ status: r.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
  return { phone, status: res.status, answer: JSON.parse(res.body) };
}
