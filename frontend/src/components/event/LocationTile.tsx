// One of the event's Locations: online or not, its space, what is verified
// there and its verification.

import { formatSize, plural } from '../../format';
import type { LocationView, Progress } from '../../types';
import { CheckedLine } from '../CheckedLine';
import { queuedHere, verifiedHere } from '../../derive/live';
import { Badge, Bar, Dot, LiveRate } from '../ui';
import { VerifyPanel } from '../VerifyPanel';

// rate: the MB/s a running backup writes to it now; absent when none writes.
export function LocationTile({
  l,
  writing,
  rate,
  eventId,
  live = [],
}: {
  l: LocationView;
  writing: boolean;
  rate?: number;
  eventId: number;
  /** The event's running backups: what they verified here since the view was read counts too. */
  live?: Progress[];
}) {
  const online = l.status.online;
  const queued = queuedHere(l, live);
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
      {online && rate !== undefined && <LiveRate rate={rate} />}
      {online ? (
        <>
          <Bar
            value={l.status.total > 0 ? (l.status.total - l.status.free) / l.status.total : 0}
            kind={l.lowSpace ? 'bad' : undefined}
          />
          <div className="small">
            {formatSize(l.status.free)} free of {formatSize(l.status.total)}
            {writing && queued > 0 && <span data-testid="queued"> · {formatSize(queued)} queued</span>}
          </div>
        </>
      ) : (
        <div className="small muted">{l.status.reason}</div>
      )}
      <div className="small" data-testid="verified-here">
        {verifiedHere(l, live)} files verified here
        {l.failedCopies > 0 && <span className="bad-text"> · {l.failedCopies} failed</span>}
      </div>
      {l.unackedDiscrepancies > 0 && (
        <div className="small bad-text">{plural(l.unackedDiscrepancies, 'difference')} to review in Locations</div>
      )}
      <CheckedLine c={l.lastCheck} />
      <div className="mono small muted ellipsis" title={l.rootPath}>
        {l.rootPath}
      </div>
      <VerifyPanel l={l} eventId={eventId} />
    </div>
  );
}
