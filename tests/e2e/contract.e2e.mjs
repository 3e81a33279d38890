// The page's contract with the back end: every operation of the page's table
// (frontend/src/api.ts) is called on a real `quillstow --serve` with
// arguments that fit the table, and its answer is checked against the
// table's result type. The schema is made from the TypeScript types
// themselves (ts-json-schema-generator) and checked with Ajv, so a renamed
// operation, a changed argument count or a field the page expects and the
// host no longer sends fails here; and the table must name exactly the
// operations the host binds.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import * as e2e from './lib.mjs';

const require = createRequire(path.join(e2e.root, 'frontend/package.json'));
const { createGenerator } = require('ts-json-schema-generator');
const Ajv = require('ajv');

// The table as a JSON schema: Operations.<name>.{args,result}.
const schema = createGenerator({
  path: path.join(e2e.root, 'frontend/src/api.ts'),
  tsconfig: path.join(e2e.root, 'frontend/tsconfig.json'),
  type: 'Operations',
  skipTypeCheck: true,
  // A field the host sends and the types leave out is allowed; one the
  // types require and the host leaves out is not.
  additionalProperties: true,
}).createSchema('Operations');
const table = schema.definitions.Operations.properties;
const ajv = new Ajv({ allErrors: true, strictTuples: false });
const checkers = new Map();
function checker(name, part) {
  const key = `${name}.${part}`;
  if (!checkers.has(key)) {
    checkers.set(key, ajv.compile({ ...table[name].properties[part], definitions: schema.definitions }));
  }
  return checkers.get(key);
}

// The operations the host binds, as its sources bind them.
function boundInSources() {
  const names = new Set();
  const dir = path.join(e2e.root, 'src/app');
  for (const f of fs.readdirSync(dir).filter((f) => f.endsWith('.cc'))) {
    for (const m of fs.readFileSync(path.join(dir, f), 'utf8').matchAll(/\bbind\(\s*"([A-Za-z]+)"/g)) names.add(m[1]);
  }
  return names;
}

let h;
const answered = new Map(); // name -> result checked
const events = []; // server-sent events seen
let waiters = [];

async function post(pathname, body) {
  const res = await fetch(h.origin + pathname, {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + h.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text === '' ? null : JSON.parse(text) };
}

// One call as the page makes it, its arguments checked against the table
// first, so the test cannot drift from it either.
async function raw(name, ...args) {
  assert.ok(table[name], `${name} is not in the page's table of operations`);
  const fit = checker(name, 'args');
  assert.ok(fit(args), `arguments of ${name} do not fit the table: ${ajv.errorsText(fit.errors)}`);
  return post('/api/call/' + name, args);
}

async function call(name, ...args) {
  return answer(name, args, await raw(name, ...args));
}

function answer(name, args, r) {
  assert.equal(r.status, 200, `${name}(${JSON.stringify(args)}) failed: ${JSON.stringify(r.body)}`);
  const fit = checker(name, 'result');
  assert.ok(fit(r.body), `answer of ${name} does not fit its type: ${ajv.errorsText(fit.errors)}\n${JSON.stringify(r.body)}`);
  answered.set(name, r.body);
  return r.body;
}

// An operation this machine cannot carry out (no file manager, a folder
// that is no mount) still has its name and its arguments accepted.
async function refusedHere(name, ...args) {
  const r = await raw(name, ...args);
  if (r.status === 200) return answer(name, args, r);
  assert.equal(r.status, 400, `${name}: ${JSON.stringify(r.body)}`);
  assert.doesNotMatch(r.body.error, /unknown operation|expected \d+ arguments?|argument \d+:/, name);
  answered.set(name, undefined);
  return undefined;
}

// The event stream, read as the page's EventSource would: dialogs the host
// asks the page to show arrive here.
async function listen() {
  const res = await fetch(h.origin + '/api/events', { headers: { Authorization: 'Bearer ' + h.token } });
  assert.equal(res.status, 200);
  const decoder = new TextDecoder();
  let buf = '';
  (async () => {
    for await (const chunk of res.body) {
      buf += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const name = /^event: (.*)$/m.exec(block)?.[1];
        const data = [...block.matchAll(/^data: ?(.*)$/gm)].map((m) => m[1]).join('\n');
        if (!name) continue;
        events.push({ name, payload: data === '' ? null : JSON.parse(data) });
        const ready = waiters;
        waiters = [];
        ready.forEach((w) => w());
      }
    }
  })().catch(() => undefined);
}

// Waits for the host's next event of a name that the predicate accepts.
async function nextEvent(name, pred = () => true, from = 0) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const found = events.slice(from).find((e) => e.name === name && pred(e.payload));
    if (found) return found.payload;
    assert.ok(Date.now() < deadline, `no ${name} event`);
    await new Promise((resolve) => {
      waiters.push(resolve);
      setTimeout(resolve, 1000);
    });
  }
}

