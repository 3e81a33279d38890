// The card's counts while its backup runs, on real file systems: an exFAT
// card on a loop device read at a set pace through the tests' FUSE file
// system, two ext4 loop drives. The card's tile and the card dialog left
// open in a second tab count files and verified copies up during the run,
// and so do the drives' tiles and the backups table; all agree with each other and end at the
// host's final figures.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

const why = e2e.loopWhyNot() || e2e.fuseWhyNot();
// 40 files of 1 MB at 4 MB/s: the backup lasts about 10 s on any machine.
const files = 40;
const pace = 4e6;

let h, page, other, card, paced;
const drives = [];

before(async () => {
  if (why) return;
  h = await e2e.openHarness();
  page = h.page;
});

after(async () => {
  paced?.unmount();
  card?.remove();
  for (const d of drives) d.remove();
  await h?.close();
});

// What a page shows of the card, sampled at one instant: the tile's and the
// dialog's file count and per-drive verified copies.
function sampler(p) {
  return p.evaluate(() => {
    const w = window;
    w.samples = [];
    w.finishedAt = 0;
    w.quillstow.on('ingest:finished', () => (w.finishedAt = w.finishedAt || Date.now()));
    const texts = (el, id) => (el ? [...el.querySelectorAll(`[data-testid="${id}"]`)].map((e) => e.innerText) : []);
    w.sampling = setInterval(() => {
      const tile = document.querySelector('.card-tile');
      const dialog = document.querySelector('[role="dialog"]');
      w.samples.push({
        at: Date.now(),
        ended: !!w.finishedAt,
        tileFiles: texts(tile, 'card-files')[0] ?? '',
        tileVerified: texts(tile, 'card-verified').join(' | '),
        dialogLive: texts(dialog, 'dialog-live')[0] ?? '',
        dialogFiles: texts(dialog, 'card-files')[0] ?? '',
        dialogVerified: texts(dialog, 'card-verified').join(' | '),
        // The Location tiles: "DriveA: 12 verified", as the card tile says it.
        locations: [...document.querySelectorAll('.tile')]
          .filter((t) => t.querySelector('[data-testid="verified-here"]'))
          .map((t) => `${t.querySelector('strong').innerText}: ${/^\d+/.exec(t.querySelector('[data-testid="verified-here"]').innerText)?.[0]} verified`)
          .join(' | '),
        // The backups table: one row per drive, "DriveA: 12 verified".
        backups: [...document.querySelectorAll('tr')]
          .filter((r) => r.querySelector('[data-testid="backup-verified"]'))
          .map((r) => `${r.cells[2].innerText}: ${/^\d+/.exec(r.querySelector('[data-testid="backup-verified"]').innerText)?.[0]} verified`)
          .sort()
          .join(' | '),
        queued: [...document.querySelectorAll('.tile')]
          .filter((t) => t.querySelector('[data-testid="verified-here"]'))
          .map((t) => `${t.querySelector('strong').innerText}: ${t.querySelector('[data-testid="queued"]')?.innerText ?? ''}`)
          .join(' | '),
      });
    }, 50);
  });
}

