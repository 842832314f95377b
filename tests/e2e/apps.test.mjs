// Typing into the applications people scan into: the running program types a paired phone's
// scans on a private Xvfb server into LibreOffice Calc, a GTK text editor (Mousepad) and a
// Chromium form, in the us, fr and de layouts, and every text is read back from the
// application itself: Calc's cells through its UNO API, Mousepad's text from the file it
// saves, the form's fields through the browser. A modifier the user holds (Shift, Ctrl, Alt,
// AltGr) must change nothing; a scan whose window loses the focus part way must stop there
// and be answered and logged as cut off; a scan too long to type must reach no application.
// A table of exact cases per application and layout goes to the output and to
// apps-results.txt beside the build's program folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { BIN, freePort, request, sign, startProgram, installation, testPhone, startXvfb, localRequest, localState } from './lib.mjs';
import { findChromium } from './page_lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const LAYOUTS = ['us', 'fr', 'de'];
// Debian's python3-uno serves Debian's own python3, whatever python3 comes first on PATH.
const PYTHON = '/usr/bin/python3';
const RESULTS = BIN ? resolve(dirname(BIN), '..', 'apps-results.txt') : join(tmpdir(), 'apps-results.txt');
// Generous bounds for a loaded 2-core machine: every wait below is for a condition.
const START_MS = 180000;
const WAIT_MS = 20000;
// Typed by xdotool after a case, behind the scan's keys in the display's queue: once an
// application shows it, it has taken in every key of the scan, and where it lands is where
// the cursor was. Plain letters, so every layout has them and no application changes them.
const MARK = 'qjxkw';

const text = (v) => ({ t: 'text', v });
const TAB = { t: 'tab' };
const ENTER = { t: 'enter' };

// The scans of each case, as steps; what a case types is its text with Tab as \t and Enter as
// \n. `settings` hold for that case alone. `hold` is a modifier the user holds (pressed on
// the display before the first scan, let go after the last); with `after`, that key is
// pressed once the scans are answered, the modifier still held, so the modifier must be down
// again after the scan.
const CASES = [
  { name: 'EAN-13 with repeated digits', scans: [[text('4006381333931'), ENTER]] },
  { name: 'doubled letters and digits', scans: [[text('Rn aabbccdd 11223344 zz'), ENTER]] },
  { name: 'code ending in a repeat', scans: [[text('BURST11'), ENTER]] },
  { name: 'punctuation with a repeat', scans: [[text('Item #42: 5% off!'), ENTER]] },
  { name: 'accents, euro, CJK and emoji', scans: [[text('Grüße àéèçù ÄÖÜß 12,50 € 日本語 😀 ok'), ENTER]] },
  { name: 'ASCII punctuation', scans: [[text('a-b_c/d\\e@f.g+h=i;j<k>l|m~n^o`p{q}r[s]t(u)v*w&x$y?z!1"2\'3'), ENTER]] },
  { name: 'cells across with Tab', tab: true,
    scans: [[text('SKU-100'), TAB, text('4006381333931'), TAB, text('11'), ENTER],
      [text('SKU-101'), TAB, text('0044'), TAB, text('7'), ENTER]] },
  { name: 'repeats with typing as key presses off', settings: { typeAsKeys: false },
    scans: [[text('Rn aabbccdd 11223344 zz'), ENTER]] },
  { name: 'a column of codes, one scan after another',
    scans: ['0001', '1100', '2233', 'AA11', 'BB22', 'ccdd', '9988', 'X77Y'].map((c) => [text(c), ENTER]) },
  { name: 'digits with Shift held', hold: 'shift', after: 'a', scans: [[text('1234567890'), ENTER]] },
  { name: 'letters with Shift held', hold: 'shift', scans: [[text('av'), ENTER]] },
  { name: 'letters and Enter with Ctrl held', hold: 'ctrl', scans: [[text('av'), ENTER], [text('xc'), ENTER]] },
  { name: 'letters and digits with Alt held', hold: 'alt', scans: [[text('zq42'), ENTER]] },
  { name: 'letters with AltGr held', hold: 'ISO_Level3_Shift', scans: [[text('qe7'), ENTER]] },
];

// The settings a case may change, as the program starts with them.
const DEFAULTS = { typeAsKeys: true, keyDelayMs: 0, groupSeparator: '' };

