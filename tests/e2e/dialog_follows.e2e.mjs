// An open card dialog follows the drives it offers, on real file systems:
// an exFAT loop card and two ext4 loop drives, one pulled while the dialog
// is open and plugged back. The dialog says what the drive's tile says, and
// never gives two answers at once.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as e2e from './lib.mjs';

const why = e2e.loopWhyNot();

let h, page, card;
const drives = [];

before(async () => {
  if (why) return;
  h = await e2e.openHarness();
  page = h.page;
});

after(async () => {
  card?.remove();
  for (const d of drives) d.remove();
  await h?.close();
});

const dialog = () => page.getByRole('dialog').filter({ hasText: 'SD card inserted: FOLLOWCARD' });
const optionRow = (label) => dialog().locator('tr', { has: page.locator('strong', { hasText: label }) });
const locationTile = (label) => page.locator('.tile', { has: page.locator('strong', { hasText: label }) }).filter({ hasText: 'files verified here' });
const text = (l) => l.innerText().catch(() => '');

describe('an open card dialog follows its drives', { concurrency: false, skip: why || false }, () => {
  test('a drive pulled and plugged back while the dialog is open', async () => {
    drives.push(...(await e2e.loopDrivesAndEvent(h, 'Follow Day', ['DriveA', 'DriveB'], { sizeMB: 64 })));

    card = e2e.loopMount(path.join(h.tmp, 'card.img'), path.join(h.vols, 'FOLLOWCARD'), {
      type: 'exfat',
      label: 'FOLLOWCARD',
      sizeMB: 32,
      fill: (dir) => e2e.fillCard(dir, 'FOLLOWCARD', 8),
    });
    await dialog().getByRole('button', { name: /^Back up / }).waitFor({ timeout: 60000 });
    await optionRow('DriveB').getByText('Space OK').waitFor();

    // Pulled: the dialog says so as the drive's tile does, and warns that
    // the required copies cannot all be made.
    drives[1].pull();
    await locationTile('DriveB').getByText('Offline').waitFor();
    await optionRow('DriveB').getByText('not mounted').waitFor();
    assert.equal(await optionRow('DriveB').getByText('Space OK').count(), 0);
    await dialog().getByRole('alert').filter({ hasText: /required 2 copies/ }).waitFor();

    // Plugged back: online again in the dialog, and the warning gone.
    drives[1].plug();
    await locationTile('DriveB').getByText('Online').waitFor();
    await optionRow('DriveB').getByText('Space OK').waitFor();
    await e2e.waitUntil(async () => !(await text(dialog())).includes('not mounted'), 'the dialog drops the offline reason');
    assert.equal(await dialog().getByRole('alert').filter({ hasText: /required 2 copies/ }).count(), 0);

    // Backed up to both: the offer to eject says safe to format, and says
    // it alone also after a drive is pulled while it is open.
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana');
    await dialog().getByRole('button', { name: /^Back up / }).click();
    const offer = page.getByRole('dialog').filter({ hasText: 'It is safe to eject and format.' });
    await offer.waitFor({ timeout: 60000 });
    drives[0].pull();
    await locationTile('DriveA').getByText('Offline').waitFor();
    // The offer read the card again for the drive that went: it still holds.
    await e2e.waitUntil(async () => (await text(offer)).includes('not mounted') || (await text(offer)).includes('Already backed up'), 'the offer after the pull');
    assert.equal(await offer.getByRole('alert').count(), 0, await text(offer));
    await offer.getByText('It is safe to eject and format.').waitFor();
    drives[0].plug();
    await locationTile('DriveA').getByText('Online').waitFor();
  });
});
