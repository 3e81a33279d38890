// A card seen, not only counted: a card of real JPEGs (EXIF and thumbnail
// written by exiftool) backed up through the page to two of an event's three
// drives; the card's contact strip shows its photos, time range and camera in
// the dialog and on its tile, and opens the grid where each photo says it is
// verified on A and B and missing on C.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

const photos = 6;
const whyNot =
  spawnSync('sh', ['-c', 'command -v exiftool']).status === 0 ? '' : 'exiftool is not installed';

let h, page;
const shotsDir = process.env.PHOTOS_SHOTS || '/tmp/quillstow-photos-shots';
const dialog = () => page.getByRole('dialog').last();

// A JPEG of w x h in one colour fading to white, drawn by the browser.
async function jpeg(colour, w, h) {
  const b64 = await page.evaluate(
    ([c, w, h]) => {
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext('2d');
      const grad = g.createLinearGradient(0, 0, w, h);
      grad.addColorStop(0, c);
      grad.addColorStop(1, 'white');
      g.fillStyle = grad;
      g.fillRect(0, 0, w, h);
      return canvas.toDataURL('image/jpeg', 0.8).split(',')[1];
    },
    [colour, w, h],
  );
  return Buffer.from(b64, 'base64');
}

// Photos of a Canon body in capture order, each with a 160 x 120 thumbnail of
// its own colour; written away from the volumes folder, then moved in whole.
async function realCard(dir) {
  const sub = path.join(dir, 'DCIM', '100CANON');
  fs.mkdirSync(sub, { recursive: true });
  const colours = ['red', 'orange', 'yellow', 'green', 'blue', 'purple'];
  for (let i = 0; i < photos; i++) {
    const file = path.join(sub, `IMG_${String(i + 1).padStart(4, '0')}.JPG`);
    const thumb = path.join(dir, `thumb${i}.jpg`);
    fs.writeFileSync(file, await jpeg(colours[i], 640, 480));
    fs.writeFileSync(thumb, await jpeg(colours[i], 160, 120));
    execFileSync('exiftool', [
      '-q',
      '-overwrite_original',
      '-Make=Canon',
      '-Model=Canon EOS R5',
      '-SerialNumber=012345678',
      `-DateTimeOriginal=2026:05:30 14:0${i}:00`,
      `-ThumbnailImage<=${thumb}`,
      file,
    ]);
    fs.rmSync(thumb);
  }
}

before(async () => {
  if (whyNot) return;
  h = await e2e.openHarness();
  page = h.page;
  await page.setViewportSize({ width: 1100, height: 800 });
  for (const d of ['DriveA', 'DriveB', 'DriveC']) fs.mkdirSync(path.join(h.vols, d));
  fs.mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await h?.close();
});