// Runs an operation that asks the page for a path, answering with answer.
async function withDialog(answer, name, ...args) {
  const from = events.length;
  const pending = call(name, ...args);
  const req = await nextEvent('dialog:request', () => true, from);
  await call('AnswerDialog', req.id, answer(req));
  return pending;
}

// Polls a read until it shows what the test needs.
async function until(what, read, done) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const v = await read();
    if (done(v)) return v;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let tmp;
let mounted = ''; // a card on a mount of its own, when one can be made

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillstow-contract-'));
  const home = path.join(tmp, 'home');
  const vols = path.join(tmp, 'volumes');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(path.join(vols, 'T7'), { recursive: true });
  fs.mkdirSync(path.join(tmp, 'work'), { recursive: true });
  e2e.makeCard(vols, 'CARD1', 3);
  // A card that can be ejected needs a real mount: root makes one.
  if (process.getuid?.() === 0) {
    const dir = path.join(vols, 'CARD2');
    fs.mkdirSync(dir);
    if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', dir]).status === 0) {
      mounted = dir;
      fs.mkdirSync(path.join(dir, 'DCIM/100TEST'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'DCIM/100TEST/IMG_0001.JPG'), 'x');
    }
  }
  const s = await e2e.startServer(home, vols);
  h = { proc: s.proc, origin: s.origin, token: s.token, vols, home };
  await listen();
});

