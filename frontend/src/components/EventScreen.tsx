// One event: its state and problems, the cards inserted now, every card with
// its copies per Location, every backup, and the event's Locations.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call } from '../api';
import { runtime } from '../runtime';
import { usePage, useLoadNumber } from '../state';
import { errorText, formatSize, formatTime, plural, speedText } from '../format';
import { useFolderName } from '../folders';
import { autoChoice, cardName, ejectedText, copyPlan, groupBackups, isUnbacked, reportBadge, unbackedText, unreadableText } from '../derive/cards';
import type { BackupGroup, Inspection } from '../derive/cards';
import { cardSpeed, liveDriveRates, liveText } from '../derive/live';
import { freedText } from '../derive/space';
import { copyErrorText, extraFailedText, hashListsSavedText, safeFormatText } from '../derive/wording';
import type {
  Backup,
  CardReport,
  CardSummary,
  DeleteSummary,
  EventOverview,
  LocationView,
  Progress,
  Volume,
} from '../types';
import { list } from '../types';
import { Badge, Banner, Bar, CardIcon, Dot, ErrorBanner, LinkButton, LiveRate } from './ui';
import { ProgressPanel } from './ProgressPanel';
import { VerifyPanel } from './VerifyPanel';
import { CloseButtons, ClosePrompt, ClosingPanel, DeletePanel } from './CloseControls';
import { AddDriveOpener } from './AddDriveDialog';
import type { RunBusy } from './CloseControls';

function statusKind(status: string): string {
  if (status === 'closed') return 'neutral';
  if (status === 'closing') return 'warn';
  return 'ok';
}

const CARD_STATE: Record<string, [string, string]> = {
  full: ['Backed up', 'ok'],
  freed: ['Space freed', 'ok'],
  partial: ['Incomplete', 'warn'],
  copying: ['Copying…', 'busy'],
  failed: ['Failed copies', 'bad'],
};

const BACKUP_STATUS: Record<string, [string, string]> = {
  copying: ['Copying…', 'busy'],
  verified: ['Verified', 'ok'],
  failed: ['Failed copies', 'bad'],
  incomplete: ['Incomplete', 'warn'],
  up_to_date: ['Nothing to copy', 'neutral'],
  removed: ['Removed from drive', 'neutral'],
  removing: ['Removal unfinished', 'warn'],
};

