import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, request, signedPost, startProgram, testPhone, installation } from './lib.mjs';

const LOCAL = 8791;
// What the Linux build answers while it cannot type (no X display).
const ACCESS = "Tallowin can't reach the X11 display: start it inside your desktop session";
let prog, port, phone;
let lastTime = 0;

// Request times must rise, and two requests may fall in the same millisecond.
function nextTime() {
  lastTime = Math.max(Date.now(), lastTime + 1);
  return lastTime;
}

const scan = (body) => signedPost(port, phone, '/api/scan', JSON.stringify(body), nextTime());
const logFile = () => JSON.parse(readFileSync(join(prog.data, 'scanlog.json'), 'utf8'));
const local = (path, opts = {}) =>
  request({ port: LOCAL, path, ...opts, headers: { Host: `127.0.0.1:${LOCAL}`, ...(opts.headers ?? {}) } });

before(async () => {
  // Without a display the program cannot type on this machine, whichever typer it has, so
  // every scan is answered "blocked" however the test is run.
  delete process.env.DISPLAY;
  port = await freePort();
  phone = testPhone();
  prog = await startProgram({
    config: installation({
      settings: { port },
      phones: [phone.record],
    }),
  });
});

after(async () => {
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
});

test('a scan that cannot be typed is answered blocked and logged as an error', async () => {
  const res = await scan({ id: 'e2e-1', code: ' 4006381333931 ', format: 'EAN_13' });
  assert.equal(res.status, 200, res.body.toString());
  assert.equal(res.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(res.body), { ok: false, reason: 'blocked', message: ACCESS });
  // Keys in the answer's own order (the escapes of ">" and "&" are the scan service's unit tests').
  assert.match(res.body.toString(), /^\{"ok":false,"reason":"blocked","message":"Tallowin can't reach the X11 display: /);

  const log = logFile();
  assert.equal(log.length, 1);
  // The file also keeps the scan's repeat key, so a restart knows which scans finished.
  assert.deepEqual(Object.keys(log[0]), ['at', 'code', 'typed', 'format', 'phone', 'status', 'error', 'scan']);
  assert.equal(log[0].scan, `${phone.id}/e2e-1`);
  assert.equal(log[0].code, '4006381333931');
  assert.equal(log[0].typed, '4006381333931');
  assert.equal(log[0].format, 'EAN_13');
  assert.equal(log[0].phone, 'Test phone');
  assert.equal(log[0].status, 'error');
  assert.equal(log[0].error, ACCESS);
  assert.ok(!Number.isNaN(Date.parse(log[0].at)));

  // Nothing was typed, so nothing was counted.
  assert.equal(prog.config().usage?.total ?? 0, 0);
});

test('the same scan ID gets the identical answer and no second entry', async () => {
  const first = await scan({ id: 'e2e-repeat', code: '-A1' });
  const again = await scan({ id: 'e2e-repeat', code: '-A1' });
  assert.equal(again.status, 200);
  assert.equal(again.body.toString(), first.body.toString());
  const entries = logFile().filter((e) => e.code === '-A1');
  assert.equal(entries.length, 1);
});

test('a rejected scan is not remembered', async () => {
  const bad = await scan({ id: 'e2e-fix', code: 'B-2', steps: [{ t: 'bell' }] });
  assert.equal(bad.status, 400);
  assert.equal(bad.body.toString(), '{"error":"unknown step bell"}\n');
  const long = await scan({ id: 'x'.repeat(65), code: 'B-2' });
  assert.equal(long.status, 400);
  assert.equal(long.body.toString(), '{"error":"bad request"}\n');
  assert.equal(logFile().filter((e) => e.code === 'B-2').length, 0);

  const fixed = await scan({ id: 'e2e-fix', code: 'B-2', steps: [{ t: 'text', v: 'B-2' }, { t: 'enter' }] });
  assert.equal(fixed.status, 200);
  assert.equal(JSON.parse(fixed.body).reason, 'blocked');
  const entries = logFile().filter((e) => e.code === 'B-2');
  assert.equal(entries.length, 1);
  assert.equal(entries[0].typed, 'B-2 ⏎');
});

test('the log downloads as CSV with the key and clears', async () => {
  const withKey = { headers: { 'X-TL-Local': prog.localKey } };
  assert.equal((await local('/local/log.csv')).status, 401);
  assert.equal((await local('/local/log.csv', { headers: { 'X-TL-Local': 'wrong' } })).status, 401);
  // The key opens nothing from an address, where history and logs would keep it.
  assert.equal((await local(`/local/log.csv?k=${prog.localKey}`)).status, 401);

  const res = await local('/local/log.csv', withKey);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/csv; charset=utf-8');
  assert.match(res.headers['content-disposition'], /^attachment; filename="tallowin-linux-log-\d{4}-\d{2}-\d{2}\.csv"$/);
  assert.deepEqual([...res.body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const lines = res.body.subarray(3).toString('utf8').split('\n');
  assert.equal(lines.at(-1), ''); // every record ends in a line feed, none in CR LF
  assert.ok(!res.body.includes('\r'));
  assert.equal(lines[0], 'Time,Code,Typed,Format,Phone,Window,Status');
  const records = lines.slice(1, -1);
  assert.equal(records.length, logFile().length);
  assert.match(records[0], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},4006381333931,4006381333931,EAN_13,Test phone,,error$/);
  assert.ok(records.some((r) => r.endsWith(",'-A1,'-A1,,Test phone,,error")), records.join('\n'));

  const cleared = await local('/local/clear-log', {
    method: 'POST',
    headers: { 'X-TL-Local': prog.localKey, 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(cleared.status, 200);
  assert.equal(cleared.body.toString(), '{"ok":true}\n');
  assert.equal(readFileSync(join(prog.data, 'scanlog.json'), 'utf8'), 'null');
  const empty = await local('/local/log.csv', withKey);
  assert.equal(empty.body.toString('utf8'), '\ufeffTime,Code,Typed,Format,Phone,Window,Status\n');
});
