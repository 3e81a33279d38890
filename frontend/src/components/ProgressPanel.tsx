// The running and waiting backups of one event.

import { call } from '../api';
import { usePage } from '../state';
import { errorText, formatRate, formatSize, progressFraction, timeLeft } from '../format';
import { cardPace, panelTotals } from '../derive/live';
import type { Progress } from '../types';
import { list } from '../types';
import { Badge, Bar, LinkButton } from './ui';

function Bottleneck({ by }: { by: string }) {
  if (!by) return null;
  if (by === 'card') {
    return (
      <Badge kind="neutral" title="The card is read nearly all the time: the card, its reader or the hub port sets the pace.">
        Limited by the card
      </Badge>
    );
  }
  return (
    <Badge kind="neutral" title={`The card waits for ${by} to write and verify.`}>
      Limited by {by}
    </Badge>
  );
}

// The card's own read speed, beside the drives' write speeds: a card that
// reads slower than the drives write is what sets the pace.
function CardRate({ p }: { p: Progress }) {
  const pace = cardPace(p);
  if (pace > 0) {
    return (
      <span title={`The card gives ${formatRate(pace)} while it is read; the backup moves ${formatRate(p.cardMBps) || '0 MB/s'} from it.`}>
        card reads {formatRate(pace)}
      </span>
    );
  }
  if (p.cardMBps > 0) return <span>card {formatRate(p.cardMBps)}</span>;
  return null;
}

const ratio = (part: number, whole: number) => (whole > 0 ? Math.min(1, part / whole) : 0);

export function ProgressPanel({ entries }: { entries: Progress[] }) {
  const { expanded, setExpanded, toast } = usePage();
  const t = panelTotals(entries);
  const first = t.entries.find((p) => p.phase === 'copying' && p.limitedBy);
  const fraction = t.total > 0 ? t.done / t.total : 0;

  let head = 'Backing up';
  head += ' · ' + (t.entries.length === 1 ? t.entries[0].cardLabel : `${t.copying} card${t.copying === 1 ? '' : 's'} copying`);
  if (t.waiting > 0) head += ` · ${t.waiting} waiting in line`;
  head += ` · ${formatSize(t.done)} of ${formatSize(t.total)}`;
  if (t.rate > 0) head += ` · ${formatRate(t.rate)}`;

  const cancel = (id: number) =>
    call('CancelBackup', id).catch((e: unknown) => toast('error', errorText(e)));

  return (
    <div className="panel progress-panel">
      <div className="row spread">
        <span>{head}</span>
        <strong>{t.estimating || !t.timeText ? 'Estimating time left…' : t.timeText}</strong>
      </div>
      <div className="row gap">
        <div className="grow">
          <Bar value={fraction} />
        </div>
        <span className="small">{Math.floor(fraction * 100)}%</span>
      </div>
      <div className="row spread">
        <span>{first && <Bottleneck by={first.limitedBy} />}</span>
        <LinkButton onClick={() => setExpanded((x) => !x)}>
          {expanded ? 'Hide cards ▴' : `Show cards (${t.entries.length}) ▾`}
        </LinkButton>
      </div>
      {expanded && (
        <div className="progress-rows">
          {t.entries.map((p) => (
            <ProgressRow key={p.ingestId} p={p} onCancel={() => void cancel(p.ingestId)} />
          ))}
        </div>
      )}
    </div>
  );
}

function ProgressRow({ p, onCancel }: { p: Progress; onCancel: () => void }) {
  let detail;
  if (p.phase === 'starting') detail = <span>Starting…</span>;
  else if (p.phase === 'waiting') {
    detail = (
      <span>
        Waiting for a free slot
        {p.queue > 0 && ` · #${p.queue} in line`}
        {p.bytesTotal > 0 && ` · ${p.filesTotal} files, ${formatSize(p.bytesTotal)}`}
      </span>
    );
  } else {
    detail = (
      <span>
        <strong>{Math.floor(progressFraction(p) * 100)}%</strong> · {p.filesDone}/{p.filesTotal} files
        {p.rateMBps > 0 && ` · ${formatRate(p.rateMBps)}`}
        {' · '}
        {p.etaSeconds < 0 ? 'estimating…' : timeLeft(p.etaSeconds)} <Bottleneck by={p.limitedBy} />
        {p.failed > 0 && <Badge kind="bad">{p.failed} failed</Badge>}
      </span>
    );
  }
  return (
    <div className={`progress-row${p.phase === 'copying' ? '' : ' dimmed'}`}>
      <div className="row spread">
        <div>
          <strong>{p.cardLabel}</strong> {detail}
        </div>
        <LinkButton onClick={onCancel}>Cancel</LinkButton>
      </div>
      <div className="bar bar-two" title="Light: read from the card · solid: written and verified">
        <div className="bar-light" style={{ width: `${ratio(p.bytesDone, p.bytesTotal) * 100}%` }} />
        <div className="bar-fill" style={{ width: `${ratio(p.bytesFinished, p.bytesTotal) * 100}%` }} />
      </div>
      {p.phase === 'copying' && (
        <div className="small muted row gap wrap">
          <CardRate p={p} />
          {list(p.locations).map((l) =>
            l.notResponding ? (
              <span key={l.locationId} className="bad-text strong">
                {l.label} not responding — left out of this backup
              </span>
            ) : (
              <span
                key={l.locationId}
                className={l.busy >= 0.8 ? 'warn-text strong' : undefined}
                title={`${l.label} was busy writing and verifying ${Math.round(l.busy * 100)}% of the last seconds`}
              >
                {l.label} {formatRate(l.mbps) || '0 MB/s'} · {Math.round(l.busy * 100)}% busy
              </span>
            ),
          )}
          <span className="mono ellipsis" title={p.currentFile}>
            {p.currentFile}
          </span>
        </div>
      )}
    </div>
  );
}