export function EventScreen({ id }: { id: number }) {
  const { refresh, live, closeProgress, setRoute, setCardDialog, toast } = usePage();
  // Only a browser can take the report as a download from the host.
  const downloadable = typeof runtime().download === 'function';
  const [overview, setOverview] = useState<EventOverview | null>(null);
  const [backups, setBackups] = useState<Backup[]>([]);
  const [mounted, setMounted] = useState<Volume[]>([]);
  const [allLocations, setAllLocations] = useState<LocationView[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const [inspections, setInspections] = useState<Record<string, Inspection>>({});
  const [rechecking, setRechecking] = useState<Record<string, boolean>>({});
  const [openBackup, setOpenBackup] = useState('');
  const [ownerCard, setOwnerCard] = useState(0);
  const [ownerText, setOwnerText] = useState('');
  const ownerFolder = useFolderName(id, ownerText);
  const [owners, setOwners] = useState<string[]>([]);
  const [addLoc, setAddLoc] = useState(0);
  const [prompt, setPrompt] = useState(false);
  const [deleteSummary, setDeleteSummary] = useState<DeleteSummary | null>(null);
  const [tick, setTick] = useState(0);
  const mountedPaths = useRef(new Set<string>());
  const inspectRound = useRef(0);
  const shownRound = useRef(new Map<string, number>());
  const nextLoad = useLoadNumber();
  const reload = useCallback(() => setTick((n) => n + 1), []);

  useEffect(() => {
    const current = nextLoad();
    const mine = ++inspectRound.current;
    Promise.all([
      call('GetEventOverview', id),
      call('ListBackups', id),
      call('MountedCards'),
      call('ListLocations'),
    ]).then(
      ([o, b, m, ls]) => {
        if (!current()) return;
        const vols = list(m);
        mountedPaths.current = new Set(vols.map((v) => v.path));
        setOverview(o);
        setBackups(list(b));
        setMounted(vols);
        setAllLocations(list(ls));
        setError('');
        setInspections((prev) => {
          const next: Record<string, Inspection> = {};
          for (const v of vols) if (prev[v.path]) next[v.path] = prev[v.path];
          return next;
        });
        for (const v of vols) {
          call('InspectCard', id, v.path).then(
            (r) => store(v.path, { report: r }),
            (e: unknown) => store(v.path, { error: errorText(e) }),
          );
        }
      },
      (e: unknown) => {
        if (current()) setError(errorText(e));
      },
    );
    function store(path: string, r: Inspection) {
      // Results of cards unmounted meanwhile are dropped, and so is a result
      // older than the one already shown for that card.
      if (!mountedPaths.current.has(path)) return;
      if ((shownRound.current.get(path) ?? 0) > mine) return;
      shownRound.current.set(path, mine);
      setInspections((prev) => ({ ...prev, [path]: r }));
    }
  }, [id, refresh, tick, nextLoad]);

  const run: RunBusy = useCallback(
    async (op, fn, okToast) => {
      setBusy(op);
      setError('');
      try {
        const r = await fn();
        const t = typeof okToast === 'function' ? okToast(r) : okToast;
        if (t) toast('ok', t);
        reload();
        return true;
      } catch (e) {
        setError(errorText(e));
        return false;
      } finally {
        setBusy('');
      }
    },
    [toast, reload],
  );

  const liveEntries = useMemo(() => Object.values(live).filter((p) => p.eventId === id), [live, id]);
  const groups = useMemo(() => groupBackups(backups), [backups]);
  const driveRates = useMemo(() => liveDriveRates(live), [live]);

  if (!overview) {
    return (
      <section className="screen">
        <LinkButton onClick={() => setRoute({ name: 'events' })}>← Events</LinkButton>
        <ErrorBanner error={error} />
      </section>
    );
  }

  const ev = overview.event;
  const cards = list(overview.cards);
  const eventLocations = list(overview.locations);
  const problems = list(overview.problems);
  const isOpen = ev.status === 'open';
  const reportOf = (v: Volume): CardReport | undefined => {
    const r = inspections[v.path];
    return r && 'report' in r ? r.report : undefined;
  };
  const unbacked = mounted.filter((v) => {
    const r = reportOf(v);
    return r ? isUnbacked(r) : false;
  });
  const unreadable = mounted.filter((v) => {
    const r = inspections[v.path];
    return r && 'error' in r;
  });
  const allInspected = mounted.every((v) => inspections[v.path]);
  const running = cards.some((c) => c.state === 'copying') || mounted.some((v) => reportOf(v)?.running);
  const otherLocations = allLocations.filter((l) => !list(ev.locationIds).includes(l.id));
  const liveOfCard = (c: CardSummary): Progress | undefined =>
    liveEntries.find((p) => p.cardId === c.cardId) ?? c.progress;
  const mountedForCard = (cardId: number): Volume | undefined =>
    mounted.find((v) => reportOf(v)?.cardId === cardId);
  const openCard = (v: Volume) => setCardDialog({ path: v.path, name: cardName(v) });

  const doClose = () => {
    setPrompt(false);
    void run('close', async () => {
      await call('RequestClose', id);
      await call('FinalCheck', id);
    });
  };

  const askDelete = async () => {
    setError('');
    try {
      setDeleteSummary(await call('EventDeleteSummary', id));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const doDelete = async (reason: string) => {
    setBusy('delete');
    setError('');
    try {
      await call('DeleteEvent', id, reason);
      toast('ok', `Event “${ev.name}” deleted`);
      setDeleteSummary(null);
      setRoute({ name: 'events' });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy('');
    }
  };

  const recheck = async (v: Volume) => {
    const name = cardName(v);
    setRechecking((r) => ({ ...r, [v.path]: true }));
    try {
      const r = await call('InspectCard', id, v.path);
      if (mountedPaths.current.has(v.path)) {
        shownRound.current.set(v.path, inspectRound.current);
        setInspections((p) => ({ ...p, [v.path]: { report: r } }));
      }
      const b = reportBadge(r);
      toast(b.kind === 'ok' ? 'ok' : 'warn', `${name}: ${b.text}`);
    } catch (e) {
      toast('error', `${name}: ${errorText(e)}`);
    } finally {
      setRechecking((r) => ({ ...r, [v.path]: false }));
    }
  };

  const eject = async (v: Volume) => {
    try {
      toast('ok', ejectedText(cardName(v), await call('EjectCard', v.path)));
    } catch (e) {
      const m = errorText(e);
      if (!m.startsWith('eject cancelled')) setError(m);
    }
  };

  const retry = (b: Backup) =>
    run(
      'retry',
      async () => {
        const v = mountedForCard(b.cardId);
        if (!v) throw new Error(`Insert card ${b.cardLabel} to retry`);
        await call('StartBackup', id, v.path, false, [b.locationId], true, b.owner ?? '');
      },
      `Retrying ${b.cardLabel} → ${b.locationLabel}…`,
    );

  const editOwner = async (c: CardSummary) => {
    setOwnerCard(c.cardId);
    setOwnerText(c.owner ?? '');
    try {
      setOwners(list(await call('ListOwners')));
    } catch {
      setOwners([]);
    }
  };

  const saveOwner = async (c: CardSummary) => {
    const typed = ownerText;
    const ok = await run(
      'owner',
      () => call('SetCardOwner', id, c.cardId, typed),
      `${c.label} now belongs to ${typed.trim()}; its folders were moved`,
    );
    if (ok) setOwnerCard(0);
  };

  // Adding a Location to the event: one of the others, or a drive added now
  // (which then joins this event at once).
  const addLocationControls = isOpen && (
    <>
      {otherLocations.length > 0 && (
        <>
          <select
            aria-label="Add another location to this event…"
            value={addLoc}
            onChange={(e) => setAddLoc(Number(e.target.value))}
          >
            <option value={0}>Add another location to this event…</option>
            {otherLocations.map((l) => (
              <option key={l.id} value={l.id}>
                {l.label}
              </option>
            ))}
          </select>
          <button
            type="button"
            disabled={addLoc === 0 || busy !== ''}
            onClick={async () => {
              if (await run('addloc', () => call('AddEventLocation', id, addLoc))) setAddLoc(0);
            }}
          >
            Add
          </button>
        </>
      )}
      <AddDriveOpener
        onAdded={(l) => void run('addloc', () => call('AddEventLocation', id, l.id), `${l.label} added to this event`)}
      />
    </>
  );

  // One status banner, the first that applies.
  let statusBanner = null;
  if (ev.status === 'closed') {
    statusBanner = (
      <Banner kind={ev.overrideReason ? 'warn' : 'ok'}>
        Closed {formatTime(ev.closedAt)}. This event no longer accepts backups.
        {ev.overrideReason && ` Closed with problems — reason: “${ev.overrideReason}”.`}
      </Banner>
    );
  } else if (problems.length > 0) {
    statusBanner = (
      <div className="banner banner-bad">
        <strong>Needs attention</strong>
        <ul>
          {problems.map((p, i) => (
            <li key={i}>{p}</li>
          ))}
        </ul>
      </div>
    );
  } else if (isOpen && unbacked.length > 0) {
    statusBanner = <Banner kind="warn">{unbackedText(unbacked.map(cardName))}</Banner>;
  } else if (isOpen && unreadable.length > 0) {
    statusBanner = <Banner kind="warn">{unreadableText(unreadable.map(cardName))}</Banner>;
  } else if (cards.length > 0 && overview.health === 'ok' && !running && allInspected) {
    statusBanner = <Banner kind="ok">All cards backed up and verified.</Banner>;
  }

  return (
    <section className="screen">
      <LinkButton onClick={() => setRoute({ name: 'events' })}>← Events</LinkButton>
      <div className="title-row">
        <div>
          <h1 className="event-title">
            {ev.name} <Badge kind={statusKind(ev.status)}>{ev.status}</Badge>
          </h1>
          <div className="muted">
            Event date: {ev.date} · {plural(ev.minCopies, 'copy', 'copies')} required per file
          </div>
        </div>
        <div className="row gap wrap">
          <CloseButtons
            event={ev}
            busy={busy}
            hasCards={cards.length > 0}
            onClose={() => (unbacked.length > 0 ? setPrompt(true) : doClose())}
            onExport={(format) =>
              void run(
                'export',
                () => call('ExportReport', id, format),
                (p) => (typeof p === 'string' && p !== '' ? `Report saved to ${p}` : undefined),
              )
            }
            onDownload={
              downloadable
                ? (format) =>
                    void run(
                      'export',
                      () => runtime().download!(`/api/report?event=${id}&format=${format}`),
                      (name) => `Report downloaded as ${String(name)}`,
                    )
                : undefined
            }
            onExportHashLists={() =>
              void run('export', () => call('ExportHashLists', id), hashListsSavedText)
            }
          />
          <LinkButton danger disabled={busy !== ''} onClick={() => void askDelete()}>
            Delete event…
          </LinkButton>
        </div>
      </div>

      {deleteSummary && (
        <DeletePanel
          name={ev.name}
          summary={deleteSummary}
          busy={busy}
          onCancel={() => setDeleteSummary(null)}
          onDelete={(reason) => void doDelete(reason)}
        />
      )}
      <ErrorBanner error={error} />
      {prompt && isOpen && (
        <ClosePrompt
          names={unbacked.map(cardName)}
          busy={busy}
          onCancel={() => setPrompt(false)}
          onBackUp={() => {
            setPrompt(false);
            openCard(unbacked[0]);
          }}
          onCloseAnyway={doClose}
        />
      )}
      {ev.status === 'closing' && (
        <ClosingPanel
          event={ev}
          locations={eventLocations}
          lastCheck={overview.lastCheck}
          cards={cards}
          progress={closeProgress[id]}
          busy={busy}
          run={run}
          cancelClose={() => call('CancelClose', id)}
          finalCheck={() => call('FinalCheck', id)}
          confirmClose={(override, reason) => call('ConfirmClose', id, override, reason)}
        />
      )}
      {statusBanner}
      {isOpen && eventLocations.length === 0 && (
        <Banner kind="warn">
          This event has no backup drives yet. Add at least one under <strong>Backup locations</strong> below (or in{' '}
          <strong>Locations</strong> first, if the drive isn't there) before inserting cards.
        </Banner>
      )}
      {liveEntries.length > 0 && <ProgressPanel entries={liveEntries} />}

      {isOpen && (
        <div className="panel">
          <h2>Inserted cards</h2>
          <p className="muted small">Insert SD cards one by one or all at once through a hub.</p>
          {mounted.length === 0 ? (
            <p className="muted">No camera card inserted.</p>
          ) : (
            <div className="tiles">
              {mounted.map((v) => (
                <InsertedCard
                  key={v.path}
                  volume={v}
                  summary={cards.find((c) => c.cardId === reportOf(v)?.cardId)}
                  locations={eventLocations}
                  inspection={inspections[v.path]}
                  live={liveEntries}
                  rechecking={!!rechecking[v.path]}
                  onEject={() => void eject(v)}
                  onCheck={() => void recheck(v)}
                  onBackUp={() => openCard(v)}
                />
              ))}
            </div>
          )}
        </div>
      )}

      <h2>Cards ({cards.length})</h2>
      {cards.length === 0 ? (
        <p className="muted">No cards backed up yet.</p>
      ) : (
        <div className="tiles">
          {cards.map((c) => {
            // Failed extra copies of a card whose files all keep the minimum
            // are not a failure of the card.
            const [text, kind] =
              c.state === 'failed' && c.safeToFormat
                ? ['Extra copies failed', 'warn']
                : (CARD_STATE[c.state] ?? [c.state, 'neutral']);
            const extra = c.filesBelowMinimum === 0 ? extraFailedText(c.failedAt, eventLocations, ev.minCopies) : '';
            const lv = c.state === 'copying' ? liveOfCard(c) : undefined;
            const done = c.backedUpFiles + c.freedFiles;
            const inserted = mountedForCard(c.cardId);
            return (
              <div key={c.cardId} className={`tile card-tile border-${kind}${ownerCard === c.cardId ? ' editing' : ''}`}>
                <div className="row spread">
                  <strong className="ellipsis" title={c.label}>
                    {c.label}
                  </strong>
                  <Badge kind={kind}>{text}</Badge>
                </div>
                {ev.layout >= 2 && (
                  <div className="small">
                    Owner: {c.owner || '—'}{' '}
                    {isOpen && c.state !== 'copying' && ownerCard !== c.cardId && (
                      <LinkButton onClick={() => void editOwner(c)}>Change…</LinkButton>
                    )}
                  </div>
                )}
                {ownerCard === c.cardId && (
                  <div className="stack owner-editor">
                    <input
                      list={`owners-${c.cardId}`}
                      maxLength={60}
                      placeholder="Owner"
                      aria-label="Owner"
                      value={ownerText}
                      onChange={(e) => setOwnerText(e.target.value)}
                    />
                    <datalist id={`owners-${c.cardId}`}>
                      {owners.map((o) => (
                        <option key={o} value={o} />
                      ))}
                    </datalist>
                    <div className="row gap">
                      <button
                        type="button"
                        className="primary"
                        disabled={busy !== '' || ownerText.trim() === '' || ownerText === (c.owner ?? '')}
                        onClick={() => void saveOwner(c)}
                      >
                        {busy === 'owner' ? 'Moving…' : 'Save'}
                      </button>
                      <button type="button" onClick={() => setOwnerCard(0)}>
                        Cancel
                      </button>
                    </div>
                    <div className="small muted">
                      Moves the card's folder to raw/&lt;owner&gt;/ on every drive. All of them must be connected.
                      {ownerText.trim() !== '' && ownerFolder !== '' && (
                        <>
                          {' '}
                          Folder: <span className="mono">raw/{ownerFolder}/</span>
                        </>
                      )}
                    </div>
                  </div>
                )}
                <div className="small">
                  {done}/{c.files} files backed up · {formatSize(c.bytes)}
                  {c.freedFiles > 0 && ` · ${c.freedFiles} with copies removed to free space`}
                </div>
                <div className={`small strong ${c.safeToFormat ? 'ok-text' : 'warn-text'}`} data-testid="safe-to-format">
                  {safeFormatText(c, ev.minCopies)}
                </div>
                {c.state === 'freed' && (
                  <div className="small" data-testid="freed">
                    {freedText(c, eventLocations)}
                  </div>
                )}
                {lv ? (
                  <div className="small">
                    Backing up · {liveText(lv)}{' '}
                    <LinkButton onClick={() => void call('CancelBackup', lv.ingestId).catch((e: unknown) => toast('error', errorText(e)))}>
                      Cancel
                    </LinkButton>
                  </div>
                ) : (
                  <Bar
                    value={c.files > 0 ? done / c.files : 0}
                    kind={c.state === 'full' || c.state === 'freed' ? 'ok' : c.failedCopies > 0 ? 'bad' : 'warn'}
                  />
                )}
                {(() => {
                  const sp = cardSpeed(backups, c.cardId);
                  const text = sp ? speedText(sp) : '';
                  return (
                    text && (
                      <div className="small muted speeds" title={sp?.perLocation.join('\n')}>
                        {text}
                      </div>
                    )
                  );
                })()}
                {eventLocations.map((l) => (
                  <div key={l.id} className="small muted">
                    {l.label}: {c.verifiedAt?.[String(l.id)] ?? 0} verified
                    {c.removedAt?.[String(l.id)] !== undefined && ` · ${c.removedAt[String(l.id)]} removed`}
                  </div>
                ))}
                {extra && <div className="small warn-text">{extra}</div>}
                {c.failedCopies > 0 && !extra && (
                  <div className="small bad-text clamp2" title={copyErrorText(c.lastError)}>
                    {plural(c.failedCopies, 'failed copy', 'failed copies')}: {copyErrorText(c.lastError)}
                  </div>
                )}
                {c.pendingCopies > 0 && c.state !== 'copying' && (
                  <div className="small warn-text">
                    {plural(c.pendingCopies, 'copy', 'copies')} unfinished
                    {inserted ? (
                      <>
                        {' '}
                        <LinkButton disabled={!isOpen} onClick={() => openCard(inserted)}>
                          Retry
                        </LinkButton>
                      </>
                    ) : (
                      ': insert the card again'
                    )}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}

      <h2>Backups ({groups.length})</h2>
      <p className="muted small">One row per card and location. Click a row for details.</p>
      {groups.length === 0 ? (
        <p className="muted">No backups yet.</p>
      ) : (
        <div className="panel table-wrap">
          <table className="table clickable">
            <thead>
              <tr>
                <th>ID</th>
                <th>Source card</th>
                <th>Location</th>
                <th>Date</th>
                <th>Status</th>
                <th>Files</th>
                <th>Size</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {groups.map((g) => {
                const b = g.latest;
                const active = g.runs.find((r) => r.status === 'copying' || r.running) ?? b;
                return (
                  <BackupRows
                    key={g.key}
                    g={g}
                    ev={overview}
                    open={openBackup === g.key}
                    onToggle={() => setOpenBackup((x) => (x === g.key ? '' : g.key))}
                    live={liveEntries.find((p) => p.ingestId === active.ingestId)}
                    mounted={mountedForCard(b.cardId)}
                    busy={busy}
                    onCancel={() =>
                      void run('cancel-backup', () => call('CancelBackup', active.ingestId), `Backup of ${b.cardLabel} cancelled`)
                    }
                    onRetry={() => void retry(b)}
                  />
                );
              })}
            </tbody>
          </table>
        </div>
      )}

      <h2>Backup locations</h2>
      {eventLocations.length === 0 && <p className="muted">No backup locations yet. Add one here:</p>}
      <div className="tiles">
        {eventLocations.map((l) => (
          <LocationTile key={l.id} l={l} writing={liveEntries.length > 0} rate={driveRates.get(l.id)} eventId={id} />
        ))}
      </div>
      {isOpen && <div className="row gap wrap">{addLocationControls}</div>}
    </section>
  );
}

function InsertedCard(props: {
  volume: Volume;
  summary?: CardSummary;
  locations: LocationView[];
  inspection?: Inspection;
  live: Progress[];
  rechecking: boolean;
  onEject: () => void;
  onCheck: () => void;
  onBackUp: () => void;
}) {
  const { volume: v, inspection } = props;
  const name = cardName(v);
  const report = inspection && 'report' in inspection ? inspection.report : undefined;
  const failure = inspection && 'error' in inspection ? inspection.error : undefined;
  let badge;
  if (!inspection) badge = <Badge kind="neutral">Reading…</Badge>;
  else if (failure !== undefined) badge = <Badge kind="bad">Can't read</Badge>;
  else if (report) {
    const b = reportBadge(report);
    badge = <Badge kind={b.kind}>{b.text}</Badge>;
  }
  const lv = report?.running ? props.live.find((p) => p.cardId === report.cardId && report.cardId > 0) : undefined;
  const others = list(report?.otherEvents);
  // What the dialog's automatic choice would copy.
  const plan = report?.canBackup ? copyPlan(report, autoChoice(report), 'auto') : undefined;
  const extra =
    report?.safeToFormat && props.summary ? extraFailedText(props.summary.failedAt, props.locations, report.minCopies) : '';
  return (
    <div className="tile inserted-tile">
      <div className="row spread">
        <strong className="ellipsis with-icon" title={v.path}>
          <CardIcon /> <span>{name}</span>
        </strong>
        {badge}
      </div>
      {failure !== undefined && <div className="small bad-text">{failure}</div>}
      {report && (
        <>
          <div className="small">
            {report.files} files · {formatSize(report.bytes)}
            {v.capacity > 0 && ` on a ${formatSize(v.capacity)} card`}
          </div>
          {report.files > 0 && (
            <div className={`small strong ${report.safeToFormat ? 'ok-text' : 'warn-text'}`} data-testid="safe-to-format">
              {safeFormatText(report, report.minCopies)}
            </div>
          )}
          {extra && <div className="small warn-text">{extra}</div>}
          {report.running && lv ? (
            <div className="small">Backing up · {liveText(lv)}</div>
          ) : (
            report.state !== 'full' &&
            !report.safeToFormat &&
            report.files > 0 && (
              <div className="small">
                {report.remainingFiles} files ({formatSize(report.remainingBytes)}) to back up
                {report.state === 'partial' && report.newFiles > 0 && ` · ${report.newFiles} new`}
              </div>
            )
          )}
          <div className="small muted">
            {report.ownerLocked && `Owner: ${report.owner} · `}
            {report.cardId > 0 ? `Label in this event: ${report.label}` : 'New card'}
            {others.length > 0 && ` · also in ${others.map((o) => o.name).join(', ')}`}
          </div>
          {!report.canBackup && !report.running && report.state !== 'full' && report.reason && (
            <div className="small muted">{report.reason}</div>
          )}
          {plan?.nothing && <div className="small muted">{plan.nothing}</div>}
        </>
      )}
      <div className="row gap wrap">
        <button type="button" onClick={props.onEject}>
          Eject
        </button>
        <button type="button" disabled={props.rechecking} onClick={props.onCheck}>
          {props.rechecking ? 'Checking…' : 'Check'}
        </button>
        <button
          type="button"
          className="primary"
          disabled={!report?.canBackup || !!plan?.nothing}
          title={plan?.nothing || report?.reason}
          onClick={props.onBackUp}
        >
          {plan && !plan.nothing ? `Back up ${formatSize(plan.bytes)}` : 'Back up'}
        </button>
      </div>
    </div>
  );
}

function BackupRows(props: {
  g: BackupGroup;
  ev: EventOverview;
  open: boolean;
  onToggle: () => void;
  live?: Progress;
  mounted?: Volume;
  busy: string;
  onCancel: () => void;
  onRetry: () => void;
}) {
  const { g, ev, mounted } = props;
  const b = g.latest;
  const [text, kind] = BACKUP_STATUS[g.status] ?? [g.status, 'neutral'];
  const copying = g.status === 'copying';
  const canRetry = (g.status === 'failed' || g.status === 'incomplete') && ev.event.status === 'open';
  const stop = (e: React.MouseEvent) => e.stopPropagation();
  const earlier = g.runs.length - 1;
  return (
    <Fragment>
      <tr
        tabIndex={0}
        className={props.open ? 'selected' : undefined}
        onClick={props.onToggle}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && e.target === e.currentTarget) props.onToggle();
        }}
      >
        <td className="mono nowrap">
          B{b.id}
          {earlier > 0 && <div className="small muted">+{plural(earlier, 'earlier run')}</div>}
        </td>
        <td>
          <strong>{b.cardLabel}</strong>
          {b.volumeName && b.volumeName !== b.cardLabel && ` (${b.volumeName})`}
        </td>
        <td>{b.locationLabel}</td>
        <td className="small">{formatTime(b.startedAt)}</td>
        <td>
          <Badge kind={kind}>{text}</Badge>
          {copying && props.live && <div className="small muted">{liveText(props.live)}</div>}
        </td>
        <td className="small">
          {g.status === 'removed' ? (
            `${g.removed} files removed ${formatTime(b.removedAt)}`
          ) : (
            <>
              {g.verified}/{g.files} verified
              {g.failed > 0 && <span className="bad-text"> · {g.failed} failed</span>}
              {g.pending > 0 && !copying && <span className="warn-text"> · {g.pending} pending</span>}
            </>
          )}
        </td>
        <td className="nowrap">{formatSize(g.bytes)}</td>
        <td onClick={stop} className="actions">
          {(copying || g.running) && (
            <button type="button" disabled={props.busy !== ''} onClick={props.onCancel}>
              Cancel
            </button>
          )}
          {canRetry && (
            <button
              type="button"
              disabled={!mounted || props.busy !== ''}
              title={mounted ? `Copy the missing files from ${cardName(mounted)} again` : `Insert card ${b.cardLabel} to retry`}
              onClick={props.onRetry}
            >
              Retry
            </button>
          )}
        </td>
      </tr>
      {props.open && (
        <tr className="details">
          <td colSpan={8}>
            <BackupDetails b={b} ev={ev} mounted={!!mounted} />
            {earlier > 0 && (
              <div className="earlier-runs">
                <h3>Earlier runs</h3>
                {g.runs.slice(1).map((r) => {
                  const [rt, rk] = BACKUP_STATUS[r.status] ?? [r.status, 'neutral'];
                  return (
                    <details key={r.id} className="run">
                      <summary>
                        <span className="mono">B{r.id}</span> · {formatTime(r.startedAt)} · <Badge kind={rk}>{rt}</Badge>{' '}
                        · {r.verified}/{r.files} verified{r.failed > 0 && ` · ${r.failed} failed`}
                      </summary>
                      <BackupDetails b={r} ev={ev} mounted={!!mounted} />
                    </details>
                  );
                })}
              </div>
            )}
          </td>
        </tr>
      )}
    </Fragment>
  );
}

function BackupDetails({ b, ev, mounted }: { b: Backup; ev: EventOverview; mounted: boolean }) {
  const lines: [string, React.ReactNode][] = [
    [
      'Backup',
      `B${b.id} · card insertion #${b.ingestId} · locations ${b.chosenBy === 'auto' ? 'chosen by Auto' : 'chosen manually'}`,
    ],
  ];
  if (b.owner) lines.push(['Owner', b.owner]);
  lines.push([
    'Source',
    <>
      {b.cardLabel} · volume “{b.volumeName}”{b.volumeUuid && <> · <span className="mono">{b.volumeUuid}</span></>}
    </>,
  ]);
  lines.push(['Event', `${ev.event.name} (${ev.event.date})`]);
  lines.push(['Location', b.locationLabel]);
  lines.push(['Folder', <span className="mono break">{b.destDir}</span>]);
  lines.push([
    'Started',
    `${formatTime(b.startedAt)}${b.finishedAt ? ` · finished ${formatTime(b.finishedAt)}` : ''} · card insertion ${b.ingestStatus}`,
  ]);
  lines.push([
    'Copies',
    `${b.files} files (${formatSize(b.bytes)}): ${b.verified} verified (${formatSize(b.verifiedBytes)}), ${b.pending} pending, ${b.failed} failed${b.removed > 0 ? `, ${b.removed} removed` : ''}`,
  ]);
  if (b.removedAt) {
    lines.push([
      'Removed',
      `${b.removedFiles ?? 0} files (${formatSize(b.removedBytes ?? 0)}) deleted from ${b.locationLabel} ${formatTime(b.removedAt)} by ${b.removedBy ?? ''} to free space${b.removedReason ? `— “${b.removedReason}”` : ''}. The files are no longer on this location.`,
    ]);
  }
  const speeds = speedText(b.speed);
  if (speeds) lines.push(['Speed', speeds]);
  if (b.lastError) lines.push(['Last error', <span className="bad-text">{b.lastError}</span>]);
  if ((b.failed > 0 || b.pending > 0) && !b.running && !mounted) {
    lines.push(['Retry', `Insert card ${b.cardLabel} to copy the missing files again.`]);
  }
  return (
    <dl className="details-list">
      {lines.map(([k, v]) => (
        <Fragment key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </Fragment>
      ))}
    </dl>
  );
}

// rate: the MB/s a running backup writes to it now; absent when none writes.
function LocationTile({
  l,
  writing,
  rate,
  eventId,
}: {
  l: LocationView;
  writing: boolean;
  rate?: number;
  eventId: number;
}) {
  const online = l.status.online;
  const red = l.lowSpace || l.failedCopies > 0 || l.unackedDiscrepancies > 0;
  return (
    <div className={`tile${red ? ' border-bad' : ''}`}>
      <div className="row gap">
        <Dot online={online} />
        <strong className="ellipsis grow" title={l.label}>
          {l.label}
        </strong>
        {online ? (
          l.lowSpace ? (
            <Badge kind="bad">Low space</Badge>
          ) : (
            <Badge kind="ok">Online</Badge>
          )
        ) : (
          <Badge kind="neutral">Offline</Badge>
        )}
      </div>
      {rate !== undefined && <LiveRate rate={rate} />}
      {online ? (
        <>
          <Bar
            value={l.status.total > 0 ? (l.status.total - l.status.free) / l.status.total : 0}
            kind={l.lowSpace ? 'bad' : undefined}
          />
          <div className="small">
            {formatSize(l.status.free)} free of {formatSize(l.status.total)}
            {writing && l.pendingBytes > 0 && ` · ${formatSize(l.pendingBytes)} queued`}
          </div>
        </>
      ) : (
        <div className="small muted">{l.status.reason}</div>
      )}
      <div className="small">
        {l.verifiedFiles} files verified here
        {l.failedCopies > 0 && <span className="bad-text"> · {l.failedCopies} failed</span>}
      </div>
      {l.unackedDiscrepancies > 0 && (
        <div className="small bad-text">{plural(l.unackedDiscrepancies, 'difference')} to review in Locations</div>
      )}
      <div className="mono small muted ellipsis" title={l.rootPath}>
        {l.rootPath}
      </div>
      <VerifyPanel l={l} eventId={eventId} />
    </div>
  );
}