async function shot(name) {
  const file = path.join(shotsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Every preview the locator holds has loaded and decoded.
const loadedImages = (loc) =>
  loc.evaluateAll((imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length);

describe('a card seen', { skip: whyNot || false, concurrency: false }, () => {
  test('the strip of a backed-up card shows its photos, time range and camera, and opens the grid', async () => {
    await page.getByRole('button', { name: /^Locations/ }).click();
    for (const [folder, label] of [
      ['DriveA', 'A'],
      ['DriveB', 'B'],
      ['DriveC', 'C'],
    ])
      await e2e.addDrive(page, folder, label);
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Harbour Gala');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Harbour Gala/ }).waitFor();

    const staging = path.join(h.tmp, 'CANON');
    await realCard(staging);
    fs.renameSync(staging, path.join(h.vols, 'CANON'));
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana');
    // Backed up to A and B only: C, the event's third drive, gets no copy.
    await dialog().getByText('Choose locations').click();
    const c = dialog().getByRole('checkbox', { name: 'C', exact: true });
    if (await c.isChecked()) await c.uncheck();
    for (const l of ['A', 'B']) {
      const box = dialog().getByRole('checkbox', { name: l, exact: true });
      if (!(await box.isChecked())) await box.check();
    }
    await dialog().getByRole('button', { name: /^Back up / }).click();
    await page.locator('.toast', { hasText: `Backup finished: ${photos * 2} copies verified` }).waitFor({ timeout: 60000 });

    // The dialog that offers the safe card shows what is on it.
    const offer = page.getByRole('dialog').filter({ hasText: 'It is safe to eject and format.' });
    await offer.waitFor();
    const inDialog = offer.getByTestId('contact-strip');
    await inDialog.getByTestId('photo-count').filter({ hasText: `${photos} photos` }).waitFor();
    assert.equal(await inDialog.getByTestId('thumb').count(), photos);
    await e2e.waitUntil(async () => (await loadedImages(inDialog.locator('img'))) === photos, 'the dialog strip previews');
    const dialogShot = await shot('card-dialog-strip');
    await offer.getByRole('button', { name: 'Later' }).click();
    await offer.waitFor({ state: 'detached' });

    const tile = page.locator('.card-tile');
    const strip = tile.getByTestId('contact-strip');
    await strip.getByTestId('photo-count').filter({ hasText: `${photos} photos` }).waitFor();
    assert.equal(await strip.getByTestId('capture-range').textContent(), ' · 2026-05-30 14:00:00 – 14:05:00');
    assert.equal(await strip.getByTestId('cameras').textContent(), 'Canon EOS R5');
    assert.equal(await strip.getByTestId('thumb').count(), photos);
    // The tile's strip scrolls sideways: what is out of its view loads as
    // it is scrolled in.
    await e2e.waitUntil(async () => (await loadedImages(strip.locator('img'))) >= 3, 'the tile strip previews in view');
    await strip.locator('.strip').evaluate((el) => (el.scrollLeft = el.scrollWidth));
    await e2e.waitUntil(async () => (await loadedImages(strip.locator('img'))) === photos, 'the tile strip previews');
    await strip.locator('.strip').evaluate((el) => (el.scrollLeft = 0));
    // The strip's previews are the photos' own, in capture order (red first).
    const order = await strip.getByTestId('thumb').evaluateAll((ts) => ts.map((t) => t.getAttribute('title')));
    assert.deepEqual(
      order.map((t) => t.replace(/ ·.*/, '')),
      Array.from({ length: photos }, (_, i) => `DCIM/100CANON/IMG_${String(i + 1).padStart(4, '0')}.JPG`),
    );
    const tileShot = await shot('card-tile-strip');

    await strip.getByRole('button', { name: `Show all ${photos} photos` }).click();
    const grid = page.getByTestId('photo-grid');
    await grid.getByRole('heading', { name: `Photos of ${await tile.locator('strong').first().textContent()} (${photos})` }).waitFor();
    const cells = grid.getByTestId('photo');
    assert.equal(await cells.count(), photos);
    for (let i = 0; i < photos; i++) {
      assert.deepEqual(await cells.nth(i).getByTestId('copy').allTextContents(), ['A: verified', 'B: verified', 'C: missing']);
    }
    await grid.scrollIntoViewIfNeeded();
    await e2e.waitUntil(async () => (await loadedImages(grid.locator('img'))) === photos, 'the grid previews');
    const gridShot = await shot('photo-grid');
    await e2e.checkA11y(page, 'the card strip and its photo grid');
    await e2e.fitsTheWindow(page, 'the photo grid');
    await grid.getByRole('button', { name: 'Close' }).click();
    await grid.waitFor({ state: 'detached' });

    // An opened row of the backups shows the same grid.
    await page.locator('tr', { hasText: 'CANON' }).filter({ hasText: 'Verified' }).first().click();
    await page.getByRole('button', { name: "Show the card's photos" }).click();
    const inRow = page.locator('tr.details').getByTestId('photo-grid');
    await inRow.getByTestId('photo').nth(photos - 1).waitFor();
    assert.deepEqual(await inRow.getByTestId('photo').last().getByTestId('copy').allTextContents(), [
      'A: verified',
      'B: verified',
      'C: missing',
    ]);
    const rowShot = await shot('backup-row-photos');
    console.log(`screenshots: ${dialogShot} ${tileShot} ${gridShot} ${rowShot}`);
  });
});
