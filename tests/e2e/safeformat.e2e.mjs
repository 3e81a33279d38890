// Whether a card may be formatted, as the page says it after a drive is
// pulled in the middle of a backup: three drives (one a real ext4 loop
// mount, unmounted while the copies run), a minimum of two copies, and the
// tiles, the card dialog and the close screen read in a real browser.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page, vols, image, pulled;
const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();
const shot = (name) => e2e.shot(page, name);
const asRoot = process.getuid?.() === 0;

// A card large enough that its backup is still copying when the drive goes.
function bigCard(name, files, size) {
  const dir = path.join(vols, name, 'DCIM', '100TEST');
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 1; i <= files; i++) {
    fs.writeFileSync(path.join(dir, `IMG_${String(i).padStart(4, '0')}.CR3`), Buffer.alloc(size + i, `${name}/${i}`));
  }
}

before(async () => {
  h = await e2e.openHarness();
  ({ page, vols } = h);
  pulled = path.join(vols, 'DriveC');
  fs.mkdirSync(pulled);
  if (asRoot) {
    // A real file system for the drive that is pulled.
    image = path.join(h.tmp, 'drive-c.img');
    execFileSync('truncate', ['-s', '400M', image]);
    execFileSync('mkfs.ext4', ['-q', '-F', '-L', 'DriveC', image]);
    execFileSync('mount', ['-o', 'loop', image, pulled]);
  }
});

after(async () => {
  if (asRoot) {
    try {
      execFileSync('umount', [pulled], { stdio: 'ignore' });
    } catch {
      // Already unmounted by the test.
    }
  }
  await h?.close();
});

describe('safe to format after a drive is pulled mid-backup', { concurrency: false }, () => {
  test('three drives and an event that needs two copies', async () => {
    fs.mkdirSync(path.join(vols, 'DriveA'));
    fs.mkdirSync(path.join(vols, 'DriveB'));
    await page.getByRole('button', { name: /^Locations/ }).click();
    for (const [folder, label] of [
      ['DriveA', 'Drive A'],
      ['DriveB', 'Drive B'],
      ['DriveC', 'Drive C'],
    ]) {
      // The dialog stays open for the next drive.
      if ((await page.getByRole('dialog').count()) === 0) {
        await page.getByRole('button', { name: '+ Add drive location' }).click();
      }
      const row = dialog().locator('.drive-row', { hasText: folder });
      await row.getByLabel(`Label for ${folder}`).fill(label);
      await row.getByRole('button', { name: 'Use this drive' }).click();
      await toast(`Location "${label}" added`).waitFor();
    }
    await dialog().getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Wedding');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Wedding/ }).waitFor();
    await page.getByText('2 copies required per file').waitFor();
  });

  test('the drive is pulled while the card is copied; every file keeps two verified copies', async () => {
    bigCard('EOS_DIGITAL', 40, 3_000_000);
    await dialog().getByText('SD card inserted: EOS_DIGITAL').waitFor();
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Paulo');
    await dialog().getByRole('button', { name: /^Back up / }).click();
    await page.locator('.card-tile', { hasText: 'Copying' }).waitFor();
    if (asRoot) {
      execFileSync('umount', ['-l', pulled]);
    } else {
      fs.chmodSync(pulled, 0);
    }
    await toast(/^Backup finished with \d+ failed cop/).waitFor({ timeout: 120000 });

    const tile = page.locator('.card-tile');
    await tile.getByText('Safe to format: every file has 2 verified copies').waitFor();
    await tile.getByText(/^\d+ extra cop(y|ies) failed on Drive C; every file still has 2 verified copies$/).waitFor();
    assert.equal(await tile.locator('.badge').first().textContent(), 'Extra copies failed');
    assert.equal(await tile.getByText('Failed copies').count(), 0);

    const inserted = page.locator('.inserted-tile', { hasText: 'EOS_DIGITAL' });
    await inserted.getByText('Safe to format: every file has 2 verified copies').waitFor();
    await inserted.getByText('Safe to format', { exact: true }).waitFor();
    assert.equal(await inserted.getByText(/to back up/).count(), 0);
    assert.equal(await page.getByText(/inserted but not backed up/).count(), 0);
    await shot('safeformat-tiles');
  });

  test('the card dialog says why there is nothing to copy', async () => {
    const inserted = page.locator('.inserted-tile', { hasText: 'EOS_DIGITAL' });
    const button = inserted.getByRole('button', { name: 'Back up', exact: true });
    assert.equal(await button.isDisabled(), true, 'nothing to copy to the connected drives');
    assert.match(
      (await button.getAttribute('title')) ?? '',
      /^Nothing to copy to the connected drives; Drive C is offline: connect it to complete its copies$/,
    );
    // The dialog, offered again when the card is taken out and put back.
    const card = path.join(vols, 'EOS_DIGITAL');
    const out = path.join(h.tmp, 'EOS_DIGITAL');
    fs.renameSync(card, out);
    await inserted.waitFor({ state: 'detached' });
    fs.renameSync(out, card);
    await dialog().getByText('SD card inserted: EOS_DIGITAL').waitFor();
    await dialog().getByText('Safe to format: every file has 2 verified copies').waitFor();
    await dialog().getByText('Nothing to copy to the connected drives; Drive C is offline: connect it to complete its copies').waitFor();
    const start = dialog().getByRole('button', { name: 'Nothing to copy' });
    assert.equal(await start.isDisabled(), true);
    await shot('safeformat-dialog');
    await dialog().getByText(/^Nothing to copy to the connected drives/).scrollIntoViewIfNeeded();
    await shot('safeformat-dialog-choice');
    await dialog().getByRole('button', { name: 'Later' }).click();
  });

  test('the close asks nothing about the card and the check says it may be formatted', async () => {
    await page.getByRole('button', { name: 'All cards read — Close Event' }).click();
    await page.getByText('Problems found', { exact: false }).waitFor({ timeout: 120000 });
    const row = page.locator('.closing tr', { hasText: 'EOS_DIGITAL' });
    await row.getByText('Extra copies failed', { exact: true }).waitFor();
    await row.getByText('Safe to format: every file has 2 verified copies').waitFor();
    await shot('safeformat-close');
  });
});
