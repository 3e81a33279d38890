// The event's one status banner: the first of closed, problems, cards not
// backed up, cards not readable, and all backed up that applies.

import { formatTime } from '../../format';
import { unbackedText, unreadableText } from '../../derive/cards';
import type { EventOverview } from '../../types';
import { list } from '../../types';
import { Banner } from '../ui';

export function StatusBanner(props: {
  overview: EventOverview;
  /** Names of inserted cards not backed up, and of those not readable. */
  unbacked: string[];
  unreadable: string[];
  /** Nothing copies and every inserted card was inspected. */
  allSettled: boolean;
}) {
  const { overview, unbacked, unreadable } = props;
  const ev = overview.event;
  const isOpen = ev.status === 'open';
  const problems = list(overview.problems);
  const cards = list(overview.cards);
  if (ev.status === 'closed') {
    return (
      <Banner kind={ev.overrideReason ? 'warn' : 'ok'}>
        Closed {formatTime(ev.closedAt)}. This event no longer accepts backups.
        {ev.overrideReason && ` Closed with problems — reason: “${ev.overrideReason}”.`}
      </Banner>
    );
  }
  if (problems.length > 0) {
    return (
      <div className="banner banner-bad">
        <strong>Needs attention</strong>
        <ul>
          {problems.map((p, i) => (
            <li key={i}>{p}</li>
          ))}
        </ul>
      </div>
    );
  }
  if (isOpen && unbacked.length > 0) {
    return <Banner kind="warn">{unbackedText(unbacked)}</Banner>;
  }
  if (isOpen && unreadable.length > 0) {
    return <Banner kind="warn">{unreadableText(unreadable)}</Banner>;
  }
  if (cards.length > 0 && overview.health === 'ok' && props.allSettled) {
    return <Banner kind="ok">All cards backed up and verified.</Banner>;
  }
  return null;
}
