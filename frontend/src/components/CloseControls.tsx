// Closing an event after its final check, exporting its report, and
// deleting it: the controls and panels of the event screen.

import { useState } from 'react';
import { formatRate, formatSize, percent, timeLeft } from '../format';
import { canDeleteEvent, deleteText, extraFailedText, safeFormatText } from '../derive/wording';
import type { CardSummary, CheckProgress, CloseSummary, DeleteSummary, Event } from '../types';
import { list } from '../types';
import { Badge, Banner, Bar } from './ui';

export type ReportFormat = 'json' | 'csv' | 'pdf';

export type RunBusy = (op: string, fn: () => Promise<unknown>, toast?: string | ((r: unknown) => string | undefined)) => Promise<boolean>;

/** The title row's buttons: close, export or nothing by status. */
export function CloseButtons(props: {
  event: Event;
  busy: string;
  hasCards: boolean;
  onClose: () => void;
  onExport: (format: ReportFormat) => void;
  /** Where the browser can take a file from the host (the web host). */
  onDownload?: (format: ReportFormat) => void;
  onExportHashLists: () => void;
}) {
  const { event, busy } = props;
  // The drives' hash lists can be handed over at any time once cards are in.
  const hashLists = props.hasCards ? (
    <button type="button" disabled={busy !== ''} onClick={props.onExportHashLists}>
      Export ASC MHL
    </button>
  ) : null;
  if (event.status === 'open') {
    return (
      <>
        {hashLists}
        <button type="button" className="primary" disabled={busy !== '' || !props.hasCards} onClick={props.onClose}>
          {busy === 'close' ? 'Checking all copies…' : 'All cards read — Close Event'}
        </button>
      </>
    );
  }
  if (event.status === 'closed') {
    return (
      <>
        <button type="button" disabled={busy !== ''} onClick={() => props.onExport('json')}>
          Export JSON
        </button>
        <button type="button" disabled={busy !== ''} onClick={() => props.onExport('csv')}>
          Export CSV
        </button>
        <button type="button" disabled={busy !== ''} onClick={() => props.onExport('pdf')}>
          Export PDF report
        </button>
        {props.onDownload && (
          <>
            <button type="button" disabled={busy !== ''} onClick={() => props.onDownload?.('json')}>
              Download JSON
            </button>
            <button type="button" disabled={busy !== ''} onClick={() => props.onDownload?.('csv')}>
              Download CSV
            </button>
            <button type="button" disabled={busy !== ''} onClick={() => props.onDownload?.('pdf')}>
              Download PDF report
            </button>
          </>
        )}
        {hashLists}
      </>
    );
  }
  return hashLists;
}

export function ClosePrompt(props: {
  names: string[];
  busy: string;
  onCancel: () => void;
  onBackUp: () => void;
  onCloseAnyway: () => void;
}) {
  const { names } = props;
  return (
    <div className="banner banner-warn">
      <div>
        {names.map((n, i) => (
          <span key={n + i}>
            {i > 0 && ', '}
            <strong>{n}</strong>
          </span>
        ))}{' '}
        {names.length === 1 ? 'is' : 'are'} inserted but not backed up. Close the event anyway?
      </div>
      <div className="row gap">
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
        {names.length === 1 && (
          <button type="button" onClick={props.onBackUp}>
            Back up {names[0]}
          </button>
        )}
        <button type="button" className="danger" disabled={props.busy !== ''} onClick={props.onCloseAnyway}>
          Close anyway
        </button>
      </div>
    </div>
  );
}

export function ClosingPanel(props: {
  event: Event;
  locations: { id: number; label: string }[];
  lastCheck?: CloseSummary;
  cards?: CardSummary[];
  progress?: CheckProgress;
  busy: string;
  run: RunBusy;
  cancelClose: () => Promise<unknown>;
  finalCheck: () => Promise<unknown>;
  confirmClose: (override: boolean, reason: string) => Promise<unknown>;
}) {
  const { event, lastCheck, progress, busy } = props;
  const [override, setOverride] = useState(false);
  const [reason, setReason] = useState('');
  const checking = !!progress || busy === 'check' || busy === 'close';
  const locked = busy !== '' || !!progress;

  return (
    <div className="panel closing">
      <div className="title-row">
        <h2>Close Event — final check</h2>
        <div className="row gap">
          <button
            type="button"
            disabled={locked}
            onClick={() => void props.run('cancel', props.cancelClose, 'Event is open again')}
          >
            Back to Open
          </button>
          <button type="button" disabled={locked} onClick={() => void props.run('check', props.finalCheck)}>
            {busy === 'check' || progress ? 'Checking…' : 'Run check again'}
          </button>
        </div>
      </div>
      <p className="muted small">
        New cards are not accepted while closing. Every copy on every connected drive is read back and compared with
        the original.
      </p>
      {checking ? (
        <div className="banner banner-warn">
          <div>Re-reading every backed-up file…</div>
          {progress && progress.copiesTotal > 0 && (
            <>
              <Bar value={percent(progress.bytesDone, progress.bytesTotal) / 100} />
              <div className="small">
                <strong>{percent(progress.bytesDone, progress.bytesTotal)}%</strong> · {progress.copiesDone}/
                {progress.copiesTotal} copies · {formatSize(progress.bytesDone)} of {formatSize(progress.bytesTotal)}
                {progress.rateMBps > 0 && ` · ${formatRate(progress.rateMBps)}`}
                {' · '}
                {progress.etaSeconds < 0 ? 'estimating…' : timeLeft(progress.etaSeconds)}
                {progress.location && <span className="muted"> · reading {progress.location}</span>}
              </div>
            </>
          )}
        </div>
      ) : (
        lastCheck && (
          <LastCheck
            event={event}
            locations={props.locations}
            check={lastCheck}
            cards={props.cards ?? []}
            busy={busy}
            override={override}
            setOverride={setOverride}
            reason={reason}
            setReason={setReason}
            confirm={() =>
              void props.run('confirm', () => props.confirmClose(!lastCheck.allGood && override, reason), 'Event closed')
            }
          />
        )
      )}
    </div>
  );
}

