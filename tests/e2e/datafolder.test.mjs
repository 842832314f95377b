// The data folder as another local user could have prepared it, against the built program:
// links planted under the temporary names and the log's name, another user's folder, a FIFO
// as config.json, a port that is no TCP port, and a start without HOME.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, chownSync, existsSync, lstatSync, mkdtempSync, readFileSync, readdirSync,
  statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { BIN, freePort, installation, request, signedPost, testEnv, testPhone } from './lib.mjs';

const LOCAL = 8791;
const OTHER_USER = 54321; // no account here; root can give files to it
const asRoot = process.getuid() === 0;

const newDir = (name) => mkdtempSync(join(tmpdir(), `tallowin-${name}-`));
const local = (path, key, opts = {}) =>
  request({ port: LOCAL, path, ...opts, headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': key, ...(opts.headers ?? {}) } });

// Starts the program on the data folder `data`; `started` resolves true once it has written
// its hand-over record, false when it ended first.
function run({ data, args = ['--no-tray'], env }) {
  const record = join(data, 'instance.json');
  const child = spawn(BIN, ['--data', data, ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const started = (async () => {
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (child.exitCode !== null || child.signalCode !== null) return false;
      if (existsSync(record)) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`program neither started nor ended: ${output}`);
  })();
  return {
    child, exited, started, output: () => output,
    async stop() {
      if (child.exitCode === null) child.kill('SIGINT');
      return exited;
    },
  };
}

test('planted links under the temporary names and the log leave their targets untouched', async () => {
  const data = newDir('planted');
  const outside = newDir('victims');
  const home = newDir('home');
  const port = await freePort();
  const phone = testPhone();
  writeFileSync(join(data, 'config.json'), JSON.stringify(installation({
    settings: { port }, phones: [phone.record],
  }), null, 2), { mode: 0o600 });
  chmodSync(data, 0o755);
  // Each name the program writes through a temporary file, and the log, lead outside.
  const names = ['config.json.tmp', 'scanlog.json.tmp', 'instance.json.tmp', 'scanids.json.tmp', 'tallowin.log'];
  const victims = {};
  for (const name of names) {
    const victim = join(outside, name.replace(/\.tmp$/, '') + '.victim');
    // The log's victim is over the 2 MiB at which the log is emptied at start.
    const text = name === 'tallowin.log' ? 'v'.repeat(2 * 1024 * 1024 + 1) : `victim of ${name}`;
    writeFileSync(victim, text, { mode: 0o644 });
    symlinkSync(victim, join(data, name));
    victims[name] = { victim, text };
  }
  // And one that leads nowhere yet: following it would make the file.
  symlinkSync(join(outside, 'made-through-a-link'), join(data, 'open.html.tmp'));

  delete process.env.DISPLAY; // scans are answered and logged, not typed
  const prog = run({ data, args: ['--no-tray'], env: testEnv(home) });
  assert.ok(await prog.started, prog.output());
  const key = new URL(JSON.parse(readFileSync(join(data, 'instance.json'), 'utf8')).URL).hash.match(/k=([0-9a-f]+)/)[1];

  // Saves of every kind while it runs: a signed request, a scan and its log, settings, a cleared log.
  const t = Date.now();
  assert.equal((await signedPost(port, phone, '/api/status', '{}', t)).status, 200);
  const scan = await signedPost(port, phone, '/api/scan', JSON.stringify({ id: 'df-1', code: '4006381333931' }), t + 1);
  assert.equal(scan.status, 200, scan.body.toString());
  const settings = await local('/local/settings', key, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ keyDelayMs: 5 }),
  });
  assert.equal(settings.status, 200, settings.body.toString());
  assert.equal((await local('/local/clear-log', key, { method: 'POST' })).status, 200);
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());

  for (const name of names) {
    const { victim, text } = victims[name];
    assert.equal(readFileSync(victim, 'utf8'), text, `${name}'s target was written`);
    assert.equal(statSync(victim).mode & 0o777, 0o644, `${name}'s target changed mode`);
  }
  assert.ok(!existsSync(join(outside, 'made-through-a-link')));
  for (const name of ['config.json', 'scanlog.json', 'instance.json']) {
    const st = lstatSync(join(data, name));
    assert.ok(st.isFile(), `${name} is a file of its own`);
    assert.equal(st.mode & 0o777, 0o600, name);
  }
  assert.equal(statSync(data).mode & 0o777, 0o700);
  const config = JSON.parse(readFileSync(join(data, 'config.json'), 'utf8'));
  assert.equal(config.settings.keyDelayMs, 5);
  assert.equal(config.phones[0].lastTime, t + 1);
  // The phone's key is in the data folder only.
  for (const name of names) assert.ok(!readFileSync(victims[name].victim, 'utf8').includes(phone.record.key));
  // The log's link stayed a link and was not used; standard error says so and took the lines.
  assert.ok(lstatSync(join(data, 'tallowin.log')).isSymbolicLink());
  assert.match(prog.output(), /tallowin\.log: .*logging here instead/);
});

