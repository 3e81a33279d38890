// The event's backups: one row per card and Location with its latest run,
// opened for the details and earlier runs; cancel and retry.

import { Fragment, useState } from 'react';
import { call } from '../../api';
import { formatSize, formatTime, plural, speedText } from '../../format';
import { cardName } from '../../derive/cards';
import type { BackupGroup } from '../../derive/cards';
import { groupVerified, liveText } from '../../derive/live';
import type { Backup, EventOverview, Progress, Volume } from '../../types';
import { Badge, LinkButton } from '../ui';
import { PhotoGrid } from '../Photos';
import type { Screen } from './screen';
import { stateWords } from './states';

const COLUMNS = ['ID', 'Source card', 'Location', 'Date', 'Status', 'Files', 'Size', ''];

export function BackupsTable(props: {
  screen: Screen;
  overview: EventOverview;
  groups: BackupGroup[];
  onRetry: (b: Backup) => void;
}) {
  const { overview, groups } = props;
  const { busy, run, liveEntries, mountedForCard } = props.screen;
  const [openBackup, setOpenBackup] = useState('');
  return (
    <>
      <h2>Backups ({groups.length})</h2>
      <p className="muted small">One row per card and location. Click a row for details.</p>
      {groups.length === 0 ? (
        <p className="muted">No backups yet.</p>
      ) : (
        <div className="panel table-wrap">
          <table className="table clickable">
            <thead>
              <tr>
                {COLUMNS.map((c) => (
                  <th key={c}>{c}</th>
                ))}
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
                    onRetry={() => props.onRetry(b)}
                  />
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </>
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
  const [text, kind] = stateWords(g.status);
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
            `${plural(g.removedFiles, 'file')} removed ${formatTime(b.removedAt)}`
          ) : (
            <>
              <span data-testid="backup-verified">
                {groupVerified(g, props.live)}/{g.files} verified
              </span>
              {g.failed > 0 && <span className="bad-text"> · {g.failed} failed</span>}
              {g.pending > 0 && !copying && <span className="warn-text"> · {g.pending} pending</span>}
            </>
          )}
        </td>
        <td className="nowrap">{formatSize(g.status === 'removed' ? g.removedBytes : g.bytes)}</td>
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
            <CardPhotos eventId={ev.event.id} cardId={b.cardId} label={b.cardLabel} />
            {earlier > 0 && (
              <div className="earlier-runs">
                <h3>Earlier runs</h3>
                {g.runs.slice(1).map((r) => {
                  const [rt, rk] = stateWords(r.status);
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

// The opened row's card, photo by photo with its copy on every drive; read
// only when asked for.
function CardPhotos({ eventId, cardId, label }: { eventId: number; cardId: number; label: string }) {
  const [shown, setShown] = useState(false);
  return shown ? (
    <PhotoGrid eventId={eventId} cardId={cardId} label={label} onClose={() => setShown(false)} />
  ) : (
    <LinkButton onClick={() => setShown(true)}>Show the card's photos</LinkButton>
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

