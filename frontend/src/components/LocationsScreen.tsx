// Every backup Location with its space and health, checks on demand, and
// the review of the differences that drive checks found.

import { useEffect, useMemo, useState } from 'react';
import { call } from '../api';
import { usePage, useChangeCount, useLoadNumber } from '../state';
import { touchesLocation } from '../changes';
import { errorText, formatSize, formatTime, relativeToRoot } from '../format';
import { liveDriveRates } from '../derive/live';
import { checkToast, keepSelection, kindText } from '../derive/wording';
import type { Discrepancy, EventListItem, LocationView } from '../types';
import { list } from '../types';
import { Badge, Banner, Bar, Dot, ErrorBanner, IdSelect, LinkButton, LiveRate } from './ui';
import { AddDriveOpener } from './AddDriveDialog';
import { CheckedLine } from './CheckedLine';
import { SpaceDialog } from './SpaceDialog';
import { VerifyPanel } from './VerifyPanel';

export function LocationsScreen() {
  const { toast, live } = usePage();
  // Its Locations and differences, and the events named in its filter.
  const changed = useChangeCount((c) => touchesLocation(c) || (c.kind === 'event' && c.eventId === 0));
  const driveRates = useMemo(() => liveDriveRates(live), [live]);
  const [locations, setLocations] = useState<LocationView[]>([]);
  const [events, setEvents] = useState<EventListItem[]>([]);
  const [discrepancies, setDiscrepancies] = useState<Discrepancy[]>([]);
  const [locFilter, setLocFilter] = useState(0);
  const [eventFilter, setEventFilter] = useState(0);
  const [showAcked, setShowAcked] = useState(false);
  const [checking, setChecking] = useState<Record<number, boolean>>({});
  const [repairing, setRepairing] = useState<Record<number, boolean>>({});
  const [notes, setNotes] = useState<Record<number, string>>({});
  const [selection, setSelection] = useState<Record<number, boolean>>({});
  const [noteAll, setNoteAll] = useState('');
  const [acking, setAcking] = useState(false);
  const [error, setError] = useState('');
  const [spaceFor, setSpaceFor] = useState(0);
  const [tick, setTick] = useState(0);
  const nextLoad = useLoadNumber();
  const reload = () => setTick((n) => n + 1);

  useEffect(() => {
    const current = nextLoad();
    Promise.all([
      call('ListLocations'),
      call('ListEvents'),
      call('ListDiscrepancies', {
        locationId: locFilter,
        eventId: eventFilter,
        unackedOnly: !showAcked,
      }),
    ]).then(
      ([ls, es, ds]) => {
        if (!current()) return;
        setLocations(list(ls));
        setEvents(list(es));
        const shown = list(ds);
        setDiscrepancies(shown);
        setSelection((s) => keepSelection(s, shown));
        setError('');
      },
      (e: unknown) => {
        if (current()) setError(errorText(e));
      },
    );
  }, [changed, tick, locFilter, eventFilter, showAcked, nextLoad]);

  const unacked = useMemo(() => discrepancies.filter((d) => !d.acknowledgedAt), [discrepancies]);
  const selectedIds = unacked.filter((d) => selection[d.id]).map((d) => d.id);
  const allSelected = unacked.length > 0 && unacked.every((d) => selection[d.id]);
  const missing = unacked.filter((d) => d.kind === 'missing');
  const rootOf = (id: number) => locations.find((l) => l.id === id)?.rootPath ?? '';

  const check = async (l: LocationView) => {
    setChecking((c) => ({ ...c, [l.id]: true }));
    try {
      const found = list(await call('CheckLocation', l.id));
      // The check's count of removed temporary files comes with the Location.
      let removed = 0;
      try {
        const after = list(await call('ListLocations'));
        removed = after.find((v) => v.id === l.id)?.tempFilesRemoved ?? 0;
      } catch {
        // The toast goes without the count; the reload below reports errors.
      }
      const t = checkToast(found.length, l, removed);
      toast(t.kind, t.text);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking((c) => ({ ...c, [l.id]: false }));
      reload();
    }
  };

  const repair = async (l: LocationView) => {
    setRepairing((r) => ({ ...r, [l.id]: true }));
    try {
      // The back end asks the user first; false means they said no.
      if (await call('RepairMarker', l.id)) toast('ok', `Marker of "${l.label}" repaired`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRepairing((r) => ({ ...r, [l.id]: false }));
      reload();
    }
  };

  const ackOne = async (d: Discrepancy) => {
    try {
      await call('AcknowledgeDiscrepancy', d.id, notes[d.id] ?? '');
      reload();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const ackSelected = async () => {
    setAcking(true);
    try {
      const n = Number(await call('AcknowledgeDiscrepancies', selectedIds, noteAll));
      toast('ok', `${n} difference${n === 1 ? '' : 's'} acknowledged`);
      setSelection({});
      setNoteAll('');
      reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setAcking(false);
    }
  };

  return (
    <section className="screen">
      <div className="title-row">
        <h1>Locations</h1>
        <AddDriveOpener onAdded={reload} />
      </div>
      <ErrorBanner error={error} />
      {locations.length === 0 ? (
        <p className="empty">No locations yet.</p>
      ) : (
        <div className="loc-panels">
          {locations.map((l) => (
            <div key={l.id} className="panel loc-panel">
              <div className="row gap">
                <Dot online={l.status.online} />
                <strong className="ellipsis" title={l.label}>
                  {l.label}
                </strong>
                <Badge kind={l.status.online ? 'ok' : 'neutral'}>{l.status.online ? 'Online' : 'Offline'}</Badge>
              </div>
              {l.status.online && driveRates.has(l.id) && <LiveRate rate={driveRates.get(l.id) ?? 0} />}
              <div className="mono small muted ellipsis" title={l.rootPath}>
                {l.rootPath}
              </div>
              {l.status.online ? (
                <>
                  <Bar value={l.status.total > 0 ? (l.status.total - l.status.free) / l.status.total : 0} />
                  <div className="small">
                    {formatSize(l.status.free)} free of {formatSize(l.status.total)}
                  </div>
                </>
              ) : (
                <div className="small muted">{l.status.reason}</div>
              )}
              <div className="small">
                {l.verifiedFiles} verified files
                {l.unackedDiscrepancies > 0 && <span className="bad-text"> · {l.unackedDiscrepancies} to review</span>}
              </div>
              <CheckedLine c={l.lastCheck} />
              <div className="row gap wrap">
                {l.status.marker && (
                  <button
                    type="button"
                    title="Write this location's marker again, if this is its drive"
                    disabled={!!repairing[l.id]}
                    onClick={() => void repair(l)}
                  >
                    {repairing[l.id] ? 'Repairing marker…' : 'Repair marker'}
                  </button>
                )}
                {!l.checksOff && (
                  <button type="button" disabled={!l.status.online || !!checking[l.id]} onClick={() => void check(l)}>
                    {checking[l.id] ? 'Checking names and sizes…' : 'Quick check (names and sizes)'}
                  </button>
                )}
                <button type="button" disabled={!l.status.online} onClick={() => setSpaceFor(l.id)}>
                  Free up space…
                </button>
              </div>
              <VerifyPanel l={l} eventId={0} />
              <div className="small muted">
                {l.checksOff ? (
                  <>
                    <Badge kind="neutral">Working folder</Badge> Checks are off: files are copied and verified here,
                    but changes you make later aren't checked.
                  </>
                ) : (
                  'The quick check confirms every backed-up file is still on this drive with the right size; verifying reads every copy back and compares its content.'
                )}
              </div>
            </div>
          ))}
        </div>
      )}

      <h2>Differences between drives and records</h2>
      <div className="toolbar">
        <IdSelect
          label="Filter by location"
          title="Filter by location"
          none="All locations"
          value={locFilter}
          onChange={setLocFilter}
          items={locations.map((l) => ({ id: l.id, text: l.label }))}
        />
        <IdSelect
          label="Filter by event"
          title="Filter by event"
          none="All events"
          value={eventFilter}
          onChange={setEventFilter}
          items={events.map((e) => ({ id: e.id, text: `${e.name} (${e.date})` }))}
        />
        <label className="check">
          <input type="checkbox" checked={showAcked} onChange={(e) => setShowAcked(e.target.checked)} /> Show
          acknowledged
        </label>
      </div>
      <p className="muted small">
        Drives are checked automatically when they are connected. Each difference must be acknowledged; your note is
        kept in the audit log.
      </p>
      {unacked.length > 0 && (
        <div className="toolbar">
          <button
            type="button"
            disabled={missing.length === 0}
            onClick={() =>
              setSelection((s) => {
                const next = { ...s };
                for (const d of missing) next[d.id] = true;
                return next;
              })
            }
          >
            Select all missing files ({missing.length})
          </button>
          {selectedIds.length > 0 && (
            <>
              <LinkButton onClick={() => setSelection({})}>Clear selection</LinkButton>
              <span className="small">{selectedIds.length} selected</span>
              <input
                placeholder="Note for all (optional)"
                aria-label="Note for all (optional)"
                value={noteAll}
                onChange={(e) => setNoteAll(e.target.value)}
              />
              <button type="button" className="primary" disabled={acking} onClick={() => void ackSelected()}>
                {acking ? 'Acknowledging…' : 'Acknowledge selected'}
              </button>
            </>
          )}
        </div>
      )}
      {discrepancies.length === 0 ? (
        <Banner kind="ok">Nothing to review{locFilter || eventFilter ? ' for this filter' : ''}.</Banner>
      ) : (
        <div className="panel table-wrap">
          <table className="table">
            <thead>
              <tr>
                <th>
                  {unacked.length > 0 && (
                    <input
                      type="checkbox"
                      aria-label="Select all shown"
                      title="Select all shown"
                      checked={allSelected}
                      onChange={(e) => {
                        if (!e.target.checked) return setSelection({});
                        const next: Record<number, boolean> = {};
                        for (const d of unacked) next[d.id] = true;
                        setSelection(next);
                      }}
                    />
                  )}
                </th>
                <th>Location</th>
                <th>Event</th>
                <th>Problem</th>
                <th>File</th>
                <th>Found</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {discrepancies.map((d) => {
                const acked = !!d.acknowledgedAt;
                return (
                  <tr key={d.id} className={selection[d.id] && !acked ? 'selected' : undefined}>
                    <td>
                      {!acked && (
                        <input
                          type="checkbox"
                          aria-label={`Select ${d.path}`}
                          checked={!!selection[d.id]}
                          onChange={(e) => setSelection((s) => ({ ...s, [d.id]: e.target.checked }))}
                        />
                      )}
                    </td>
                    <td className="ellipsis" title={d.locationLabel}>
                      {d.locationLabel}
                    </td>
                    <td className="ellipsis" title={d.eventName}>
                      {d.eventName || '—'}
                    </td>
                    <td>
                      <Badge kind={acked ? 'neutral' : 'bad'}>{kindText(d.kind)}</Badge>
                      {d.detail && <div className="small muted">{d.detail}</div>}
                    </td>
                    <td className="mono small break path" title={d.path}>
                      {relativeToRoot(d.path, rootOf(d.locationId))}
                    </td>
                    <td className="small">{formatTime(d.foundAt)}</td>
                    <td>
                      {acked ? (
                        <span className="small muted">
                          Acknowledged by {d.acknowledgedBy} {formatTime(d.acknowledgedAt)}
                          {d.note ? `: “${d.note}”` : ''}
                        </span>
                      ) : (
                        <div className="stack">
                          <input
                            className="note"
                            placeholder="Note (optional)"
                            aria-label="Note (optional)"
                            value={notes[d.id] ?? ''}
                            onChange={(e) => setNotes((n) => ({ ...n, [d.id]: e.target.value }))}
                          />
                          <button type="button" className="self-start" onClick={() => void ackOne(d)}>
                            Acknowledge
                          </button>
                        </div>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {spaceFor !== 0 && (
        <SpaceDialog
          key={spaceFor}
          locationId={spaceFor}
          onDone={() => {
            setSpaceFor(0);
            reload();
          }}
        />
      )}
    </section>
  );
}