function LastCheck(props: {
  event: Event;
  locations: { id: number; label: string }[];
  check: CloseSummary;
  cards: CardSummary[];
  busy: string;
  override: boolean;
  setOverride: (v: boolean) => void;
  reason: string;
  setReason: (v: string) => void;
  confirm: () => void;
}) {
  const { check, event } = props;
  const good = check.allGood;
  const enabled = props.busy === '' && (good || (props.override && props.reason.trim() !== ''));
  return (
    <div className="stack">
      {good ? (
        <Banner kind="ok">
          All good: {check.reverified} copies re-verified in {check.duration}. Every file has {event.minCopies}+ verified
          copies.
        </Banner>
      ) : (
        <div className="banner banner-bad">
          <div>Problems found ({check.reverified} copies re-verified):</div>
          <ul>
            {list(check.problems).map((p, i) => (
              <li key={i}>{p}</li>
            ))}
          </ul>
        </div>
      )}
      <div className="table-wrap">
        <table className="table">
          <thead>
            <tr>
              <th>Card</th>
              <th>Files</th>
              <th>Size</th>
              {props.locations.map((l) => (
                <th key={l.id}>{l.label}</th>
              ))}
              <th />
            </tr>
          </thead>
          <tbody>
            {list(check.cards).map((c) => {
              const now = props.cards.find((s) => s.cardId === c.cardId);
              const extra = now && now.filesBelowMinimum === 0 ? extraFailedText(now.failedAt, props.locations, event.minCopies) : '';
              return (
              <tr key={c.cardId}>
                <td>
                  <strong>{c.label}</strong>
                </td>
                <td>
                  {c.meetsMinFiles}/{c.files}
                </td>
                <td className="nowrap">{formatSize(c.bytes)}</td>
                {props.locations.map((l) => (
                  <td key={l.id}>{c.verifiedAt?.[String(l.id)] ?? 0}</td>
                ))}
                <td>
                  {c.ok ? (
                    <Badge kind="ok">OK</Badge>
                  ) : now?.safeToFormat ? (
                    <Badge kind="warn">Extra copies failed</Badge>
                  ) : (
                    <Badge kind="bad">Problem</Badge>
                  )}
                  {now && (
                    <div className={`small ${now.safeToFormat ? 'ok-text' : 'warn-text'}`} data-testid="safe-to-format">
                      {safeFormatText(now, event.minCopies)}
                    </div>
                  )}
                  {extra && <div className="small muted">{extra}</div>}
                </td>
              </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      {!good && (
        <div className="stack">
          <label className="check">
            <input type="checkbox" checked={props.override} onChange={(e) => props.setOverride(e.target.checked)} />{' '}
            Close anyway, despite the problems
          </label>
          {props.override && (
            <input
              aria-label="Reason (saved in the audit log)"
              placeholder="Reason (saved in the audit log)"
              value={props.reason}
              onChange={(e) => props.setReason(e.target.value)}
            />
          )}
        </div>
      )}
      <div>
        <button type="button" className={good ? 'primary' : 'danger'} disabled={!enabled} onClick={props.confirm}>
          {good ? 'Confirm Close' : 'Close anyway'}
        </button>
      </div>
    </div>
  );
}

export function DeletePanel(props: {
  name: string;
  summary: DeleteSummary;
  busy: string;
  onCancel: () => void;
  onDelete: (reason: string) => void;
}) {
  const [typed, setTyped] = useState('');
  const [reason, setReason] = useState('');
  const ok = canDeleteEvent(typed, props.name, props.busy !== '');
  return (
    <div className="panel delete-panel">
      <h2>Delete “{props.name}”?</h2>
      <p>{deleteText(props.summary)}</p>
      <div className="banner banner-warn">
        Files already on your drives are <strong>not</strong> deleted. Drive checks will ignore them. The audit log
        keeps its history and records the deletion.
      </div>
      <label className="field">
        <span>Type the event name to confirm</span>
        <input placeholder={props.name} value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
      <label className="field">
        <span>Reason (optional, saved in the audit log)</span>
        <input placeholder="e.g. test event" value={reason} onChange={(e) => setReason(e.target.value)} />
      </label>
      <div className="buttons">
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" className="danger" disabled={!ok} onClick={() => props.onDelete(reason.trim())}>
          {props.busy === 'delete' ? 'Deleting…' : 'Delete event'}
        </button>
      </div>
    </div>
  );
}