test('another user\'s data folder or config.json ends the start with status 1, naming the path', { skip: !asRoot && 'needs root to give files away' }, async () => {
  for (const what of ['folder', 'config.json']) {
    const data = newDir('foreign');
    writeFileSync(join(data, 'config.json'), JSON.stringify(installation()), { mode: 0o600 });
    const path = what === 'folder' ? data : join(data, 'config.json');
    chownSync(path, OTHER_USER, OTHER_USER);
    const before = readFileSync(join(data, 'config.json'), 'utf8');
    const prog = run({ data, env: testEnv(newDir('home')) });
    assert.equal(await prog.started, false, prog.output());
    const { code } = await prog.exited;
    assert.equal(code, 1, prog.output());
    assert.ok(prog.output().includes(`${path} belongs to another user`), prog.output());
    assert.match(prog.output(), /remove it or make it yours \(sudo chown .*\), then start Tallowin again/);
    assert.equal(readFileSync(join(data, 'config.json'), 'utf8'), before);
    assert.deepEqual(readdirSync(data), ['config.json']);
  }
});

test('a FIFO as config.json does not hold the start up', async () => {
  const data = newDir('fifo');
  assert.equal(spawnSync('mkfifo', [join(data, 'config.json')]).status, 0);
  const prog = run({ data, args: ['--no-tray', '--background'], env: testEnv(newDir('home')) });
  assert.ok(await prog.started, prog.output());
  assert.ok(lstatSync(join(data, 'config.json')).isFile());
  assert.match(JSON.parse(readFileSync(join(data, 'config.json'), 'utf8')).installId, /^[0-9a-f]{32}$/);
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
});

test('a port outside 1-65535 is repaired to 8790 and the log says so', async () => {
  const data = newDir('port');
  writeFileSync(join(data, 'config.json'), JSON.stringify(installation({ settings: { port: 70000 } })), { mode: 0o600 });
  const prog = run({ data, args: ['--no-tray', '--background'], env: testEnv(newDir('home')) });
  assert.ok(await prog.started, prog.output());
  const hello = await request({ port: 8790, path: '/api/hello' });
  assert.equal(hello.status, 200);
  await assert.rejects(request({ port: 70000 % 65536, path: '/api/hello' }));
  assert.equal(JSON.parse(readFileSync(join(data, 'config.json'), 'utf8')).settings.port, 8790);
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
  assert.match(readFileSync(join(data, 'tallowin.log'), 'utf8'),
    /config\.json: port 70000 is not a TCP port \(1-65535\); using 8790/);
});

// The user database's home folder is this user's real one, so the start runs in a mount
// namespace of its own where an empty folder stands in its place.
const canMount = asRoot && spawnSync('unshare', ['-m', 'true']).status === 0;
test('without HOME the user database names the home folder, never a temporary or the working folder', { skip: !canMount && 'needs root and mount namespaces' }, async () => {
  const standIn = newDir('dbhome');
  const tmp = newDir('tmpdir');
  const cwd = newDir('cwd');
  const dbHome = userInfo().homedir;
  const env = testEnv(newDir('home'), { TMPDIR: tmp });
  delete env.HOME;
  const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount --bind "$1" "$2" && cd "$3" && shift 3 && exec "$@"', 'sh', standIn, dbHome, cwd,
    BIN, '--no-tray', '--background'], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const record = join(standIn, '.config', 'Tallowin', 'instance.json');
  const deadline = Date.now() + 20000;
  while (!existsSync(record)) {
    assert.equal(child.exitCode, null, output);
    assert.ok(Date.now() < deadline, `no start: ${output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(existsSync(join(standIn, '.config', 'Tallowin', 'config.json')));
  assert.ok(existsSync(join(standIn, '.config', 'Tallowin', '.instance.lock')));
  assert.equal(statSync(join(standIn, '.config', 'Tallowin')).mode & 0o777, 0o700);
  assert.deepEqual(readdirSync(tmp), []);
  assert.deepEqual(readdirSync(cwd), []);
  child.kill('SIGINT');
  assert.equal(await exited, 0, output);
});