const typed = (steps) => steps.map((s) => (s.t === 'text' ? s.v : s.t === 'tab' ? '\t' : '\n')).join('');
const wanted = (c) => c.scans.map(typed).join('') + (c.after ? `${c.after.toUpperCase()}\n` : '');

let xvfb, display, prog, port, phone, browser;
let lastTime = Date.now();
let scanCount = 0;
const children = [];
const targets = [];
const results = {}; // results[application][layout]: [{ name, exact, want, got, answers }]
let focusOutcome = null;
const refusals = []; // what the scans too long to type did

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves the first truthy value of `cond`, polled; fails after `ms`.
async function until(cond, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

const have = (cmd) => spawnSync('sh', ['-c', `command -v "${cmd}"`]).status === 0;

function x(...args) {
  return spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}

function xdotool(...args) {
  const r = x(...args);
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
}

const lines = (r) => (r.status === 0 ? r.stdout.split('\n').filter(Boolean) : []);
// Visible windows whose title matches `re`.
const windows = (re) => lines(x('search', '--onlyvisible', '--name', re.source));
const windowName = (id) => x('getwindowname', id).stdout?.trim() ?? '';

async function focusWindow(id) {
  xdotool('windowfocus', '--sync', id);
  await until(() => xdotool('getwindowfocus') === id, `the focus on window ${id}`);
}

// Closes with Escape whatever an earlier case opened beside the main window `id` (a dialog,
// a menu), so that one bad case cannot spoil the next.
async function dismissOthers(id, pid) {
  for (let i = 0; i < 5; ++i) {
    const others = lines(x('search', '--onlyvisible', '--pid', String(pid))).filter((w) => w !== id);
    if (others.length === 0) return;
    for (const w of others) x('windowfocus', '--sync', w, 'key', 'Escape');
    await sleep(200);
  }
}

function setLayout(layout) {
  const r = spawnSync('setxkbmap', ['-display', display, layout], { encoding: 'utf8' });
  assert.equal(r.status, 0, `setxkbmap ${layout}: ${r.stderr}`);
}

function spawnChild(cmd, args, env) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, DISPLAY: display, ...env } });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.output = () => output;
  children.push(child);
  return child;
}

// Cells without trailing empty ones, rows without trailing empty rows.
function normalise(cells) {
  const rows = cells.map((r) => {
    const row = [...r];
    while (row.length && row.at(-1) === '') row.pop();
    return row;
  });
  while (rows.length && rows.at(-1).length === 0) rows.pop();
  return rows;
}

// A text as cells: rows ended by Enter, cells parted by Tab.
function grid(s) {
  const rows = s.split('\n');
  if (rows.at(-1) === '') rows.pop();
  return normalise(rows.map((r) => r.split('\t')));
}

// Cells read with the mark in one of them: the cells without it, and where it was (the
// cursor after the case); null while no cell holds it.
function unmark(cells) {
  for (let r = 0; r < cells.length; ++r) {
    for (let c = 0; c < cells[r].length; ++c) {
      if (cells[r][c].endsWith(MARK)) {
        const copy = cells.map((row) => [...row]);
        copy[r][c] = copy[r][c].slice(0, -MARK.length);
        return { cells: normalise(copy), cursor: [c, r] };
      }
    }
  }
  return null;
}

// --- The applications -------------------------------------------------------------------
// Each has reset() (emptied, focused, cursor at the start), mark() (types MARK where the
// cursor is) and settled(): what it holds once the mark has arrived, without the mark (text,
// or { cells, cursor } for the grid ones).

