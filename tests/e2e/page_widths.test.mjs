// The control page at every width a person may give it, in a real browser against the
// stand-in control service: no sideways scrolling from 320 to 1920 px, every action in view
// at 400 px, labels that keep their words at 200% zoom, toasts that stay off the control in
// use, and a "not running" state that covers the page when the program does not answer.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { axeViolations, launch, openPage, shoot, SHOTS, startMock, ZERO } from './page_lib.mjs';

let browser, mock, open;

// A page with something in every list and every banner up, so every control is there.
function fullState(s) {
  s.log = [
    { at: ZERO, code: '(01)09506000134352(17)261231(10)ABC123456789', typed: '010950600013435217261231', phone: 'Pixel 8 Pro of the front desk', window: 'Microsoft Excel - inventory.xlsx', status: 'typed' },
    { at: ZERO, code: 'B2', typed: '', phone: 'P', status: 'paused' },
  ];
  s.phones = [{ id: 'p1', name: 'Pixel 8 Pro of the front desk', pairedAt: ZERO, lastSeen: ZERO, scans: 3 }];
  s.settings.paused = true;
  s.update = { version: '1.0.3', notes: 'Faster pairing.' };
  s.network = 'public';
  s.onboarded = false;
  s.pending = [{ id: 'r', phone: 'a'.repeat(32), name: 'Anna', check: '1234', status: 'pending', at: ZERO, ip: '' }];
  return s;
}

before(async () => {
  browser = await launch();
  mock = await startMock();
  fullState(mock.state);
});

after(async () => {
  await browser?.close();
  await mock?.close();
});

afterEach(async () => {
  if (open) {
    assert.deepEqual(open.errors, [], 'no script errors');
    await open.context.close();
    open = null;
  }
});

async function show(width, height = 800, extra = {}) {
  open = await openPage(browser, mock.url(), { width, height, ...extra });
  await open.page.waitForFunction(() => document.getElementById('version').textContent !== '');
  return open.page;
}

// What sticks out sideways on the current tab: the document's width, and every visible
// control not wholly inside the window.
function outside(page) {
  return page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    const out = [];
    for (const e of document.querySelectorAll('button, input, select, a, [role="tab"]')) {
      if (e.closest('[hidden]') || e.classList.contains('vh') || e.offsetParent === null) continue;
      const r = e.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.left < -0.5 || r.right > w + 0.5) out.push(`${(e.textContent || e.id).trim().slice(0, 30)} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return { scroll: document.documentElement.scrollWidth, width: w, out };
  });
}

const tabs = ['pair', 'log', 'phones', 'settings'];

test('no sideways scrolling and every control in the window from 320 to 1920 px', async () => {
  for (const width of [320, 360, 400, 480, 640, 800, 1024, 1280, 1920]) {
    const page = await show(width);
    for (const tab of tabs) {
      await page.click(`#tab-${tab}`);
      const r = await outside(page);
      assert.equal(r.scroll, r.width, `${width} px, ${tab}: the document is ${r.scroll} px wide`);
      assert.deepEqual(r.out, [], `${width} px, ${tab}: controls outside the window`);
    }
    await open.context.close();
    open = null;
  }
});

test('at 400 px every action can be seen and clicked where it is', async () => {
  const page = await show(400);
  for (const tab of tabs) {
    await page.click(`#tab-${tab}`);
    // Each control, scrolled into view, is what a click at its centre reaches: nothing is
    // clipped or covered.
    const hidden = await page.evaluate(() => {
      const bad = [];
      for (const e of document.querySelectorAll('button, input, select, a')) {
        if (e.closest('[hidden]') || e.classList.contains('vh') || e.offsetParent === null) continue;
        // Scrolled up or down only: a control that needs sideways scrolling is not in view.
        const top = e.getBoundingClientRect().top + window.scrollY;
        window.scrollTo(0, top - window.innerHeight / 2);
        // A link may wrap: its first line is where a click goes.
        const r = e.getClientRects()[0];
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const text = (e.textContent || e.id).trim();
        if (!at || !(at === e || e.contains(at) || at.closest('label')?.control === e)) bad.push(text.slice(0, 30));
        // A button shows its whole text.
        if (e.tagName === 'BUTTON' && e.scrollWidth > e.clientWidth + 1) bad.push(text + ' (cut)');
      }
      return bad;
    });
    assert.deepEqual(hidden, [], `${tab}: controls not in view`);
  }
  // The codes wrap as whole lines, not a few characters at a time.
  await page.click('#tab-log');
  const lines = await page.evaluate(() => {
    const td = document.querySelector('#log-rows td.mono');
    return Math.round(td.getBoundingClientRect().height / parseFloat(getComputedStyle(td).lineHeight));
  });
  assert.ok(lines <= 2, `a 44-character code takes ${lines} lines`);
  await shoot(page, 'width-400-log');
  await page.click('#tab-phones');
  await shoot(page, 'width-400-phones');
  await page.click('#tab-settings');
  await shoot(page, 'width-400-settings');
  await page.click('#tab-pair');
  await shoot(page, 'width-400-pair');
});

