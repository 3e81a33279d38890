// The live speeds while a backup runs, in the page against the real web
// host: the card's own read rate beside each drive's in the progress row,
// and each drive's MB/s on its tile, gone again once the backup ended.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page, vols;

const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();
const rate = /\d+(\.\d)? MB\/s/;

// Large enough to take a few seconds: 24 files of 25 MB, random bytes.
function makeBigCard(name) {
  const dir = path.join(vols, name, 'DCIM', '100TEST');
  fs.mkdirSync(dir, { recursive: true });
  const buf = Buffer.alloc(25_000_000);
  for (let i = 1; i <= 24; i++) {
    for (let o = 0; o < buf.length; o += 4) buf.writeUInt32LE((Math.random() * 2 ** 32) >>> 0, o);
    fs.writeFileSync(path.join(dir, `MVI_${String(i).padStart(4, '0')}.MP4`), buf);
  }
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
      await page.getByRole('button', { name: '+ Add drive location' }).click();
      await page.getByLabel(`Label for ${d}`).fill(d);
      await page.locator('.drive-row', { hasText: d }).getByRole('button', { name: 'Use this drive' }).click();
      await toast(`Location "${d}" added`).waitFor();
    }
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Rig Night');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Rig Night/ }).waitFor();

    makeBigCard('BIGCARD');
    await dialog().getByText('💾 SD card inserted: BIGCARD').waitFor();
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana');
    await dialog()
      .getByRole('button', { name: /^Back up / })
      .click();
    await toast('Backing up').waitFor();

    // The progress row: the card's pace, and each drive's MB/s and busy share.
    await page.getByRole('button', { name: /^Show cards/ }).click();
    const row = page.locator('.progress-row', { hasText: 'BIGCARD' });
    await row.getByText(/^card (reads )?\d+(\.\d)? MB\/s$/).waitFor();
    for (const d of ['RigA', 'RigB']) {
      await row.getByText(new RegExp(`^${d} \\d+(\\.\\d)? MB/s · \\d+% busy$`)).waitFor();
    }
    // The event's Location tiles show what is being written to each.
    for (const d of ['RigA', 'RigB']) {
      const tile = page.locator('.tile', { hasText: d });
      const live = tile.locator('.live-rate');
      await live.waitFor();
      assert.match(await live.innerText(), rate);
    }
    await e2e.shot(page, 'rig-progress');

    // Once it ended, no tile claims a speed any more.
    await toast('Backup finished: 48 copies verified').waitFor({ timeout: 120000 });
    await page.locator('.tile .live-rate').first().waitFor({ state: 'detached' });
    assert.equal(await page.locator('.live-rate').count(), 0);
  });
});
