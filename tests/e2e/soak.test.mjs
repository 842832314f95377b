// Exactly-once typing across kills: tools/soak.mjs's short run. Four phones send scans with
// unique IDs and resend those left unanswered while the program is killed with SIGKILL five
// times and started again; what reached the typer (the instant typer's record) is counted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { soak } from '../../tools/soak.mjs';

const BIN = process.env.TALLOWIN_INSTANT_BIN;

test('4 phones, 2 minutes, 5 kills: no scan typed twice, none answered ok and lost', { timeout: 280000, skip: !BIN && 'needs TALLOWIN_INSTANT_BIN' }, async (t) => {
  const lines = [];
  const c = await soak({ start: BIN, phones: 4, rate: 10, seconds: 120, kills: 5, seed: Number(process.env.TALLOWIN_SOAK_SEED ?? 0) || 1 + Math.floor(Math.random() * 2 ** 30) }, (line) => lines.push(line));
  for (const line of lines) t.diagnostic(line);
  assert.equal(c.kills, 5);
  assert.ok(c.sent >= 1000, `only ${c.sent} scans were sent`);
  assert.equal(c.typedTwice, 0, 'scans typed twice');
  assert.equal(c.okNeverTyped, 0, 'scans answered ok but never typed');
  assert.equal(c.lost, 0, 'scans lost');
  assert.equal(c.otherFailures, 0, 'scans refused for another reason');
  assert.equal(c.unknownTyped, 0, 'typed lines no phone sent');
  // Every scan ends typed once or refused as cut off while typing.
  assert.equal(c.typedOnce + c.stopped - c.stoppedTyped, c.sent);
});