// LibreOffice Calc with a profile of its own and its input helpers off (automatic completion
// and correction change what was typed, whoever typed it), read through UNO over a pipe: the
// cells' own strings, with no file format between, and the cell cursor.
async function startCalc() {
  const profile = mkdtempSync(join(tmpdir(), 'tallowin-calc-'));
  mkdirSync(join(profile, 'user'), { recursive: true });
  const off = (path, names) => names.map((n) =>
    `<item oor:path="${path}"><prop oor:name="${n}" oor:op="fuse"><value>false</value></prop></item>`).join('\n');
  writeFileSync(join(profile, 'user', 'registrymodifications.xcu'), `<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
${off('/org.openoffice.Office.Calc/Input', ['AutoInput'])}
${off('/org.openoffice.Office.Common/AutoCorrect', ['UseReplacementTable', 'TwoCapitalsAtStart',
    'CapitalAtStartSentence', 'ChangeUnderlineWeight', 'SetInetAttribute', 'ChangeOrdinalNumber', 'ChangeDash',
    'AddNonBreakingSpace', 'TransliterateRTL', 'ChangeAngleQuotes', 'RemoveDoubleSpaces', 'CorrectAccidentalCapsLock',
    'ReplaceSingleQuote', 'ReplaceDoubleQuote'])}
${off('/org.openoffice.Office.Common/Misc', ['ShowTipOfTheDay', 'FirstRun'])}
</oor:items>
`);
  const pipe = `tallowin-calc-${process.pid}`;
  const soffice = spawnChild('soffice', [`-env:UserInstallation=file://${profile}`, '--calc', '--norestore',
    '--nologo', '--nolockcheck', `--accept=pipe,name=${pipe};urp;`],
  // The X11 back end every LibreOffice has, whatever else is installed.
  { HOME: profile, SAL_USE_VCLPLUGIN: 'gen' });
  const uno = spawnChild(PYTHON, [join(here, 'calc_uno.py'), pipe, String(START_MS / 1000)]);
  const answers = [];
  createInterface({ input: uno.stdout }).on('line', (l) => answers.push(JSON.parse(l)));
  const next = async (what) => {
    await until(() => answers.length > 0 || uno.exitCode !== null, what, START_MS);
    if (!answers.length) throw new Error(`calc_uno.py ended: ${uno.output()}`);
    const answer = answers.shift();
    if (answer.error) throw new Error(`LibreOffice: ${answer.error}`);
    return answer;
  };
  const call = async (op) => {
    uno.stdin.write(`${JSON.stringify({ op })}\n`);
    return next(`LibreOffice's answer to ${op}`);
  };
  await next('LibreOffice Calc to start');
  const id = await until(() => windows(/LibreOffice Calc$/)[0], 'the Calc window', START_MS);
  const pid = Number(xdotool('getwindowpid', id));
  const read = async () => normalise((await call('read')).cells);
  return {
    name: 'LibreOffice Calc',
    id,
    grid: true,
    async reset() {
      await dismissOthers(id, pid);
      await focusWindow(id);
      xdotool('key', 'Escape'); // leaves a cell still being edited
      await call('reset');
    },
    mark() {
      // A cell shows its text once entered.
      xdotool('type', MARK);
      xdotool('key', 'Return');
    },
    async settled() {
      return until(async () => unmark(await read()), 'the mark in Calc').catch(async () => ({ cells: await read(), cursor: null }));
    },
  };
}

// Mousepad on a file of its own; what it holds is read from that file after Ctrl+S (the title
// loses its "*" once the text is saved).
async function startMousepad() {
  const home = mkdtempSync(join(tmpdir(), 'tallowin-mousepad-'));
  const file = join(home, 'scans.txt');
  writeFileSync(file, '');
  spawnChild('mousepad', [file], {
    HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'), GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1',
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
  });
  const id = await until(() => windows(/scans\.txt - Mousepad$/)[0], 'the Mousepad window', START_MS);
  const pid = Number(xdotool('getwindowpid', id));
  const save = async () => {
    xdotool('key', 'ctrl+s');
    await until(() => !windowName(id).startsWith('*'), 'Mousepad to save');
    return readFileSync(file, 'utf8');
  };
  return {
    name: 'Mousepad (GTK)',
    id,
    grid: false,
    async reset() {
      await dismissOthers(id, pid);
      await focusWindow(id);
      xdotool('key', 'Escape', 'ctrl+a', 'Delete');
      await until(async () => (await save()) === '', 'an empty Mousepad');
    },
    mark: () => xdotool('type', MARK),
    async settled() {
      const got = await until(async () => {
        const s = await save();
        return s.endsWith(MARK) ? s : null;
      }, 'the mark in Mousepad').catch(save);
      return got.endsWith(MARK) ? got.slice(0, -MARK.length) : got;
    },
  };
}

// A data-entry page in a headful Chromium on the display: a grid of <input>s (Tab moves to the
// next field, the page moves to the next row on Enter, as scanning forms do) and a <textarea>.
const FORM = `<!doctype html><meta charset="utf-8"><title>Scan form</title>
<style>input { width: 170px } textarea { width: 720px; height: 220px }</style>
<table id="grid"></table><textarea id="notes"></textarea>
<script>
  const ROWS = 12, COLS = 4, grid = document.getElementById('grid');
  for (let r = 0; r < ROWS; ++r) {
    const tr = grid.insertRow();
    for (let c = 0; c < COLS; ++c) {
      const input = document.createElement('input');
      input.id = 'c' + r + '_' + c;
      input.autocomplete = 'off';
      input.spellcheck = false;
      input.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        document.getElementById('c' + Math.min(r + 1, ROWS - 1) + '_0').focus();
      });
      tr.insertCell().append(input);
    }
  }
</script>`;