test('at 200% zoom every setting\'s label keeps its words on their lines', async () => {
  // A 1280 px window at 200%: 640 CSS pixels at two device pixels each.
  const page = await show(640, 450, { deviceScaleFactor: 2 });
  await page.click('#tab-settings');
  const squeezed = await page.evaluate(() => {
    const bad = [];
    for (const l of document.querySelectorAll('#sec-settings label:not(.vh)')) {
      const r = l.getBoundingClientRect();
      const em = parseFloat(getComputedStyle(l).fontSize);
      // At least 12 em wide, or as wide as its text needs.
      const probe = l.cloneNode(true);
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;width:auto';
      document.body.append(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      if (r.width + 0.5 < Math.min(need, 12 * em)) bad.push(`${l.textContent.trim()}: ${Math.round(r.width)} px`);
    }
    return bad;
  });
  assert.deepEqual(squeezed, [], 'labels squeezed');
  await shoot(page, 'zoom-200-settings');
});

test('a toast never covers the control in use', async () => {
  const page = await show(400, 700);
  await page.click('#tab-settings');
  // The group separator's field at the bottom of the window, where toasts come up.
  await page.selectOption('#set-gs', 'replace');
  await page.fill('#set-gs-text', '');
  await page.evaluate(() => {
    const f = document.getElementById('set-gs-text');
    const r = f.getBoundingClientRect();
    window.scrollBy(0, r.bottom - window.innerHeight + 30);
  });
  await page.focus('#set-gs-text');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  const overlap = await page.evaluate(() => {
    const a = document.activeElement.getBoundingClientRect();
    const t = document.getElementById('toast').getBoundingClientRect();
    return { id: document.activeElement.id, hits: a.bottom > t.top && a.top < t.bottom && a.right > t.left && a.left < t.right };
  });
  assert.equal(overlap.id, 'set-gs-text');
  assert.equal(overlap.hits, false, 'the toast covers the field being edited');
});

test('when the program does not answer, the page says it is not running and its actions are covered', async () => {
  for (const width of [320, 1920]) {
    const page = await show(width);
    await page.click('#tab-settings');
    await page.route('**/local/state', (r) => r.abort());
    await page.waitForFunction(() => !document.getElementById('stopped').hidden, null, { timeout: 5000 });
    assert.match(await page.locator('#stopped').innerText(), /Tallowin is not running\s+Start Tallowin again\./);
    const reachable = await page.evaluate(() => {
      const out = [];
      for (const e of document.querySelectorAll('button, input, select, a')) {
        if (e.closest('[hidden]') || e.offsetParent === null) continue;
        if (!e.closest('[inert]')) out.push((e.textContent || e.id).trim());
        const r = e.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (at && (at === e || e.contains(at))) out.push((e.textContent || e.id).trim() + ' (clickable)');
      }
      return out;
    });
    assert.deepEqual(reachable, [], `${width} px: controls still usable`);
    assert.deepEqual(await axeViolations(page), [], `${width} px, stopped`);
    // The window as the person sees it: the cover is fixed to it.
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, `stopped-${width}.png`) });
    // It answers again: the page comes back by itself.
    await page.unroute('**/local/state');
    await page.waitForFunction(() => document.getElementById('stopped').hidden, null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => document.querySelector('main > #banners').inert), false);
    await open.context.close();
    open = null;
  }
});

test('no serious accessibility findings at 320 px and 1920 px; screenshots at 320, 400 and 1920 px', async () => {
  for (const width of [320, 400, 1920]) {
    const page = await show(width);
    for (const tab of tabs) {
      await page.click(`#tab-${tab}`);
      if (width !== 400) assert.deepEqual(await axeViolations(page), [], `${width} px, ${tab}`);
    }
    await page.click('#tab-log');
    await shoot(page, `width-${width}-log`);
    await page.click('#tab-settings');
    await shoot(page, `width-${width}-settings`);
    await open.context.close();
    open = null;
  }
});
