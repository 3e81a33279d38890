// Creates an event with its name, date, copies and Locations. Shown over the
// event list, or inside the card dialog, which hears "created" or "cancel".

import { useEffect, useRef, useState } from 'react';
import { call } from '../api';
import { usePage, useChangeCount, useLoadNumber, whenLatest } from '../state';
import { touchesLocation } from '../changes';
import { errorText, formatSize, plural } from '../format';
import type { Event, LocationView } from '../types';
import { list } from '../types';
import { Dot, ErrorBanner, Modal } from './ui';
import { AddDriveOpener } from './AddDriveDialog';

function today(): string {
  const d = new Date();
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function NewEventDialog(props: {
  embedded?: boolean;
  onCreated?: (e: Event) => void;
  onDone: () => void;
}) {
  const { toast, setRoute } = usePage();
  const changed = useChangeCount((c) => touchesLocation(c));
  const [name, setName] = useState('');
  const [date, setDate] = useState(today);
  const [copies, setCopies] = useState(2);
  const [locations, setLocations] = useState<LocationView[]>([]);
  const [checked, setChecked] = useState<Record<number, boolean>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [reloadTick, setReloadTick] = useState(0);
  const seen = useRef(new Set<number>());
  const nextLoad = useLoadNumber();

  useEffect(() => {
    whenLatest(
      nextLoad,
      call('ListLocations'),
      (r) => {
        const ls = list(r);
        setLocations(ls);
        // A Location seen for the first time starts checked when online;
        // later reloads keep whatever the user chose.
        setChecked((prev) => {
          const next = { ...prev };
          for (const l of ls) {
            if (!seen.current.has(l.id)) {
              seen.current.add(l.id);
              next[l.id] = l.status.online;
            }
          }
          return next;
        });
      },
      (e) => setError(errorText(e)),
    );
  }, [changed, reloadTick, nextLoad]);

  const ids = locations.filter((l) => checked[l.id]).map((l) => l.id);
  const canCreate = !busy && name.trim() !== '' && date !== '' && ids.length > 0;

  const create = async () => {
    if (!canCreate) return;
    setBusy(true);
    setError('');
    try {
      const ev = await call('CreateEvent', name, date, copies, ids);
      if (props.embedded) {
        toast('ok', `Event "${name}" created.`);
        props.onCreated?.(ev);
      } else {
        toast('ok', `Event "${name}" created. Insert a card to back it up.`);
        setRoute({ name: 'event', id: ev.id });
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const dismiss = () => {
    if (!busy) props.onDone();
  };

  return (
    <Modal label="New event" width="narrow" onDismiss={dismiss}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <h2>New event</h2>
        <label className="field">
          <span>Name</span>
          <input
            autoFocus
            value={name}
            placeholder="Ana & Bruno — Wedding"
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <div className="row gap wrap">
          <label className="field grow">
            <span>Event Date</span>
            <input type="date" value={date} onChange={(e) => setDate(e.target.value)} />
          </label>
          <label className="field">
            <span>Copies required per file</span>
            <input
              type="number"
              min={1}
              max={5}
              value={copies}
              onChange={(e) => setCopies(Number(e.target.value))}
            />
          </label>
        </div>
        <h3>Back up to</h3>
        {locations.length === 0 ? (
          <p className="muted">No backup drives yet. Add one below.</p>
        ) : (
          <div className="loc-list">
            {locations.map((l) => (
              <label key={l.id} className="loc-row">
                <input
                  type="checkbox"
                  checked={!!checked[l.id]}
                  onChange={(e) => setChecked((c) => ({ ...c, [l.id]: e.target.checked }))}
                />
                <Dot online={l.status.online} />
                <span className="ellipsis strong" title={l.label}>
                  {l.label}
                </span>
                <span className="muted small">
                  {l.status.online
                    ? `${l.solidState ? 'SSD' : 'HDD'} · ${formatSize(l.status.free)} free`
                    : l.status.reason}
                </span>
              </label>
            ))}
          </div>
        )}
        <AddDriveOpener onAdded={() => setReloadTick((n) => n + 1)} />
        {ids.length > 0 && ids.length < copies && (
          <div className="banner banner-warn">
            {plural(ids.length, 'drive')} selected for {copies} copies: add or select another drive.
          </div>
        )}
        <ErrorBanner error={error} />
        <div className="buttons footer">
          <button type="button" onClick={dismiss} disabled={busy}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={!canCreate}>
            {busy ? 'Creating…' : 'Create event'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