async function startChromium() {
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: false,
    env: { ...process.env, DISPLAY: display },
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--window-position=0,0', '--window-size=900,700',
      '--password-store=basic'],
  });
  const page = await browser.newPage();
  await page.setContent(FORM);
  const id = await until(() => windows(/^Scan form - Chromium$/)[0], 'the Chromium window', START_MS);
  const pid = Number(xdotool('getwindowpid', id));
  const focus = async (selector) => {
    await dismissOthers(id, pid);
    await focusWindow(id);
    await page.focus(selector);
    await until(() => page.evaluate(() => document.hasFocus()), 'Chromium to take the focus');
  };
  const empty = () => page.evaluate(() => { for (const i of document.querySelectorAll('input, textarea')) i.value = ''; });
  const input = {
    name: 'Chromium <input>',
    id,
    grid: true,
    async reset() {
      await empty();
      await focus('#c0_0');
    },
    mark: () => xdotool('type', MARK),
    async settled() {
      const read = () => page.evaluate(() =>
        [...document.querySelectorAll('#grid tr')].map((tr) => [...tr.querySelectorAll('input')].map((i) => i.value)));
      return until(async () => unmark(await read()), 'the mark in the form')
        .catch(async () => ({ cells: normalise(await read()), cursor: null }));
    },
  };
  const notes = {
    name: 'Chromium <textarea>',
    id,
    grid: false,
    noTab: true, // Tab leaves a textarea
    async reset() {
      await empty();
      await focus('#notes');
    },
    read: () => page.evaluate(() => document.getElementById('notes').value),
    async focus() {
      await focus('#notes');
    },
    mark: () => xdotool('type', MARK),
    async settled() {
      const got = await until(async () => {
        const s = await notes.read();
        return s.endsWith(MARK) ? s : null;
      }, 'the mark in the textarea').catch(notes.read);
      return got.endsWith(MARK) ? got.slice(0, -MARK.length) : got;
    },
  };
  return [input, notes];
}

// --- The program ------------------------------------------------------------------------

async function scan(steps) {
  const code = steps.filter((s) => s.t === 'text').map((s) => s.v).join('');
  const body = JSON.stringify({ id: `apps-${++scanCount}`, code, format: 'QR_CODE', steps });
  lastTime = Math.max(Date.now(), lastTime + 1);
  // A scan is answered once typed: on a build that types whatever it is given, that can take
  // long.
  const res = await request({
    port, method: 'POST', path: '/api/scan', body, timeout: 180000,
    headers: {
      'Content-Type': 'application/json', 'X-TL-Phone': phone.id, 'X-TL-Time': String(lastTime),
      'X-TL-Sig': sign(phone.keyBytes, 'POST', '/api/scan', lastTime, body),
    },
  });
  assert.equal(res.status, 200, res.body.toString());
  return JSON.parse(res.body);
}

async function settings(change) {
  const res = await localRequest(prog.localKey, 'POST', '/local/settings', change);
  assert.equal(res.status, 200, res.body.toString());
}

// Types one case into `target` and reads back what it holds. Exact: every scan answered as
// typed and the application holding exactly the case's text (for the grid ones, its cells,
// with the cursor at the start of the next row).
async function runCase(target, c, layout) {
  await target.reset();
  const want = wanted(c);
  const answers = [];
  if (c.settings) await settings(c.settings);
  try {
    if (c.hold) xdotool('keydown', c.hold);
    for (const steps of c.scans) answers.push(await scan(steps));
    if (c.after) xdotool('key', c.after);
  } finally {
    if (c.hold) xdotool('keyup', c.hold);
    if (c.settings) await settings(Object.fromEntries(Object.keys(c.settings).map((k) => [k, DEFAULTS[k]])));
  }
  if (c.after) xdotool('key', 'Return');
  target.mark();
  const got = await target.settled();
  const answered = answers.every((a) => a.ok === true);
  const exact = answered && (target.grid
    ? JSON.stringify(got) === JSON.stringify({ cells: grid(want), cursor: [0, grid(want).length] })
    : got === want);
  return { name: c.name, layout, exact, want, got, answers };
}

