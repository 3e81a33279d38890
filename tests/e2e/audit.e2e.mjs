// The audit log filtered by a drive's name as a user types it: a real
// loop-mounted ext4 drive is added and then pulled, and its entries (added,
// gone) are found by part of its label in another letter case.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as e2e from './lib.mjs';

const why = e2e.loopWhyNot();
let h, page, vols, drive;

before(async () => {
  if (why) return;
  h = await e2e.openHarness();
  ({ page, vols } = h);
});

after(async () => {
  drive?.remove();
  await h?.close();
});

describe('the audit filter', { concurrency: false, skip: why || false }, () => {
  test("finds a drive's entries by its name, typed in part and in any case", async () => {
    drive = e2e.loopMount(path.join(h.tmp, 't7.img'), path.join(vols, 'T7'), { label: 'T7', sizeMB: 32 });
    await page.getByRole('button', { name: /^Locations/ }).click();
    await e2e.addDrive(page, 'T7', 'Studio T7');
    drive.pull();

    await page.getByRole('button', { name: 'Audit log' }).click();
    const filter = page.getByPlaceholder('Filter by name or entity, e.g. Drive A or event:3');
    await filter.fill('studio t');
    const rows = page.locator('.audit tbody tr');
    await rows.filter({ hasText: 'location.disconnected' }).waitFor();
    const actions = await page.locator('.audit tbody td:nth-child(4)').allTextContents();
    assert.deepEqual(actions, ['location.disconnected', 'location.add']);
    const entities = new Set(await page.locator('.audit tbody td:nth-child(5)').allTextContents());
    assert.equal(entities.size, 1);
    assert.match([...entities][0], /^location:\d+$/);

    await filter.fill('Nikon');
    await page.getByText('Nothing in the audit log names “Nikon”, and no entity begins with it.').waitFor();
    assert.equal(await rows.count(), 0);
  });
});
