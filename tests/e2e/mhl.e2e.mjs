// The drives' ASC MHL hash lists as a user meets them on the page: a card
// that carries its own history (made in place by a camera assistant's tool)
// with a file changed since, the warning after its backup, and the export
// of one flattened list per drive through the save dialogs.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

const reference = path.resolve(e2e.root, '../shared/ascmhl');
const tool = path.join(reference, 'ascmhl');
const missing = !fs.existsSync(tool)
  ? `the reference tool is not at ${tool}`
  : (() => {
      try {
        execFileSync('xmllint', ['--version'], { stdio: 'ignore' });
        execFileSync(tool, ['--help'], { stdio: 'ignore' });
        return '';
      } catch (e) {
        return `xmllint or the reference tool does not run: ${e.message}`;
      }
    })();

let h, page, vols, tmp;
const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();

before(async () => {
  h = await e2e.openHarness();
  ({ page, vols, tmp } = h);
});

after(async () => {
  await h?.close();
});

describe('ASC MHL on the page', { concurrency: false, skip: missing || false }, () => {
  test('two drives and an event', async () => {
    for (const d of ['DriveA', 'DriveB']) fs.mkdirSync(path.join(vols, d));
    await page.getByRole('button', { name: /^Locations/ }).click();
    for (const [folder, label] of [
      ['DriveA', 'Drive A'],
      ['DriveB', 'Drive B'],
    ]) {
      await e2e.addDrive(page, folder, label);
    }
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Gala Dinner');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Gala Dinner/ }).waitFor();
  });

  test('a card with its own history: the changed file is named after the backup', async () => {
    // Made outside the volumes folder, then moved in: the card appears whole.
    const staged = path.join(tmp, 'CARD1');
    e2e.makeCard(tmp, 'CARD1', 3);
    execFileSync(tool, ['create', '-h', 'xxh128', staged]);
    fs.appendFileSync(path.join(staged, 'DCIM/100TEST/IMG_0002.JPG'), 'edited');
    fs.renameSync(staged, path.join(vols, 'CARD1'));

    await dialog().getByText('SD card inserted: CARD1').waitFor();
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana');
    await dialog().getByRole('button', { name: /^Back up / }).click();
    await toast('1 file changed on the card since its history was written: DCIM/100TEST/IMG_0002.JPG').waitFor({
      timeout: 60000,
    });
    await e2e.laterForSafeCard(page);
    await e2e.shot(page, 'mhl-changed-on-card');

    // Each drive's card folder holds the card's generation and ours.
    for (const d of ['DriveA', 'DriveB']) {
      const out = execFileSync(tool, ['info', cardFolder(d)], { encoding: 'utf8' });
      assert.match(out, /Generation 1/);
      assert.match(out, /Generation 2/);
    }
  });

  test('exports one flattened list per drive into one chosen folder', async () => {
    await page.getByRole('button', { name: 'Export ASC MHL' }).click();
    const box = page.getByLabel('Folder path');
    await box.waitFor();
    const out = path.join(tmp, 'handover');
    fs.mkdirSync(out);
    await box.fill(out);
    await page.getByRole('button', { name: 'Choose', exact: true }).click();
    await toast(/^ASC MHL saved to /).waitFor();
    // One dialog only, and one manifest per drive in the folder chosen.
    assert.equal(await page.getByLabel('Folder path').count(), 0);
    const written = fs.readdirSync(out).sort().map((f) => path.join(out, f));
    assert.equal(written.length, 2);
    assert.match(path.basename(written[0]), /_Gala-Dinner_Drive-A\.mhl$/);
    assert.match(path.basename(written[1]), /_Gala-Dinner_Drive-B\.mhl$/);
    for (const f of written) {
      execFileSync('xmllint', ['--noout', '--schema', path.join(reference, 'xsd/ASCMHL.xsd'), f], { stdio: 'pipe' });
      const xml = fs.readFileSync(f, 'utf8');
      assert.match(xml, /<process>flatten<\/process>/);
      assert.match(xml, /raw\/Ana\/CARD1[^<]*\/DCIM\/100TEST\/IMG_0003\.JPG/);
    }
  });
});

// The card folder on a drive: the folder holding the history.
function cardFolder(drive) {
  const found = fs
    .readdirSync(path.join(vols, drive), { recursive: true })
    .filter((rel) => path.basename(rel) === 'ascmhl');
  assert.equal(found.length, 1, `one history on ${drive}`);
  return path.dirname(path.join(vols, drive, found[0]));
}