const filesOf = (t) => Number(/^(\d+)\//.exec(t)?.[1] ?? -1);
const verifiedOf = (t, label) => Number(new RegExp(`${label}: (\\d+) verified`).exec(t)?.[1] ?? -1);
// The distinct values a series took, in order.
const steps = (values) => values.filter((v, i) => v >= 0 && v !== values[i - 1]);

describe('live counts of a running backup', { concurrency: false, skip: why || false }, () => {
  test('tile and dialog count up together during the run and end at the final figures', async () => {
    drives.push(...(await e2e.loopDrivesAndEvent(h, 'Live Counts', ['DriveA', 'DriveB'])));

    // A second tab on the same event: the card is backed up from there
    // while this tab's dialog stays open.
    other = await h.ctx.newPage();
    other.setDefaultTimeout(20000);
    await other.goto(h.baseURL);
    await e2e.openEvent(other, 'Live Counts');

    const cardDir = path.join(h.tmp, 'card');
    card = e2e.loopMount(path.join(h.tmp, 'card.img'), cardDir, {
      type: 'exfat',
      label: 'LIVECARD',
      sizeMB: 64,
      fill(dir) {
        const sub = path.join(dir, 'DCIM', '100TEST');
        fs.mkdirSync(sub, { recursive: true });
        for (let i = 1; i <= files; i++) fs.writeFileSync(path.join(sub, `IMG_${String(i).padStart(4, '0')}.JPG`), crypto.randomBytes(1_000_000));
      },
    });
    paced = await e2e.mountPaced(cardDir, path.join(h.vols, 'LIVECARD'), pace);
    const mine = page.getByRole('dialog').filter({ hasText: 'SD card inserted: LIVECARD' });
    const theirs = other.getByRole('dialog').filter({ hasText: 'SD card inserted: LIVECARD' });
    await mine.getByRole('button', { name: /^Back up / }).waitFor({ timeout: 60000 });
    await theirs.getByPlaceholder('e.g. Ana (second shooter)').fill('Ana', { timeout: 60000 });

    await sampler(page);
    await theirs.getByRole('button', { name: /^Back up / }).click();
    // The dialog left open here follows the backup started in the other tab.
    await mine.getByTestId('dialog-live').waitFor();
    await page.waitForFunction(() => window.finishedAt > 0, null, { timeout: 120000 });
    // The end's own reading of the card reaches both.
    await page.locator('.card-tile [data-testid="card-files"]', { hasText: `${files}/${files} files backed up` }).waitFor();
    const samples = await page.evaluate(() => {
      clearInterval(window.sampling);
      return window.samples;
    });
    const running = samples.filter((s) => !s.ended && s.dialogLive !== '');
    assert.ok(running.length > 0, 'the dialog showed the running backup');

    // Before the end, the tile's count and each drive's count rose at least
    // twice, never down.
    const before = samples.filter((s) => !s.ended);
    const tileFiles = steps(before.map((s) => filesOf(s.tileFiles)));
    assert.ok(tileFiles.filter((v) => v < files).length >= 3, `tile files before the end: ${tileFiles.join(', ')}`);
    assert.deepEqual(tileFiles, [...tileFiles].sort((a, b) => a - b), 'the count never goes down');
    for (const d of ['DriveA', 'DriveB']) {
      for (const on of ['tileVerified', 'locations', 'backups']) {
        const v = steps(before.map((s) => verifiedOf(s[on], d)));
        assert.ok(v.filter((n) => n < files).length >= 3, `${d} (${on}) before the end: ${v.join(', ')}`);
        assert.deepEqual(v, [...v].sort((a, b) => a - b), `${d} (${on}) never goes down`);
      }
    }
    // What is queued for each drive goes down as its copies are recorded.
    for (const d of ['DriveA', 'DriveB']) {
      const mb = steps(
        before.map((s) => {
          const m = new RegExp(`${d}:\\s*·\\s*([\\d.]+) (MB|KB)`).exec(s.queued);
          return m ? Number(m[1]) * (m[2] === 'MB' ? 1e6 : 1e3) : -1;
        }),
      );
      assert.ok(mb.length >= 3, `${d} queued before the end: ${mb.join(', ')}`);
      assert.deepEqual(mb, [...mb].sort((a, b) => b - a), `${d} queued never goes up`);
    }
    // The event has this card only: each drive's tile counts what the card's tile counts there.
    for (const s of before.filter((x) => x.tileVerified !== '')) {
      assert.equal(s.locations, s.tileVerified, 'drive tiles and card tile');
      assert.equal(s.backups, s.tileVerified, 'backups table and card tile');
    }
    // The dialog counted up with the tile and said the same at each instant.
    const both = running.filter((s) => s.dialogFiles !== '' && s.tileFiles !== '');
    assert.ok(steps(both.map((s) => filesOf(s.dialogFiles))).length >= 3, 'the dialog counted up');
    for (const s of both) {
      assert.equal(s.dialogFiles.replace(/ ·.*/, ''), s.tileFiles.replace(/ ·.*/, ''), 'dialog and tile files');
      assert.equal(s.dialogVerified, s.tileVerified, 'dialog and tile verified copies');
    }

    // The final figures: the tile's and the host's own.
    const overview = await page.evaluate((id) => window.quillstow.call('GetEventOverview', id), Number(/event\/(\d+)/.exec(page.url())?.[1] ?? 0));
    const summary = overview.cards[0];
    assert.equal(summary.files, files);
    assert.equal(summary.filesBelowMinimum, 0);
    const tile = page.locator('.card-tile');
    for (const l of overview.locations) {
      assert.equal(summary.verifiedAt[String(l.id)], files);
      await tile.getByTestId('card-verified').filter({ hasText: `${l.label}: ${files} verified` }).waitFor();
      assert.equal(l.verifiedFiles, files);
      await page.locator('.tile', { has: page.locator('strong', { hasText: l.label }) }).getByTestId('verified-here').filter({ hasText: `${files} files verified here` }).waitFor();
    }
    await mine.getByText('Already backed up').waitFor();
  });
});
