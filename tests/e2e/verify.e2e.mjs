// Verifying a drive and repairing it from another one, in the browser: a
// copy is damaged in place (same size, same time), the quick check sees
// nothing, verifying finds it, the repair mends it from the other drive,
// and verifying again finds every copy good. Drive A is a real
// loop-mounted ext4 image where the machine allows it (root), else a folder.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page, vols;
let mounted = '';
let loop = '';

const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();
const shot = (name) => e2e.shot(page, name);

// A real ext4 drive at dir, or a plain folder where mounting is not allowed.
function makeDrive(dir, image) {
  fs.mkdirSync(dir, { recursive: true });
  if (process.getuid?.() !== 0) return;
  try {
    fs.writeFileSync(image, '');
    fs.truncateSync(image, 64 << 20);
    execFileSync('mkfs.ext4', ['-q', '-F', '-L', 'DRIVEA', image]);
    loop = execFileSync('losetup', ['-f', '--show', image], { encoding: 'utf8' }).trim();
    execFileSync('mount', ['-t', 'ext4', loop, dir]);
    mounted = dir;
  } catch {
    // A folder stands in for the drive.
    if (loop) execFileSync('losetup', ['-d', loop]);
    loop = '';
  }
}

// Overwrites 4 KB in place and puts the time back: only the bytes differ.
function damageInPlace(file) {
  const st = fs.statSync(file);
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.alloc(4096, 'Z'), 0, 4096, 0);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.utimesSync(file, st.atime, st.mtime);
  assert.equal(fs.statSync(file).size, st.size);
}

before(async () => {
  h = await e2e.openHarness();
  ({ page, vols } = h);
  makeDrive(path.join(vols, 'DriveA'), path.join(h.tmp, 'drivea.img'));
  fs.mkdirSync(path.join(vols, 'DriveB'));
});

after(async () => {
  await h?.browser?.close();
  h?.server?.kill('SIGTERM');
  if (mounted) {
    try {
      execFileSync('umount', [mounted]);
    } catch {
      execFileSync('umount', ['-l', mounted]);
    }
  }
  if (loop) execFileSync('losetup', ['-d', loop]);
  if (h) fs.rmSync(h.tmp, { recursive: true, force: true });
});

describe('verifying and repairing a drive', { concurrency: false }, () => {
  test('backs up a card to two drives', async () => {
    await page.getByRole('button', { name: /^Locations/ }).click();
    for (const [folder, label] of [
      ['DriveA', 'Drive A'],
      ['DriveB', 'Drive B'],
    ]) {
      await e2e.addDrive(page, folder, label);
    }
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Harbour Gala');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Harbour Gala/ }).waitFor();
    e2e.makeCard(vols, 'CARD1', 4);
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana');
    await dialog().getByRole('button', { name: /^Back up / }).click();
    await toast('Backup finished: 8 copies verified').waitFor({ timeout: 60000 });
    await e2e.laterForSafeCard(page);
  });

  test('a copy damaged in place passes the quick check and is found by verifying', async () => {
    const copies = e2e.copiesOn(path.join(vols, 'DriveA'));
    assert.equal(copies.length, 4);
    damageInPlace(copies[0]);
    await page.getByRole('button', { name: /^Locations/ }).click();
    const panel = page.locator('.loc-panel', { hasText: 'Drive A' });
    await panel.getByRole('button', { name: 'Quick check (names and sizes)' }).click();
    await toast('Quick check (names and sizes): all 4 backed-up files are on Drive A').waitFor();

    const verify = panel.getByRole('button', { name: /^Verify all copies \(re-read [\d.]+ [KMG]B\)$/ });
    await verify.click();
    await panel.getByText('1 copy changed').waitFor({ timeout: 60000 });
    await page.locator('tr', { hasText: 'Content changed' }).getByText(/^content changed: hash [0-9a-f]{32}, expected [0-9a-f]{32}$/).waitFor();
    await panel.getByText('3 verified files').waitFor();
    await shot('verify-found');
  });

  test('the repair mends it from the other drive and verifying again finds every copy good', async () => {
    const panel = page.locator('.loc-panel', { hasText: 'Drive A' });
    await panel.getByRole('button', { name: 'Repair from other drives (1)' }).click();
    await panel.getByText('1 copy repaired from Drive B and verified').waitFor({ timeout: 60000 });
    await page.getByText('Nothing to review.').waitFor();
    await panel.getByText('4 verified files').waitFor();
    const [a] = e2e.copiesOn(path.join(vols, 'DriveA'));
    const [b] = e2e.copiesOn(path.join(vols, 'DriveB'));
    assert.deepEqual(fs.readFileSync(a), fs.readFileSync(b), 'byte for byte');
    await shot('verify-repaired');

    await panel.getByRole('button', { name: /^Verify all copies/ }).click();
    await panel.getByText('All 4 copies read back and match').waitFor({ timeout: 60000 });
  });

  test('the event screen offers the same for its copies on each drive', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await e2e.openEvent(page, 'Harbour Gala');
    const tile = page.locator('.tile', { hasText: 'Drive B' });
    damageInPlace(e2e.copiesOn(path.join(vols, 'DriveB'))[1]);
    await tile.getByRole('button', { name: /^Verify all copies \(re-read [\d.]+ [KMG]B\)$/ }).click();
    await tile.getByText('1 copy changed').waitFor({ timeout: 60000 });
    await tile.getByRole('button', { name: 'Repair from other drives (1)' }).click();
    await tile.getByText('1 copy repaired from Drive A and verified').waitFor({ timeout: 60000 });
    await page.getByText('All cards backed up and verified.').waitFor();
    await shot('verify-event');
  });
});
