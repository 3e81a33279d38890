// Offers an inserted card: which event, what it holds against that event,
// its owner and its Locations; then starts the backup.

import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../api';
import { usePage, useChanges, useLoadNumber } from '../state';
import type { Change } from '../changes';
import { errorText, formatSize, plural } from '../format';
import { cardFolder, useFolderName } from '../folders';
import {
  autoChoice,
  autoLeftText,
  cardDerived,
  cardHolders,
  chooseCardEvent,
  ejectedText,
  startBlocker,
} from '../derive/cards';
import { cardFormatText, eventOption } from '../derive/wording';
import type { CardReport, Event, EventListItem, ExternalDrive, LocationView } from '../types';
import { list } from '../types';
import { Badge, Banner, CardIcon, Dot, ErrorBanner, LinkButton, Modal } from './ui';
import { NewEventDialog } from './NewEventDialog';
import { CardLive } from './CardLive';
import { ContactStrip } from './Photos';

/**
 * For an event without Locations: its way on, from the dialog. Known
 * Locations join the event; connected drives not yet known become
 * Locations and join it.
 */
function NoLocations({ eventId, onAdded }: { eventId: number; onAdded: () => void }) {
  const [known, setKnown] = useState<LocationView[]>([]);
  const [drives, setDrives] = useState<ExternalDrive[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    call('ListLocations').then(
      (l) => setKnown(list(l)),
      (e: unknown) => setError(errorText(e)),
    );
    call('ExternalDrives').then(
      (d) => setDrives(list(d).filter((x) => !x.inUse)),
      () => undefined,
    );
  }, []);
  const add = async (fn: () => Promise<number>) => {
    setBusy(true);
    setError('');
    try {
      await call('AddEventLocation', eventId, await fn());
      onAdded();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="stack">
      <Banner kind="warn">This event has no backup locations yet. Add the drives it backs up to:</Banner>
      <table className="table options">
        <tbody>
          {known.map((l) => (
            <tr key={`l${l.id}`}>
              <td>
                <Dot online={l.status.online} /> <strong>{l.label}</strong>{' '}
                <span className="muted small">{l.status.online ? `${formatSize(l.status.free)} free` : 'offline'}</span>
              </td>
              <td className="narrow">
                <button type="button" disabled={busy} onClick={() => void add(async () => l.id)}>
                  Add to this event
                </button>
              </td>
            </tr>
          ))}
          {drives.map((d) => (
            <tr key={`d${d.path}`}>
              <td>
                <Dot online /> <strong>{d.name}</strong>{' '}
                <span className="muted small">connected drive · {formatSize(d.free)} free</span>
              </td>
              <td className="narrow">
                <button
                  type="button"
                  disabled={busy}
                  onClick={() => void add(async () => (await call('UseDrive', d.path, d.name)).id)}
                >
                  Use and add to this event
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {known.length === 0 && drives.length === 0 && (
        <p className="muted small">No drive is connected. Connect one, or add a folder under Locations.</p>
      )}
      <ErrorBanner error={error} />
    </div>
  );
}

export function CardDialog({
  path,
  name,
  safeToFormat,
  eventId: asked,
}: {
  path: string;
  name: string;
  safeToFormat?: boolean;
  eventId?: number;
}) {
  const { route, setRoute, cardDialog, setCardDialog, toast, startBackup, live, isBusy } = usePage();
  const [allEvents, setAllEvents] = useState<EventListItem[]>([]);
  const [held, setHeld] = useState<number[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [eventId, setEventId] = useState(0);
  const [report, setReport] = useState<CardReport | null>(null);
  const [inspecting, setInspecting] = useState(false);
  const [error, setError] = useState('');
  const [mode, setMode] = useState<'auto' | 'manual'>('auto');
  const [checked, setChecked] = useState<Record<number, boolean>>({});
  const [acceptFewer, setAcceptFewer] = useState(false);
  const [starting, setStarting] = useState(false);
  const [owner, setOwner] = useState('');
  const [owners, setOwners] = useState<string[]>([]);
  const [showNew, setShowNew] = useState(false);
  const nextInspect = useLoadNumber();
  const close = useCallback(() => setCardDialog(null), [setCardDialog]);
  const ownerFolder = useFolderName(eventId, owner);

  // again: a reading after a change, where the user's choices are kept
  // as far as they still apply.
  const shown = useCallback((r: CardReport, again = false) => {
    if (again) {
      // A drive still online keeps the user's tick; the owner typed stays.
      const online = new Set(list(r.locations).filter((l) => l.status.online).map((l) => l.id));
      setChecked((prev) => {
        const next: Record<number, boolean> = {};
        for (const [lid, on] of Object.entries(prev)) if (on && online.has(Number(lid))) next[Number(lid)] = true;
        return next;
      });
      setOwner((prev) => (prev.trim() === '' ? (r.owner ?? '') : prev));
    } else {
      const sel: Record<number, boolean> = {};
      for (const lid of autoChoice(r)) sel[lid] = true;
      setChecked(sel);
      setOwner(r.owner ?? '');
      setAcceptFewer(false);
    }
    setReport(r);
    setInspecting(false);
  }, []);

  // Reading again after a change: one walk of the card at a time, the
  // report shown meanwhile.
  const walking = useRef(0);
  const walkAgain = useRef(false);
  const inspect = useCallback(
    (id: number, again = false) => {
      const current = nextInspect();
      if (!again) {
        setError('');
        setReport(null);
      }
      if (id === 0) return;
      if (!again) setInspecting(true);
      walking.current++;
      walkAgain.current = false;
      call('InspectCard', id, path).then(
        (r) => {
          walking.current--;
          if (!current()) return;
          shown(r, again);
          if (walkAgain.current) reinspectRef.current();
        },
        (e: unknown) => {
          walking.current--;
          if (!current()) return;
          setError(errorText(e));
          setInspecting(false);
          if (walkAgain.current) reinspectRef.current();
        },
      );
    },
    [path, nextInspect, shown],
  );

  // The card is read once against a first guess to learn which events hold
  // it; the event it then belongs to is chosen (and read again only when it
  // is another one). chosen: an event asked for (made here, or the screen's
  // own Back up), offered as it is.
  const loadEvents = useCallback(
    async (chosen: number, screen: number) => {
      try {
        const all = list(await call('ListEvents'));
        setAllEvents(all);
        setLoaded(true);
        if (chosen && all.some((e) => e.id === chosen)) {
          setEventId(chosen);
          inspect(chosen);
          return;
        }
        const guess = chooseCardEvent(all, screen, null, false) || (all[0]?.id ?? 0);
        if (!guess) return;
        const current = nextInspect();
        setError('');
        setReport(null);
        setInspecting(true);
        let r: CardReport;
        try {
          r = await call('InspectCard', guess, path);
        } catch (e) {
          if (!current()) return;
          setEventId(chooseCardEvent(all, screen, null, false));
          setError(errorText(e));
          setInspecting(false);
          return;
        }
        if (!current()) return;
        const holders = cardHolders(r);
        setHeld(holders.map((h) => h.id));
        const pick = chooseCardEvent(all, screen, holders, r.safeToFormat);
        setEventId(pick);
        if (pick === guess) shown(r);
        else if (pick) inspect(pick);
        else setInspecting(false);
      } catch (e) {
        setLoaded(true);
        setError(errorText(e));
      }
    },
    [inspect, nextInspect, path, shown],
  );

  useEffect(() => {
    call('ListOwners').then(
      (o) => setOwners(list(o)),
      () => undefined,
    );
    void loadEvents(asked ?? 0, route.name === 'event' ? route.id : 0);
    // Only when the dialog opens; the route it was opened on picks the event.
  }, []);

  // Events that take cards, and a closed one that holds this card (to show
  // it backed up there).
  const events = allEvents.filter((e) => e.status !== 'closed' || held.includes(e.id) || e.id === eventId);

  // The backup of this card running now, from any tab: its figures take
  // the report's place until its end, when the card is read again.
  const entry =
    Object.values(live).find((p) => p.volumePath === path) ??
    (report && report.cardId > 0
      ? Object.values(live).find((p) => p.eventId === report.eventId && p.cardId === report.cardId)
      : undefined);
  const running = !!entry || isBusy(path) || !!report?.running;

  // What the dialog shows is read again when a drive, the card or its event
  // changed, so it never keeps an answer the screens behind it no longer
  // give (a drive back online, copies made or lost meanwhile). Never while
  // a backup reads the card: its end brings the fresh reading.
  const reinspectRef = useRef<() => void>(() => undefined);
  reinspectRef.current = () => {
    if (eventId === 0 || starting || isBusy(path)) return;
    if (walking.current > 0) {
      walkAgain.current = true;
      return;
    }
    inspect(eventId, true);
  };
  useChanges((c: Change) => {
    if (!report) return;
    const ids = new Set(list(report.locations).map((l) => l.id));
    const mine =
      c.kind === 'all' ||
      (c.kind === 'location' && (c.locationId === 0 || ids.has(c.locationId))) ||
      (c.kind === 'card' && c.eventId === eventId && (report.cardId === 0 || c.cardId === report.cardId)) ||
      (c.kind === 'event' && (c.eventId === eventId || c.eventId === 0)) ||
      (c.kind === 'finished' && (c.path === path || (report.cardId > 0 && c.cardId === report.cardId)));
    if (mine) reinspectRef.current();
  });

  // A card whose files all have their minimum needs no required copy:
  // what a backup adds now are extra copies, never "too few" of them.
  const safeNow = !!report?.safeToFormat;
  const fewerOk = acceptFewer || safeNow;
  const d = cardDerived(report, { mode, checked, acceptFewer: fewerOk, owner, starting });
  const blocker = running ? '' : startBlocker(report, d, fewerOk);
  const locations = list(report?.locations);
  const autoIds = report ? autoChoice(report) : [];

  const start = async () => {
    if (!report || !d.canStart) return;
    setStarting(true);
    setError('');
    const mine = cardDialog;
    try {
      // Busy from before the request: no screen walks the card while the backup reads it.
      await startBackup(path, () =>
        call('StartBackup', eventId, path, mode === 'auto', d.selected, fewerOk, owner.trim()),
      );
      toast('ok', `Backing up ${report.label}…`);
      setRoute({ name: 'event', id: eventId });
      // Only this dialog: the backup may have ended meanwhile, and the
      // card's safe-to-format offer opened in its place stays.
      setCardDialog((cur) => (cur === mine ? null : cur));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  const eject = async () => {
    setError('');
    try {
      toast('ok', ejectedText(name, await call('EjectCard', path)));
      close();
    } catch (e) {
      const m = errorText(e);
      if (!m.startsWith('eject cancelled')) setError(m);
    }
  };

  const state = report?.state;
  return (
    <Modal label={`SD card inserted: ${name}`} onDismiss={close}>
      <div className="title-row">
        <h2 className="with-icon">
          <CardIcon /> <span>SD card inserted: {name}</span>
        </h2>
        <LinkButton onClick={close}>Later</LinkButton>
      </div>
      {!loaded ? (
        <p className="muted">Loading events…</p>
      ) : events.length === 0 ? (
        <div className="stack">
          <div className="banner banner-warn">No open event. Create a New Event Backup first.</div>
          <div>
            <button type="button" className="primary" onClick={() => setShowNew(true)}>
              New Event Backup
            </button>
          </div>
        </div>
      ) : (
        <div className="row gap wrap">
          <label className="field grow">
            <span>Event</span>
            <select
              value={eventId}
              onChange={(e) => {
                const id = Number(e.target.value);
                setEventId(id);
                inspect(id);
              }}
            >
              {eventId === 0 && <option value={0} />}
              {events.map((e) => (
                <option key={e.id} value={e.id}>
                  {eventOption(e)}
                </option>
              ))}
            </select>
          </label>
          <button type="button" title="Create an event and back this card up to it" onClick={() => setShowNew(true)}>
            + New event
          </button>
        </div>
      )}
      {inspecting && <p className="muted">Reading card…</p>}
      {entry && <CardLive entry={entry} />}
      {report && !entry && (
        <>
          <div
            className={`banner banner-${state === 'full' || report.safeToFormat ? 'ok' : state === 'partial' ? 'warn' : 'plain'}`}
          >
            <div className="big strong">
              {state === 'full'
                ? 'Already backed up'
                : report.safeToFormat
                  ? 'Safe to format'
                  : state === 'partial'
                    ? 'Partly backed up'
                    : 'Not backed up yet'}
            </div>
            {report.files > 0 && <div data-testid="safe-to-format">{cardFormatText(report)}</div>}
            <div>
              {report.files} files · {formatSize(report.bytes)}
              {state !== 'full' &&
                (report.safeToFormat && state === 'new'
                  ? ` · ${plural(report.remainingFiles, 'file')} (${formatSize(report.remainingBytes)}) not in this event yet`
                  : report.safeToFormat
                  ? ` · ${plural(report.remainingFiles, 'file')} (${formatSize(report.remainingBytes)}) still lack one of their copies`
                  : ` · ${plural(report.remainingFiles, 'file')} (${formatSize(report.remainingBytes)}) to back up`)}
              {state === 'partial' && report.newFiles > 0 && ` · ${report.newFiles} new since last time`}
            </div>
            <div className="small">
              {report.cardId === 0
                ? `New card — it will be labelled after ${report.label}`
                : report.state !== 'new'
                  ? `Card label in this event: ${report.label}`
                  : `Known card — it will be labelled ${report.label} in this event`}
            </div>
          </div>
          {report.cardId > 0 && report.state !== 'new' && eventId > 0 && (
            <ContactStrip eventId={eventId} cardId={report.cardId} />
          )}
          {list(report.otherEvents).length > 0 && (
            <p className="small">
              This card was also seen in:{' '}
              {list(report.otherEvents).map((o, i) => (
                <span key={o.id}>
                  {i > 0 && ', '}
                  <strong>{o.name}</strong> ({o.status})
                </span>
              ))}
            </p>
          )}
          {!report.isCamera && (
            <div className="banner banner-warn">No camera folders (DCIM, PRIVATE…) found on this volume.</div>
          )}
          {report.needsOwner &&
            (report.canBackup || report.ownerLocked) &&
            (report.ownerLocked ? (
              <p>
                Owner: <strong>{report.owner}</strong> · files go to {cardFolder(report.ownerFolder ?? '', report.folder)}/. To change
                the owner, use the card in the event.
              </p>
            ) : (
              <label className="field">
                <span>
                  Owner of this card — files go to{' '}
                  {`${cardFolder(owner.trim() ? ownerFolder : '', report.folder)}/`}{' '}
                  <span className="required">(required)</span>
                </span>
                <input
                  list="card-owners"
                  required
                  aria-required="true"
                  aria-invalid={d.ownerMissing || undefined}
                  maxLength={60}
                  placeholder="e.g. Ana (second shooter)"
                  value={owner}
                  onChange={(e) => setOwner(e.target.value)}
                />
                <datalist id="card-owners">
                  {owners.map((o) => (
                    <option key={o} value={o} />
                  ))}
                </datalist>
                {report.ownerCamera && report.owner && owner.trim() === report.owner && (
                  <span className="muted small">
                    Suggested: this card was last used in the {report.ownerCamera}, whose last card was {report.owner}'s. Change it if
                    someone else shot on it.
                  </span>
                )}
              </label>
            ))}
          {report.eventStatus === 'open' && locations.length === 0 && (
            <NoLocations eventId={eventId} onAdded={() => inspect(eventId)} />
          )}
          {report.canBackup && locations.length > 0 && (
            <div className="stack">
              <h3>Back up to</h3>
              <div className="row gap" role="radiogroup" aria-label="Back up to">
                <label className="check">
                  <input type="radio" name="mode" checked={mode === 'auto'} onChange={() => setMode('auto')} /> Auto
                </label>
                <label className="check">
                  <input type="radio" name="mode" checked={mode === 'manual'} onChange={() => setMode('manual')} />{' '}
                  Choose locations
                </label>
              </div>
              {mode === 'auto' && (
                <p className="muted small">Auto uses every connected location with enough free space (SSDs first).</p>
              )}
              <table className="table options">
                <tbody>
                  {locations.map((l) => {
                    const inAuto = autoIds.includes(l.id);
                    const leftOut = mode === 'auto' && report ? autoLeftText(report, l.id) : '';
                    return (
                      <tr key={l.id} className={mode === 'auto' && !inAuto ? 'dimmed' : undefined}>
                        <td className="narrow">
                          {mode === 'manual' ? (
                            <input
                              type="checkbox"
                              aria-label={l.label}
                              disabled={!l.status.online}
                              checked={!!checked[l.id]}
                              onChange={(e) => setChecked((c) => ({ ...c, [l.id]: e.target.checked }))}
                            />
                          ) : (
                            inAuto && <span aria-label="chosen">✓</span>
                          )}
                        </td>
                        <td>
                          <Dot online={l.status.online} /> <strong>{l.label}</strong>{' '}
                          <span className="muted small">{l.solidState ? 'SSD' : 'HDD'}</span>
                        </td>
                        <td className="small">
                          {l.status.online ? (
                            <>
                              needs {formatSize(l.needBytes)} · {formatSize(l.status.free)} free
                              {l.availableBytes < l.status.free && (
                                <span className="muted"> ({formatSize(l.availableBytes)} usable)</span>
                              )}
                              {l.queuedBytes > 0 && (
                                <div className="muted">
                                  after {formatSize(l.queuedBytes)} that other cards are still writing
                                </div>
                              )}
                              {leftOut && <div className="muted">{leftOut}</div>}
                            </>
                          ) : (
                            <span className="muted">{l.status.reason}</span>
                          )}
                        </td>
                        <td className="narrow">
                          {l.status.online && (
                            <Badge kind={l.enough ? 'ok' : 'bad'}>{l.enough ? 'Space OK' : 'Not enough space'}</Badge>
                          )}
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
              {mode === 'auto' && report.auto?.warning && !safeNow && <Banner kind="bad">{report.auto.warning}</Banner>}
              {d.lackingSpace && <Banner kind="bad">A chosen location does not have enough free space.</Banner>}
              {d.nothingToCopy && <Banner kind="warn">{d.nothingToCopy}</Banner>}
              {d.tooFewCopies && !safeNow && d.selected.length > 0 && (
                <label className="check">
                  <input type="checkbox" checked={acceptFewer} onChange={(e) => setAcceptFewer(e.target.checked)} />{' '}
                  Only {d.selected.length} of {report.minCopies} required copies. Back up anyway (you can add copies
                  later).
                </label>
              )}
            </div>
          )}
          {!report.canBackup && state !== 'full' && report.reason && <p>{report.reason}</p>}
        </>
      )}
      {safeToFormat && !running && (!report || report.safeToFormat) && (
        <Banner kind="ok">
          Backed up: every file of this card has {report ? `at least ${report.minCopies}` : 'its'} verified{' '}
          {report?.minCopies === 1 ? 'copy' : 'copies'} on separate drives. It is safe to eject and format.
        </Banner>
      )}
      <ErrorBanner error={error} />
      <div className="buttons footer">
        <button
          type="button"
          className={safeToFormat ? 'primary' : undefined}
          autoFocus={safeToFormat}
          onClick={() => void eject()}
        >
          Eject card
        </button>
        <button type="button" onClick={close}>
          Close
        </button>
        {report?.canBackup && !running && locations.length > 0 && (
          <button
            type="button"
            className={safeToFormat ? undefined : 'primary'}
            disabled={!d.canStart}
            title={d.ownerMissing ? "Enter the card's owner first" : undefined}
            aria-describedby={blocker ? 'start-blocker' : undefined}
            onClick={() => void start()}
          >
            {starting ? 'Starting…' : d.nothingToCopy ? 'Nothing to copy' : `Back up ${formatSize(d.copyBytes)}`}
          </button>
        )}
        {blocker && (
          <div id="start-blocker" className="footer-reason small">
            {blocker}
          </div>
        )}
      </div>
      {showNew && (
        <NewEventDialog
          embedded
          onCreated={(ev: Event) => {
            setShowNew(false);
            void loadEvents(ev.id, 0);
          }}
          onDone={() => setShowNew(false)}
        />
      )}
    </Modal>
  );
}
