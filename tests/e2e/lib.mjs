// What every browser test shares: the real web host started under a
// temporary HOME and volumes folder, folders standing in for drives and
// cards, and Debian's Chromium driven through playwright-core. Each
// *.e2e.mjs file opens its own host and browser, so files stay independent.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'frontend/package.json'));
const { chromium } = require('playwright-core');

export const binary = process.env.QUILLSTOW_BIN || path.join(root, 'build/src/quillstow');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
export const shots = process.env.E2E_SHOTS || path.join(root, 'build/e2e-shots');

export function startServer(home, vols, extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, HOME: home, QUILLSTOW_VOLUMES: vols, USER: 'tester', ...extraEnv };
    for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[k];
    const p = spawn(binary, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('web host did not start: ' + out)), 20000);
    p.stdout.on('data', (d) => {
      out += d;
      const m = /Quillstow web UI: ((http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64}))\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ proc: p, url: m[1], origin: m[2], token: m[3] });
      }
    });
    p.stderr.on('data', (d) => (out += d));
    p.on('exit', (code) => reject(new Error(`web host exited with ${code}: ${out}`)));
  });
}

export function makeCard(vols, name, files) {
  fillCard(path.join(vols, name), name, files);
}

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// axe-core on what the page shows now, in the light and the dark colours;
// throws on any violation of impact "serious" or "critical", naming the
// rule and the elements.
export async function checkA11y(page, name) {
  const found = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
    const violations = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => ({
          rule: v.id,
          impact: v.impact,
          nodes: v.nodes.slice(0, 6).map((n) => `${n.target.join(' ')}: ${(n.failureSummary || '').replace(/\s+/g, ' ')}`),
        }));
    });
    for (const v of violations) found.push(`[${scheme}] ${v.rule} (${v.impact})\n    ${v.nodes.join('\n    ')}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  if (found.length > 0) throw new Error(`accessibility of ${name}:\n  ${found.join('\n  ')}`);
}

// Nothing scrolls sideways: not the page, no dialog, no table (a table that
// scrolls inside its panel hides its last columns).
export async function fitsTheWindow(page, what) {
  const over = await page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll('.dialog, .table-wrap, .space-table')]
      .filter((el) => el && el.scrollWidth > el.clientWidth + 1)
      .map((el) => `${el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`),
  );
  if (over.length > 0) throw new Error(`${what} does not fit the window:\n  ${over.join('\n  ')}`);
}

export async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(shots, `${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// Starts a host and a browser at the window's minimum size. prepare(ctx, h)
// runs before the first page opens (to plant what an earlier version left).
export async function openHarness({ prepare } = {}) {
  const h = {};
  h.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillstow-e2e-'));
  h.home = path.join(h.tmp, 'home');
  h.vols = path.join(h.tmp, 'volumes');
  fs.mkdirSync(h.home, { recursive: true });
  fs.mkdirSync(h.vols, { recursive: true });
  const s = await startServer(h.home, h.vols);
  h.server = s.proc;
  h.baseURL = s.url;
  h.origin = s.origin;
  h.token = s.token;
  h.browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  h.ctx = await h.browser.newContext({ viewport: { width: 900, height: 600 } });
  if (prepare) await prepare(h.ctx, h);
  h.page = await h.ctx.newPage();
  h.page.setDefaultTimeout(20000);
  await h.page.goto(h.baseURL);
  h.close = async () => {
    await h.browser?.close();
    h.server?.kill('SIGTERM');
    fs.rmSync(h.tmp, { recursive: true, force: true });
  };
  return h;
}

// Makes the volume folder a Location through the add-drive dialog, as a
// user would, and closes the dialog (which stays open for more drives).
export async function addDrive(page, folder, label) {
  const dialog = page.getByRole('dialog').last();
  if ((await page.getByRole('dialog').count()) === 0) {
    await page.getByRole('button', { name: '+ Add drive location' }).click();
  }
  const row = dialog.locator('.drive-row', { hasText: folder });
  await row.getByLabel(`Label for ${folder}`).fill(label);
  await row.getByRole('button', { name: 'Use this drive' }).click();
  await page.locator('.toast', { hasText: `Location "${label}" added` }).waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
}

// A backup that leaves its inserted card safe to format offers the card for
// ejecting in its dialog; "Later" puts the offer away.
export async function laterForSafeCard(page) {
  const offer = page.getByRole('dialog').filter({ hasText: 'It is safe to eject and format.' });
  await offer.waitFor({ timeout: 20000 });
  await offer.getByRole('button', { name: 'Later' }).click();
  await offer.waitFor({ state: 'detached' });
}

// The tests' own FUSE file system (tests/fixtures/stallfs.py): why it cannot
// run here, or empty.
export function fuseWhyNot() {
  if (process.getuid?.() !== 0) return 'a FUSE mount needs root';
  if (!fs.existsSync('/dev/fuse')) return 'no /dev/fuse';
  if (!fs.existsSync('/usr/lib/python3/dist-packages/fusepy.py')) return 'python3-fusepy is not installed';
  return '';
}

// Serves the folder backing at mountpoint through the tests' FUSE file
// system, its file contents read at most bytesPerSecond in all: a slow card
// whose backup cannot end before a set time, however fast the machine.
// Resolves once mounted; unmount() takes it away again.
export async function mountPaced(backing, mountpoint, bytesPerSecond) {
  fs.mkdirSync(mountpoint, { recursive: true });
  const script = path.join(root, 'tests/fixtures/stallfs.py');
  const proc = spawn('/usr/bin/python3', [script, backing, mountpoint, backing + '.stall', String(bytesPerSecond)], {
    stdio: 'ignore',
  });
  let exited = false;
  proc.on('exit', () => (exited = true));
  const parent = fs.statSync(path.dirname(mountpoint)).dev;
  for (let i = 0; fs.statSync(mountpoint).dev === parent; i++) {
    if (exited || i > 1000) throw new Error(`the FUSE file system did not mount at ${mountpoint}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    unmount() {
      spawnSync('umount', ['-l', mountpoint]);
      proc.kill('SIGTERM');
    },
  };
}

// Opens an event from the event list by its own tile (never by text a toast
// can share), and waits for its screen.
export async function openEvent(page, name) {
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  await page.getByRole('button', { name: /^Events/ }).click();
  await page.locator('.event-tile').filter({ has: page.locator('.tile-name', { hasText: new RegExp(`^${escaped}$`) }) }).click();
  await page.getByRole('heading', { name: new RegExp(escaped) }).waitFor();
}

// Waits for cond() to hold, polling; throws naming what did not come.
export async function waitUntil(cond, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`waited ${timeoutMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Why a real loop-mounted file system cannot be had here, or empty.
export function loopWhyNot() {
  if (process.getuid?.() !== 0) return 'loop devices need root';
  for (const tool of ['mkfs.exfat', 'mkfs.ext4', 'losetup']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is not installed`;
  }
  return '';
}

function must(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${argv.join(' ')}: ${r.stderr || r.stdout || r.error}`);
  return r.stdout;
}

// A real file system on a loop device, as a camera card (type 'exfat',
// served through exfat-fuse where the kernel has no driver) or a drive
// ('ext4'), mounted at mountpoint (created when missing). fill(dir), when
// given, writes the card's files before it is offered to the host, so the
// host first sees it complete. pull() takes it away as a pulled card or
// drive goes (lazy, even with files open), plug() mounts it again, and
// remove() detaches it for good.
export function loopMount(image, mountpoint, { type = 'ext4', label = 'DRIVE', sizeMB = 128, fill } = {}) {
  fs.closeSync(fs.openSync(image, 'w'));
  fs.truncateSync(image, sizeMB * 1024 * 1024);
  if (type === 'exfat') must(['mkfs.exfat', '-L', label, image]);
  else must(['mkfs.ext4', '-q', '-F', '-L', label, image]);
  const device = must(['losetup', '-f', '--show', image]).trim().split('\n').pop();
  let mounted = false;
  const mount = (at) => {
    fs.mkdirSync(at, { recursive: true });
    const r = spawnSync('mount', ['-t', type, device, at], { encoding: 'utf8' });
    if (r.status !== 0) {
      if (type !== 'exfat') throw new Error(`mount ${device}: ${r.stderr}`);
      must(['mount.exfat-fuse', device, at]);
    }
    mounted = true;
  };
  if (fill) {
    // Filled away from the volumes folder, so no half-written card is seen.
    const staging = `${image}.fill`;
    mount(staging);
    fill(staging);
    spawnSync('sync');
    must(['umount', staging]);
    fs.rmdirSync(staging);
  }
  mount(mountpoint);
  const pull = () => {
    if (!mounted) return;
    spawnSync('umount', ['-l', mountpoint]);
    mounted = false;
  };
  return {
    device,
    mountpoint,
    pull,
    plug() {
      if (!mounted) mount(mountpoint);
    },
    remove() {
      pull();
      for (let i = 0; i < 50 && spawnSync('losetup', ['-d', device]).status !== 0; i++) spawnSync('sleep', ['0.1']);
      try {
        fs.rmdirSync(mountpoint);
      } catch {
        // Left as automounters leave it, or already gone.
      }
    },
  };
}

// A card's files into dir (a card's root): sizes and content unique to the
// card, so no two cards share a fingerprint.
export function fillCard(dir, name, files) {
  const sub = path.join(dir, 'DCIM', '100TEST');
  fs.mkdirSync(sub, { recursive: true });
  for (let i = 1; i <= files; i++) {
    const salt = [...name].reduce((a, c) => a * 31 + c.charCodeAt(0), 0) % 997;
    fs.writeFileSync(path.join(sub, `IMG_${String(i).padStart(4, '0')}.JPG`), Buffer.alloc(200_000 + i * 1000 + salt, `${name}/${i}`));
  }
}

// Real ext4 loop drives in the harness's volumes folder (one per label:
// folder and file-system label alike), made Locations through the page, and
// an event on them created through the New Event dialog (its default
// minimum of two copies); the event's screen is shown when it returns.
// The drives are returned, for the caller to pull, plug and remove.
export async function loopDrivesAndEvent(h, eventName, labels, { sizeMB = 128, names = labels } = {}) {
  const page = h.page;
  const drives = labels.map((label) =>
    loopMount(path.join(h.tmp, `${label}.img`), path.join(h.vols, label), { label, sizeMB }),
  );
  await page.getByRole('button', { name: /^Locations/ }).click();
  for (const [i, label] of labels.entries()) await addDrive(page, label, names[i]);
  await page.getByRole('button', { name: /^Events/ }).click();
  await page.getByRole('button', { name: '+ New Event Backup' }).click();
  await page.getByPlaceholder('Ana & Bruno — Wedding').fill(eventName);
  await page.getByRole('button', { name: 'Create event' }).click();
  await page.getByRole('heading', { name: new RegExp(eventName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')) }).waitFor();
  await page.getByText('2 copies required per file').waitFor();
  return drives;
}

// The photo copies on a drive (its folders walked, the program's own and
// the file system's left out), sorted.
export function copiesOn(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory() && e.name !== '.quillstow' && e.name !== 'lost+found') walk(p);
      else if (e.isFile() && e.name.endsWith('.JPG')) out.push(p);
    }
  };
  walk(dir);
  return out.sort();
}
