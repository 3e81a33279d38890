// The start screen: every event as a tile or a table row, with search,
// status filter and live progress of running backups.

import { useEffect, useMemo, useState } from 'react';
import { call } from '../api';
import { usePage, useChangeCount, useLoadNumber } from '../state';
import { touchesEvents } from '../changes';
import { errorText, formatSize, plural } from '../format';
import { eventLive, groupByEvent } from '../derive/live';
import type { EventLive } from '../derive/live';
import { eventsView, filterEvents, noMatchText } from '../derive/wording';
import type { EventListItem } from '../types';
import { list } from '../types';
import { Badge, ErrorBanner, LinkButton } from './ui';
import { NewEventDialog } from './NewEventDialog';

const VIEW_KEY = 'quillstow.eventsView';

function readView(): 'tiles' | 'list' {
  try {
    return eventsView(window.localStorage.getItem(VIEW_KEY));
  } catch {
    return 'tiles';
  }
}

function statusKind(status: string): string {
  if (status === 'closed') return 'neutral';
  if (status === 'closing') return 'warn';
  return 'ok';
}

const HEALTH_TEXT: Record<string, string> = {
  ok: 'All verified',
  busy: 'In progress',
  short: 'Fewer copies than required',
  problem: 'Needs attention',
};
const HEALTH_KIND: Record<string, string> = { short: 'warn' };

function Health({ e, live }: { e: EventListItem; live?: EventLive }) {
  if (live) {
    return (
      <div className="health">
        <Badge kind="busy">Backing up · {live.percent}%</Badge>
        <div className="muted small">
          {plural(live.cards, 'card')} · {live.timeText}
        </div>
      </div>
    );
  }
  if (e.cards === 0 && e.status === 'open' && e.problems === 0) {
    return (
      <div className="health">
        <Badge kind="neutral">No cards yet</Badge>
      </div>
    );
  }
  return (
    <div className="health">
      <Badge kind={HEALTH_KIND[e.health] ?? e.health}>{HEALTH_TEXT[e.health] ?? e.health}</Badge>
      {e.problems > 0 && <span className="small bad-text"> {plural(e.problems, 'problem')}</span>}
    </div>
  );
}

export function EventList() {
  const { route, setRoute, live } = usePage();
  const changed = useChangeCount(touchesEvents);
  const [events, setEvents] = useState<EventListItem[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState('');
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState('');
  const [view, setView] = useState<'tiles' | 'list'>(readView);
  const nextLoad = useLoadNumber();

  useEffect(() => {
    const current = nextLoad();
    call('ListEvents').then(
      (r) => {
        if (!current()) return;
        setEvents(list(r));
        setLoaded(true);
        setError('');
      },
      (e: unknown) => {
        if (current()) setError(errorText(e));
      },
    );
  }, [changed, nextLoad]);

  const chooseView = (v: 'tiles' | 'list') => {
    setView(v);
    try {
      window.localStorage.setItem(VIEW_KEY, v);
    } catch {
      // Storage may be unavailable; the choice then lasts for this page only.
    }
  };

  const { counts, shown } = useMemo(() => filterEvents(events, search, status), [events, search, status]);
  const liveByEvent = useMemo(() => groupByEvent(live), [live]);
  const liveOf = (id: number) => {
    const l = liveByEvent.get(id);
    return l ? eventLive(l) : undefined;
  };
  const open = (id: number) => setRoute({ name: 'event', id });

  let content;
  if (!loaded && !error) content = <p className="muted">Loading events…</p>;
  else if (events.length === 0) {
    content = loaded ? <p className="empty">No events yet. Create one before inserting your first card.</p> : null;
  } else if (shown.length === 0) {
    content = (
      <p className="empty">
        {noMatchText(search, status)}{' '}
        <LinkButton
          onClick={() => {
            setSearch('');
            setStatus('');
          }}
        >
          Show all events
        </LinkButton>
      </p>
    );
  } else if (view === 'tiles') {
    content = (
      <div className="tiles">
        {shown.map((e) => {
          const l = liveOf(e.id);
          return (
            <button
              type="button"
              key={e.id}
              className={`tile event-tile${e.health === 'problem' && !l ? ' border-bad' : ''}`}
              onClick={() => open(e.id)}
            >
              <div className="tile-name clamp2" title={e.name}>
                {e.name}
              </div>
              <div className="row gap">
                <Badge kind={statusKind(e.status)}>{e.status}</Badge>
                <span className="muted small">{e.date}</span>
              </div>
              <div className="small">
                {plural(e.cards, 'card')} · {e.files} files · {formatSize(e.bytes)}
              </div>
              <Health e={e} live={l} />
            </button>
          );
        })}
      </div>
    );
  } else {
    content = (
      <div className="panel table-wrap">
        <table className="table clickable">
          <thead>
            <tr>
              <th>Event</th>
              <th>Date</th>
              <th>Status</th>
              <th>Cards</th>
              <th>Files</th>
              <th>Size</th>
              <th>Backup health</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((e) => (
              <tr
                key={e.id}
                tabIndex={0}
                onClick={() => open(e.id)}
                onKeyDown={(ev) => {
                  if (ev.key === 'Enter') open(e.id);
                }}
              >
                <td>
                  <strong>{e.name}</strong>
                </td>
                <td className="nowrap">{e.date}</td>
                <td>
                  <Badge kind={statusKind(e.status)}>{e.status}</Badge>
                </td>
                <td>{e.cards}</td>
                <td>{e.files}</td>
                <td>{formatSize(e.bytes)}</td>
                <td>
                  <Health e={e} live={liveOf(e.id)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  }

  const filters: [string, string, number][] = [
    ['', 'All', counts.all],
    ['open', 'Open', counts.open],
    ['closing', 'Closing', counts.closing],
    ['closed', 'Closed', counts.closed],
  ];

  return (
    <section className="screen">
      <div className="title-row">
        <h1>Events</h1>
        <button type="button" className="primary" onClick={() => setRoute({ name: 'new-event' })}>
          + New Event Backup
        </button>
      </div>
      <ErrorBanner error={error} />
      {loaded && events.length > 0 && (
        <div className="toolbar">
          <input
            type="search"
            className="search"
            placeholder="Search events by name"
            aria-label="Search events by name"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <div className="segmented" role="group" aria-label="Filter by status">
            {filters.map(([value, label, n]) => (
              <button
                type="button"
                key={label}
                className={status === value ? 'seg active' : 'seg'}
                aria-pressed={status === value}
                onClick={() => setStatus(value)}
              >
                {label} <span className="seg-count">{n}</span>
              </button>
            ))}
          </div>
          <div className="segmented" role="group" aria-label="View">
            {(['tiles', 'list'] as const).map((v) => (
              <button
                type="button"
                key={v}
                className={view === v ? 'seg active' : 'seg'}
                aria-pressed={view === v}
                onClick={() => chooseView(v)}
              >
                {v === 'tiles' ? 'Tiles' : 'List'}
              </button>
            ))}
          </div>
        </div>
      )}
      {content}
      {route.name === 'new-event' && <NewEventDialog onDone={() => setRoute({ name: 'events' })} />}
    </section>
  );
}
