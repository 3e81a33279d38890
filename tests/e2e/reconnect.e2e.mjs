// A drive plugged back in is checked by itself, and its tiles say what the
// check found ("checked 14:02: all 3 copies present"), also after a reload,
// on the event's screen and on the Locations screen. The drive is a real
// loop-mounted ext4 image, pulled out as the system lets a drive go and
// plugged in again.

import { after, before, describe, test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

const why = e2e.loopWhyNot();
let h, page, vols, drive;

const dialog = () => page.getByRole('dialog').last();
const toast = (text) => page.locator('.toast', { hasText: text });
const tile = () => page.locator('.tile', { hasText: 'Drive A' });

// Out and in again: the tile shows the drive offline, then the new check.
async function pullAndPlug(found) {
  drive.pull();
  await tile().getByText('Offline').waitFor();
  drive.plug();
  await toast(/^Drive A (connected|is back) — checking its backups/).first().waitFor();
  await tile().getByText(found).waitFor({ timeout: 30000 });
}

before(async () => {
  if (why) return;
  h = await e2e.openHarness();
  ({ page, vols } = h);
  drive = e2e.loopMount(path.join(h.tmp, 'drivea.img'), path.join(vols, 'DriveA'), { label: 'DRIVEA', sizeMB: 64 });
});

after(async () => {
  drive?.remove();
  await h?.close();
});

describe('the check of a drive plugged back in', { concurrency: false, skip: why || false }, () => {
  test('backs up a card to the drive', async () => {
    await page.getByText('— Wedding (example)').first().waitFor();
    await page.evaluate(async (vols) => {
      const rt = window.quillstow;
      const a = await rt.call('UseDrive', vols + '/DriveA', 'Drive A');
      await rt.call('CreateEvent', 'Harbour Gala', '2026-06-01', 1, [a.id]);
    }, vols);
    await e2e.openEvent(page, 'Harbour Gala');
    e2e.makeCard(vols, 'CARD1', 3);
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana');
    await dialog().getByRole('button', { name: /^Back up / }).click();
    await toast('Backup finished: 3 copies verified').waitFor({ timeout: 60000 });
    await e2e.laterForSafeCard(page);
  });

  test('the tile shows the check of the drive plugged back in, and keeps it after a reload', async () => {
    await pullAndPlug(/^checked \d\d:\d\d: all 3 copies present$/);
    await page.reload();
    await tile().getByText(/^checked \d\d:\d\d: all 3 copies present$/).waitFor();
  });

  test('a copy lost while the drive was out is shown on both screens', async () => {
    fs.rmSync(e2e.copiesOn(path.join(vols, 'DriveA'))[0]);
    await pullAndPlug(/^checked \d\d:\d\d: 1 of 3 copies missing$/);
    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.locator('.loc-panel', { hasText: 'Drive A' }).getByText(/^checked \d\d:\d\d: 1 of 3 copies missing$/).waitFor();
  });
});
