// The live speeds while a backup runs, in the page against the real web
// host: the card's own read rate beside each drive's in the progress row,
// and each drive's MB/s on its tile, gone again once the backup ended.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page, vols;

const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();
const rate = /\d+(\.\d)? MB\/s/;

// Large enough to take a few seconds: 24 files of 25 MB, random bytes,
// written aside and moved into the volumes folder whole, as a card appears.
function makeBigCard(name) {
  const staging = path.join(h.tmp, 'staging-' + name);
  const dir = path.join(staging, 'DCIM', '100TEST');
  fs.mkdirSync(dir, { recursive: true });
  const buf = Buffer.alloc(25_000_000);
  for (let i = 1; i <= 24; i++) {
    crypto.randomFillSync(buf);
    fs.writeFileSync(path.join(dir, `MVI_${String(i).padStart(4, '0')}.MP4`), buf);
  }
  fs.renameSync(staging, path.join(vols, name));
}

before(async () => {
  h = await e2e.openHarness();
  ({ page, vols } = h);
});

after(async () => {
  await h?.close();
});

describe('live speeds of a running backup', { concurrency: false }, () => {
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

    makeBigCard('BIGCARD');
    await dialog().getByText('SD card inserted: BIGCARD').waitFor();
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana', { timeout: 60000 });
    // What the page shows, sampled every 50 ms while the backup runs (it may
    // take only a few seconds).
    await page.evaluate(() => {
      const w = window;
      w.seen = { row: [], tiles: [] };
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
    // The progress row: the card's pace beside each drive's MB/s and busy share.
    assert.ok(
      seen.row.some((t) => /(^|\s)card (reads )?\d+(\.\d)? MB\/s/.test(t)),
      'card rate shown: ' + seen.row.slice(-3).join(' | '),
    );
    for (const d of ['RigA', 'RigB']) {
      assert.ok(
        seen.row.some((t) => new RegExp(`${d} \\d+(\\.\\d)? MB/s · \\d+% busy`).test(t)),
        d + ' rate shown: ' + seen.row.slice(-3).join(' | '),
      );
      // The event's Location tiles show what is being written to each.
      assert.ok(
        seen.tiles.some((t) => new RegExp(`^${d} Writing ${rate.source}`).test(t)),
        d + ' tile: ' + seen.tiles.slice(-4).join(' | '),
      );
    }
    // Once it ended, no tile claims a speed any more.
    await page.locator('.tile .live-rate').first().waitFor({ state: 'detached' });
    assert.equal(await page.locator('.live-rate').count(), 0);
  });
});