after(() => {
  h?.proc.kill('SIGTERM');
  if (mounted) spawnSync('umount', [mounted]);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

describe('the page contract', { concurrency: false }, () => {
  test('the table names exactly the operations the host binds', async () => {
    const bound = boundInSources();
    const named = new Set(Object.keys(table));
    assert.deepEqual([...bound].filter((n) => !named.has(n)).sort(), [], 'bound by the host, missing from the page table');
    assert.deepEqual([...named].filter((n) => !bound.has(n)).sort(), [], 'in the page table, bound nowhere');
    // The running host agrees: it knows every name of the table (arguments
    // that are no list are refused before any operation runs).
    for (const name of named) {
      const r = await post('/api/call/' + name, null);
      assert.deepEqual([r.status, r.body], [400, { error: 'arguments must be a JSON array' }], name);
    }
    const unknown = await post('/api/call/NoSuchOperation', []);
    assert.equal(unknown.status, 404);
  });

  test('every operation answers what the page types say', async () => {
    const vols = h.vols;
    const card = path.join(vols, 'CARD1');
    await call('AppInfo');
    await call('Actor');
    await call('Settings');
    await call('SetSetting', 'sounds', false);
    assert.equal((await call('Settings')).sounds, false);
    await call('ListEvents');
    await call('MountedCards');
    const drives = await call('ExternalDrives');
    assert.ok(drives.some((d) => d.path === path.join(vols, 'T7')), 'the drive folder is offered');

    // Locations: a drive, and a folder chosen through the page's dialog.
    const t7 = await call('UseDrive', path.join(vols, 'T7'), 'T7');
    const workDir = path.join(tmp, 'work');
    assert.equal(await withDialog(() => workDir, 'ChooseFolder'), workDir);
    const work = await call('AddDriveLocation', 'Work', workDir, true);
    await call('ListLocations');
    // A damaged marker, repaired once the page's question is answered.
    fs.writeFileSync(path.join(t7.rootPath, '.quillstow/location.json'), '{');
    assert.equal(await withDialog(() => 'Repair marker', 'RepairMarker', t7.id), true);

    // An event and its card, named by the back end.
    const ev = await call('CreateEvent', 'Contract Día', '2026-06-01', 1, [t7.id]);
    await call('AddEventLocation', ev.id, work.id);
    await call('GetEventOverview', ev.id);
    assert.equal(await call('FolderName', ev.id, 'Inês Costa (second shooter)'), 'Ines-Costa-second-shooter');
    const first = await call('InspectCard', ev.id, card);
    assert.equal(first.folder, first.label);
    assert.equal(first.ownerFolder, undefined, 'no owner yet');
    await call('ListOwners');

    const from = events.length;
    const ingestId = await call('StartBackup', ev.id, card, false, [t7.id], true, 'Paulo main camera');
    assert.equal(typeof ingestId, 'number');
    await nextEvent('ingest:finished', (p) => p?.ingestId === ingestId, from);
    const backups = await until('the backup in the list', () => call('ListBackups', ev.id), (bs) => (bs ?? []).length > 0);
    const again = await call('InspectCard', ev.id, card);
    assert.deepEqual([again.ownerFolder, again.folder, again.ownerLocked], ['Paulo-main-camera', again.label, true]);
    const eventDir = path.join(t7.rootPath, fs.readdirSync(t7.rootPath).find((d) => d.endsWith(`_e${ev.id}`)));
    assert.ok(fs.existsSync(path.join(eventDir, 'raw', again.ownerFolder, again.folder)), 'the folder the page shows is the one on the drive');
    await refusedHere('CancelBackup', ingestId);
    await call('SetCardOwner', ev.id, again.cardId, 'Ana');
    await call('CardMediaSummary', ev.id, again.cardId);
    const photos = await call('CardPhotos', ev.id, again.cardId, null, 2);
    assert.ok((photos.photos ?? []).length > 0, 'the card has photos');
    if (photos.next) await call('CardPhotos', ev.id, again.cardId, photos.next, 2);

    // Checks, verification and repair of the drive.
    await call('VerifyScope', t7.id, ev.id);
    await call('VerifyScope', t7.id);
    await call('VerifyLocation', t7.id, ev.id);
    await until('the verification to end', () => call('LocationJobs'), (js) => (js ?? []).every((j) => j.locationId !== t7.id || j.done));
    // A copy changed behind the app's back is a discrepancy to acknowledge
    // and a copy to repair from the card.
    const copyDir = path.join(eventDir, 'raw/Ana', again.folder, 'DCIM/100TEST');
    fs.writeFileSync(path.join(copyDir, fs.readdirSync(copyDir)[0]), 'changed');
    const found = await call('CheckLocation', t7.id);
    assert.ok((found ?? []).length > 0, 'the changed copy is found');
    const ds = await call('ListDiscrepancies', { locationId: t7.id, unackedOnly: true });
    await call('AcknowledgeDiscrepancy', ds[0].id, 'seen');
    await call('AcknowledgeDiscrepancies', ds.slice(1).map((d) => d.id), 'seen');
    const plan = await call('RepairPlan', t7.id, ev.id);
    assert.ok((plan.can ?? []).length > 0, 'the changed copy can be repaired from the card');
    await call('RepairCopies', t7.id, plan.can.map((i) => i.copyId), ev.id);
    await until('the repair to end', () => call('LocationJobs'), (js) => (js ?? []).every((j) => j.locationId !== t7.id || j.done));
    await refusedHere('CancelLocationJob', t7.id);
    await call('ListDiscrepancies', {});

    // Reports.
    const report = path.join(tmp, 'report.json');
    assert.equal(await withDialog(() => report, 'ExportReport', ev.id, 'json'), report);
    assert.ok(fs.statSync(report).size > 0);
    const lists = await withDialog(() => tmp, 'ExportHashLists', ev.id);
    assert.ok(lists.length > 0 && lists.every((f) => fs.existsSync(f)));

    // Closing, and deleting another event.
    await call('RequestClose', ev.id);
    await call('CancelClose', ev.id);
    await call('RequestClose', ev.id);
    await call('FinalCheck', ev.id);
    await call('ConfirmClose', ev.id, true, 'contract');
    const gone = await call('CreateEvent', 'Gone', '2026-06-02', 1, [work.id]);
    await call('EventDeleteSummary', gone.id);
    await call('DeleteEvent', gone.id, 'contract');

    // Space: the closed event's copies may go.
    const space = await call('SpacePlan', t7.id);
    const gives = (space.candidates ?? []).filter((c) => c.eventId === ev.id).map((c) => c.backupId);
    assert.ok(gives.length > 0, 'the closed event offers its copies');
    await call('RemoveBackups', t7.id, gives, 'contract', true, true);
    await refusedHere('RemoveBackups', work.id, [], 'contract', false);

    // The audit, and what needs a desktop or a real mount.
    await call('AuditLog', '', 50);
    await call('AuditLog', `event:${ev.id}`, 50);
    await call('VerifyAudit');
    await call('VerifyAuditAnchors');
    if (mounted) {
      await until('the mounted card', () => call('MountedCards'), (vs) => (vs ?? []).some((v) => v.path === mounted));
      const ejected = await call('EjectCard', mounted);
      assert.equal(ejected.method, 'umount');
    } else {
      await refusedHere('EjectCard', card);
    }
    await refusedHere('ShowLog');
    await call('CheckForUpdates');
    await call('ListBackups', ev.id);
    assert.ok(backups.length > 0);

    // Every operation of the table was run here.
    const left = Object.keys(table).filter((n) => !answered.has(n));
    assert.deepEqual(left, [], 'operations the contract test does not run');
  });
});