// --- Set-up -----------------------------------------------------------------------------

before(async () => {
  const missing = [];
  for (const [cmd, pkg] of [['Xvfb', 'xvfb'], ['setxkbmap', 'x11-xkb-utils'], ['xdotool', 'xdotool'],
    ['soffice', 'libreoffice-calc'], ['mousepad', 'mousepad'], ['chromium', 'chromium']]) {
    if (!have(cmd)) missing.push(`${cmd} (${pkg})`);
  }
  if (spawnSync(PYTHON, ['-c', 'import uno']).status !== 0) missing.push(`${PYTHON} with uno (python3-uno)`);
  assert.deepEqual(missing, [], `the application tests need ${missing.join(', ')}: ./setup.sh --test installs them`);

  ({ server: xvfb, display } = await startXvfb('1280x1024x24'));
  process.env.DISPLAY = display; // the program inherits it
  setLayout('us');
  port = await freePort();
  phone = testPhone();
  prog = await startProgram({
    config: installation({ settings: { port, pcName: 'Front desk' }, phones: [phone.record] }),
  });
  // One start of each application for all layouts: LibreOffice's is the slow one.
  const [calc, mousepad, form] = await Promise.all([startCalc(), startMousepad(), startChromium()]);
  targets.push(calc, mousepad, ...form);
  for (const t of targets) results[t.name] = {};
});

after(async () => {
  writeTable();
  await browser?.close().catch(() => {});
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
  if (prog) {
    const { code } = await prog.stop();
    assert.equal(code, 0, prog.output());
  }
  xvfb?.kill();
});

const show = (v) => {
  const s = JSON.stringify(v);
  return s.length > 200 ? `${s.slice(0, 197)}...` : s;
};

function writeTable() {
  if (!targets.length) return;
  const pad = (s, n) => s + ' '.repeat(Math.max(0, n - [...s].length));
  const out = [];
  for (const [title, held] of [['Cases exact/total', false], ['Held modifiers', true]]) {
    out.push(`${pad(title, 24)}${LAYOUTS.map((l) => pad(l, 8)).join('')}`);
    for (const t of targets) {
      const row = LAYOUTS.map((l) => {
        const r = results[t.name][l]?.filter((x) => !!CASES.find((c) => c.name === x.name).hold === held);
        return pad(r ? `${r.filter((x) => x.exact).length}/${r.length}` : '-', 8);
      });
      out.push(`${pad(t.name, 24)}${row.join('')}`);
    }
    out.push('');
  }
  out.push('Not exact:');
  for (const t of targets) {
    for (const l of LAYOUTS) {
      for (const r of results[t.name][l] ?? []) {
        if (r.exact) continue;
        const failed = r.answers.filter((a) => !a.ok);
        out.push(`  ${t.name}, ${l}, ${r.name}: want ${show(t.grid ? grid(r.want) : r.want)}, got ${show(r.got)}` +
          `${failed.length ? `, answered ${show(failed)}` : ''}`);
      }
    }
  }
  out.push('', `Focus change during a scan: ${focusOutcome ?? 'not run'}`);
  out.push('', 'Scans too long to type:', ...refusals.map((r) => `  ${r}`));
  const table = out.join('\n');
  console.log(table);
  writeFileSync(RESULTS, `${table}\n`);
}

// --- The tests --------------------------------------------------------------------------

for (const layout of LAYOUTS) {
  test(`every case arrives exactly in Calc, Mousepad and a Chromium form in the ${layout} layout`, async () => {
    setLayout(layout);
    const misses = [];
    for (const t of targets) {
      const rs = (results[t.name][layout] = []);
      for (const c of CASES) {
        if (c.tab && t.noTab) continue;
        // A case that broke the application (a shortcut closed its window) counts as not
        // exact and the other applications go on.
        const r = await runCase(t, c, layout).catch((e) => ({ name: c.name, layout, exact: false, want: wanted(c),
          got: `failed: ${e.message.split('\n')[0]}`, answers: [] }));
        rs.push(r);
        if (!r.exact) misses.push(`${t.name}: ${c.name}: want ${show(t.grid ? grid(r.want) : r.want)}, got ${show(r.got)}`);
      }
    }
    assert.deepEqual(misses, [], `${layout}:\n${misses.join('\n')}`);
  });
}

