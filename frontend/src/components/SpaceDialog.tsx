// Frees space on a Location by removing backups: of closed events, and of
// open events where their files keep the event's minimum elsewhere.

import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../api';
import { usePage, useChanges, useLoadNumber } from '../state';
import { touchesEvents, touchesLocation } from '../changes';
import { errorText, formatSize, formatTime, plural } from '../format';
import { belowMinimumText, onlyCopyText, removeErrorsText, spaceDerived } from '../derive/space';
import type { SpacePlan } from '../types';
import { list } from '../types';
import { Badge, Bar, ErrorBanner, LinkButton, Modal } from './ui';

export function SpaceDialog({ locationId, onDone }: { locationId: number; onDone: () => void }) {
  const { toast } = usePage();
  const [plan, setPlan] = useState<SpacePlan | null>(null);
  const [selection, setSelection] = useState<Record<number, boolean>>({});
  const [reason, setReason] = useState('');
  const [confirm, setConfirm] = useState('');
  const [belowOk, setBelowOk] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState('');
  const nextLoad = useLoadNumber();

  const load = useCallback((again = false) => {
    const current = nextLoad();
    call('SpacePlan', locationId).then(
      (p) => {
        if (!current()) return;
        setPlan(p);
        // Read again after a change: the user's choices stay for the
        // backups still offered.
        setSelection((prev) => {
          const sel: Record<number, boolean> = {};
          for (const c of list(p.candidates)) sel[c.backupId] = again && c.backupId in prev ? prev[c.backupId] : c.suggested;
          return sel;
        });
        if (!again) setBelowOk(false);
      },
      (e: unknown) => {
        if (current()) setError(errorText(e));
      },
    );
  }, [locationId, nextLoad]);
  useEffect(() => load(), [load]);
  // What the plan says (free space, which backups keep copies elsewhere)
  // follows the drives and the backups; not while it deletes, which reads
  // it again itself.
  const deletingRef = useRef(false);
  deletingRef.current = deleting;
  useChanges((c) => {
    if (!deletingRef.current && (touchesLocation(c, locationId) || touchesEvents(c))) load(true);
  });
  // Agreeing to go below the minimum holds for the selection it was given for.
  useEffect(() => setBelowOk(false), [selection]);

  const d = spaceDerived(plan, selection, confirm, deleting, belowOk);
  const candidates = list(plan?.candidates);

  const remove = async () => {
    if (!plan || !d.canDelete) return;
    setDeleting(true);
    setError('');
    try {
      const r = await call(
        'RemoveBackups',
        locationId,
        d.selected.map((c) => c.backupId),
        reason.trim(),
        d.lastCopies,
        d.belowMinimum,
      );
      const errors = list(r.errors);
      if (errors.length > 0) {
        setError(removeErrorsText(errors));
        toast('warn', `Freed ${formatSize(r.bytes)} — some files could not be deleted`);
        load();
      } else {
        toast('ok', `Freed ${formatSize(r.bytes)} on ${plan.locationLabel}: ${plural(r.backups, 'backup')} removed`);
        onDone();
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setDeleting(false);
    }
  };

  const dismiss = () => {
    if (!deleting) onDone();
  };

  return (
    <Modal label="Free up space" width="wide" onDismiss={dismiss}>
      <div className="title-row">
        <h2>Free up space{plan ? ` on ${plan.locationLabel}` : ''}</h2>
        <LinkButton onClick={dismiss} disabled={deleting}>
          Close
        </LinkButton>
      </div>
      {!plan ? (
        error ? <ErrorBanner error={error} /> : <p className="muted">Looking at backups…</p>
      ) : (
        <>
          {plan.status.online ? (
            <div className="stack">
              <Bar value={plan.status.total > 0 ? (plan.status.total - plan.status.free) / plan.status.total : 0} />
              <div className="small">
                {formatSize(plan.status.free)} free of {formatSize(plan.status.total)}
                {d.selected.length > 0 && (
                  <>
                    {' → '}
                    <strong>{formatSize(d.freeAfter)}</strong> free after removing {formatSize(d.bytes)}
                  </>
                )}
              </div>
            </div>
          ) : (
            <div className="banner banner-warn">
              {plan.locationLabel} is offline ({plan.status.reason}). Connect it to delete backups.
            </div>
          )}
          <p className="small">
            Backups of <strong>closed</strong> events can be removed, and backups of open events whose files keep
            their event's minimum of verified copies elsewhere. Their files are deleted from this drive; the event,
            its backups and the audit log keep a record of what was removed, when and by whom.
            {plan.openEventBytes > 0 &&
              ` ${formatSize(plan.openEventBytes)} on this drive belongs to events that are still open and cannot be freed now.`}
            {plan.writing && ' A backup is writing to this drive: open events keep their copies until it has finished.'}
          </p>
          {candidates.length === 0 ? (
            <p className="empty">Nothing to remove: no backup on this drive can be freed now.</p>
          ) : (
            <>
              <div className="row gap wrap">
                <span className="small">
                  Suggested: backups whose files all keep their event's minimum of verified copies on other locations (
                  {formatSize(plan.suggestedBytes)}).
                </span>
                <button
                  type="button"
                  disabled={deleting}
                  onClick={() => {
                    const sel: Record<number, boolean> = {};
                    for (const c of candidates) sel[c.backupId] = c.suggested;
                    setSelection(sel);
                  }}
                >
                  Select suggested
                </button>
                <button type="button" disabled={deleting} onClick={() => setSelection({})}>
                  Select none
                </button>
              </div>
              <div className="table-wrap space-table">
                <table className="table">
                  <thead>
                    <tr>
                      <th />
                      <th>Backup</th>
                      <th>Event</th>
                      <th>Files</th>
                      <th>Size</th>
                      <th>Other copies</th>
                    </tr>
                  </thead>
                  <tbody>
                    {candidates.map((c) => (
                      <tr key={c.backupId} className={selection[c.backupId] ? 'selected' : undefined}>
                        <td>
                          <input
                            type="checkbox"
                            aria-label={`Select B${c.backupId}`}
                            checked={!!selection[c.backupId]}
                            onChange={(e) => setSelection((s) => ({ ...s, [c.backupId]: e.target.checked }))}
                          />
                        </td>
                        <td>
                          <span className="mono">B{c.backupId}</span> {c.cardLabel}
                          <div className="small muted">{formatTime(c.startedAt)}</div>
                        </td>
                        <td>
                          {c.eventName} ({c.eventDate}){c.eventStatus && c.eventStatus !== 'closed' ? ' · open' : ''}
                          <div>
                            <LinkButton
                              onClick={() =>
                                setSelection((s) => {
                                  const next = { ...s };
                                  for (const o of candidates) if (o.eventId === c.eventId) next[o.backupId] = true;
                                  return next;
                                })
                              }
                            >
                              select whole event
                            </LinkButton>
                          </div>
                        </td>
                        <td>{c.files}</td>
                        <td className="nowrap">{formatSize(c.bytes)}</td>
                        <td>
                          {c.lastCopyFiles === 0 && (c.belowMinimumFiles ?? 0) === 0 ? (
                            <>
                              <Badge kind="ok">Safe</Badge> also on {list(c.otherLocations).join(', ')}
                            </>
                          ) : c.lastCopyFiles === 0 ? (
                            <>
                              <Badge kind="warn">Below minimum</Badge> {belowMinimumText(c)}
                              <div className="small muted">also on {list(c.otherLocations).join(', ')}</div>
                            </>
                          ) : (
                            <>
                              <Badge kind="bad">Only copy</Badge> {onlyCopyText(c)}
                              {list(c.otherLocations).length > 0 && (
                                <div className="small muted">others also on {list(c.otherLocations).join(', ')}</div>
                              )}
                            </>
                          )}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </>
          )}
          <label className="field">
            <span>Reason (optional, saved with the backups and in the audit log)</span>
            <input
              placeholder="e.g. drive full, event delivered to client"
              value={reason}
              onChange={(e) => setReason(e.target.value)}
            />
          </label>
          {d.lastCopies && (
            <div className="banner banner-bad">
              <div>
                <strong>{d.lastCopyFiles}</strong> file{d.lastCopyFiles === 1 ? '' : 's'} in your selection have no
                verified copy anywhere else. Deleting them here loses them for good unless you have another backup
                outside this app.
              </div>
              <label className="field">
                <span>
                  Type <strong>{plan.locationLabel}</strong> to delete them anyway
                </span>
                <input placeholder={plan.locationLabel} value={confirm} onChange={(e) => setConfirm(e.target.value)} />
              </label>
            </div>
          )}
          {d.belowMinimum && (
            <div className="banner banner-warn" data-testid="below-minimum">
              <div>
                <strong>{d.belowMinimumFiles}</strong> file{d.belowMinimumFiles === 1 ? '' : 's'} in your selection will
                keep fewer verified copies than their event requires:
              </div>
              <ul>
                {d.selected
                  .filter((c) => belowMinimumText(c) !== '')
                  .map((c) => (
                    <li key={c.backupId}>
                      <span className="mono">B{c.backupId}</span> {c.cardLabel}: {belowMinimumText(c)}
                    </li>
                  ))}
              </ul>
              <label className="check">
                <input type="checkbox" checked={belowOk} onChange={(e) => setBelowOk(e.target.checked)} /> Delete them
                anyway, below the event's minimum
              </label>
            </div>
          )}
          {error && <div className="banner banner-bad pre-line">{error}</div>}
          <div className="buttons spread footer">
            <span className="small">
              {d.selected.length} selected · {formatSize(d.bytes)}
            </span>
            <div className="row gap">
              <button type="button" disabled={deleting} onClick={onDone}>
                Cancel
              </button>
              <button type="button" className="danger" disabled={!d.canDelete} onClick={() => void remove()}>
                {deleting
                  ? 'Deleting files…'
                  : `Delete ${plural(d.selected.length, 'backup')} (${formatSize(d.bytes)})`}
              </button>
            </div>
          </div>
        </>
      )}
    </Modal>
  );
}
