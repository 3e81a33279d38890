// The live speeds while a backup runs, in the page against the real web
// host: the card's own read rate beside each drive's in the progress row,
// and each drive's MB/s on its tile, gone again once the backup ended.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

// The card is read through the tests' own FUSE file system at a set pace, so
// the backup lasts long enough for several live samples on any machine, and
// the page's figures are held against what the host reported.
const why = e2e.fuseWhyNot();
const paceMBps = 16;

let h, page, vols, card;

const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();
const rate = /\d+(\.\d)? MB\/s/;
// The page's own rule for a rate (format.ts).
const shown = (mbps) => (!(mbps > 0) ? '0 MB/s' : mbps >= 100 || Number(mbps.toFixed(1)) >= 100 ? `${Math.round(mbps)} MB/s` : `${mbps.toFixed(1)} MB/s`);

// 24 files of 5 MB, random bytes: 120 MB, at least 7.5 s at the pace.
function makeBigCard(backing) {
  const dir = path.join(backing, 'DCIM', '100TEST');
  fs.mkdirSync(dir, { recursive: true });
  const buf = Buffer.alloc(5_000_000);
  for (let i = 1; i <= 24; i++) {
    crypto.randomFillSync(buf);
    fs.writeFileSync(path.join(dir, `MVI_${String(i).padStart(4, '0')}.MP4`), buf);
  }
}

before(async () => {
  if (why) return;
  h = await e2e.openHarness();
  ({ page, vols } = h);
});

after(async () => {
  card?.unmount();
  await h?.close();
});

describe('live speeds of a running backup', { concurrency: false, skip: why || false }, () => {
  test('the card and each drive show their MB/s while the backup runs', async () => {
    for (const d of ['RigA', 'RigB']) {
      fs.mkdirSync(path.join(vols, d));
      await page.getByRole('button', { name: /^Locations/ }).click();
      await e2e.addDrive(page, d, d);
    }
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Rig Night');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Rig Night/ }).waitFor();

    const backing = path.join(h.tmp, 'bigcard-backing');
    makeBigCard(backing);
    card = await e2e.mountPaced(backing, path.join(vols, 'BIGCARD'), paceMBps * 1e6);
    await dialog().getByText('SD card inserted: BIGCARD').waitFor();
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana', { timeout: 60000 });
    // What the page shows, sampled every 50 ms while the backup runs, and
    // what the host reported meanwhile.
    await page.evaluate(() => {
      const w = window;
      w.seen = { row: [], tiles: [], reported: [], inspected: [], copyingAt: 0, finishedAt: 0 };
      w.quillstow.on('ingests:progress', (p) => {
        w.seen.reported.push(p);
        if (!w.seen.copyingAt && (p || []).some((e) => e.phase === 'copying')) w.seen.copyingAt = Date.now();
      });
      w.quillstow.on('ingest:finished', () => (w.seen.finishedAt = w.seen.finishedAt || Date.now()));
      // Every walk of the card the page asks for.
      const fetch = w.fetch;
      w.fetch = (input, init) => {
        if (String(input).includes('/api/call/InspectCard') && String(init?.body).includes('BIGCARD')) {
          // Whether the end had been told by the time this event's
          // listeners all ran: the page's own answer to "ingest:finished"
          // runs before the test's listener marks it.
          const walk = { at: Date.now(), afterEnd: !!w.seen.finishedAt };
          setTimeout(() => (walk.afterEnd = walk.afterEnd || !!w.seen.finishedAt), 0);
          w.seen.inspected.push(walk);
        }
        return fetch(input, init);
      };
      w.sampler = setInterval(() => {
        for (const el of document.querySelectorAll('.progress-row .small')) w.seen.row.push(el.innerText);
        for (const el of document.querySelectorAll('.tile')) {
          const live = el.querySelector('.live-rate');
          if (live) w.seen.tiles.push(el.querySelector('strong').innerText + ' ' + live.innerText);
        }
        const show = [...document.querySelectorAll('button')].find((b) => b.innerText.startsWith('Show cards'));
        if (show) show.click();
      }, 50);
    });
    await dialog()
      .getByRole('button', { name: /^Back up / })
      .click();
    await toast('Backing up').waitFor();
    await toast('Backup finished: 48 copies verified').waitFor({ timeout: 120000 });
    const seen = await page.evaluate(() => {
      clearInterval(window.sampler);
      return window.seen;
    });
    // What the host reported: the card never faster than its pace (a little
    // over for where the samples fall), and each drive's rate beside it.
    const running = seen.reported.flat().filter((p) => p.phase === 'copying');
    const cardRates = running.map((p) => p.cardMBps).filter((r) => r > 0);
    assert.ok(cardRates.length > 0, 'the host reported a card rate');
    for (const r of cardRates) assert.ok(r <= paceMBps * 1.5, `card rate ${r} MB/s beyond the pace of ${paceMBps}`);
    const driveRates = (d) =>
      running.flatMap((p) => (p.locations || []).filter((l) => l.label === d).map((l) => shown(l.mbps)));
    // The progress row: the card's pace beside each drive's MB/s and busy share.
    assert.ok(
      seen.row.some((t) => /(^|\s)card (reads )?\d+(\.\d)? MB\/s/.test(t)),
      'card rate shown: ' + seen.row.slice(-3).join(' | '),
    );
    for (const d of ['RigA', 'RigB']) {
      const reported = new Set(driveRates(d));
      assert.ok([...reported].some((r) => r !== '0 MB/s'), d + ': the host reported its rate');
      const onRow = seen.row.flatMap((t) => [...t.matchAll(new RegExp(`${d} (\\d+(?:\\.\\d)? MB/s) · \\d+% busy`, 'g'))].map((m) => m[1]));
      assert.ok(
        onRow.some((r) => r !== '0 MB/s'),
        d + ' rate shown: ' + seen.row.slice(-3).join(' | '),
      );
      // Every rate the row showed is one the host reported.
      for (const r of onRow) assert.ok(reported.has(r), `${d} shows ${r}, reported: ${[...reported].join(', ')}`);
      // The event's Location tiles show what is being written to each.
      assert.ok(
        seen.tiles.some((t) => new RegExp(`^${d} Writing ${rate.source}`).test(t)),
        d + ' tile: ' + seen.tiles.slice(-4).join(' | '),
      );
    }
    // The card is never walked while it is being backed up (the drives'
    // and the card's changes meanwhile re-read only the records), and is
    // looked at again once the backup ended.
    assert.ok(seen.copyingAt > 0 && seen.finishedAt > seen.copyingAt, 'the backup was seen running');
    const during = seen.inspected.filter((w) => w.at > seen.copyingAt && !w.afterEnd);
    assert.deepEqual(during, [], 'InspectCard of the card while it was backed up');
    await page.waitForFunction(() => window.seen.inspected.some((w) => w.afterEnd));
    // Once it ended, no tile claims a speed any more.
    await page.locator('.tile .live-rate').first().waitFor({ state: 'detached' });
    assert.equal(await page.locator('.live-rate').count(), 0);
  });
});