test('a scan whose window loses the focus part way stops there and is answered and logged as cut off', async () => {
  setLayout('us');
  const [, mousepad, , notes] = targets;
  await mousepad.reset();
  await notes.reset();
  // Long enough that typing still goes on when the focus moves; the key delay keeps it so.
  const long = Array.from({ length: 12 }, (_, i) => `line${i}-abcdefghijklmnopqrstuvwxyz`).join(' ');
  await settings({ keyDelayMs: 15 });
  let answer;
  try {
    const pending = scan([text(long)]);
    await until(async () => (await notes.read()).length >= 20, 'the scan to begin in Chromium');
    await focusWindow(mousepad.id);
    answer = await pending;
  } finally {
    await settings({ keyDelayMs: 0 });
  }
  mousepad.mark();
  const other = await mousepad.settled();
  await notes.focus();
  notes.mark();
  const got = await notes.settled();
  const entry = (await localState(prog.localKey)).log.at(-1);
  const m = /^Typing stopped after (\d+) characters: the window changed to "(.*)"$/.exec(answer.message ?? '');
  const logged = Object.fromEntries(Object.entries(entry ?? {}).filter(([k]) => !['at', 'code', 'typed'].includes(k)));
  focusOutcome = `answered ${show(answer)}; Chromium got ${[...got].length} of ${[...long].length} ` +
    `characters, Mousepad ${[...other].length}; logged ${JSON.stringify(logged)}`;
  assert.equal(answer.ok, false, focusOutcome);
  assert.ok(m, `the answer says where typing stopped: ${focusOutcome}`);
  assert.equal(m[2], 'Mousepad', focusOutcome);
  assert.ok(Number(m[1]) < [...long].length, focusOutcome);
  assert.equal(got, [...long].slice(0, Number(m[1])).join(''), `Chromium has the characters the answer counts: ${focusOutcome}`);
  assert.equal(other, '', `nothing of the scan reaches the window that took the focus: ${focusOutcome}`);
  assert.equal(entry.status, 'cut off', focusOutcome);
  // Both names: where typing began and the window that took the focus.
  assert.match(entry.window, /Chromium/, focusOutcome);
  assert.match(`${entry.window} ${entry.error}`, /Mousepad/, `the log names the window that took the focus: ${focusOutcome}`);
});

// The group separator grows a code up to 16 times: 520 of them become 8320 characters, past
// the 8192 bytes of text a scan may type. The limits hold for what is typed, and no scan types
// for longer than the bound (400 keys at 100 ms: 40 s), on the phone's road and the test
// scan's alike.
const GS = '\u001d';
const TOO_LONG = [
  { name: 'group separators that grow past the text limit', road: 'phone',
    settings: { groupSeparator: 'ABCDEFGHIJKLMNOP' }, code: GS.repeat(520) },
  { name: 'the same as a test scan from the page', road: 'test',
    settings: { groupSeparator: 'ABCDEFGHIJKLMNOP' }, code: GS.repeat(520) },
  { name: 'a scan that would type for over 30 s at the key delay', road: 'phone',
    settings: { keyDelayMs: 100 }, code: 'abcdefghijklmnopqrst'.repeat(20) },
];

test('a scan too long to type is refused before a key reaches the application', async () => {
  setLayout('us');
  const [, , , notes] = targets;
  const misses = [];
  for (const c of TOO_LONG) {
    await notes.reset();
    await settings(c.settings);
    let answer;
    try {
      if (c.road === 'phone') {
        answer = await scan([text(c.code)]);
      } else {
        const res = await request({
          port: 8791, method: 'POST', path: '/local/test-scan', body: JSON.stringify({ code: c.code }), timeout: 180000,
          headers: { Host: '127.0.0.1:8791', 'X-TL-Local': prog.localKey, 'Content-Type': 'application/json' },
        });
        answer = { status: res.status, ...JSON.parse(res.body.toString() || '{}') };
      }
    } finally {
      await settings(Object.fromEntries(Object.keys(c.settings).map((k) => [k, DEFAULTS[k]])));
    }
    notes.mark();
    const got = await notes.settled();
    refusals.push(`${c.name}: answered ${show(answer)}; Chromium got ${[...got].length} characters`);
    if (answer.ok !== false || got !== '') misses.push(refusals.at(-1));
  }
  assert.deepEqual(misses, []);
});
