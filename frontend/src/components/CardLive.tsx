// A card's running backup as its dialog shows it: the same live text and
// counts as the card's tile on the event screen, moving with the backup's
// figures and read again when the card's records change.

import { useEffect, useState } from 'react';
import { call } from '../api';
import { touchesEvent } from '../changes';
import { useChangeCount, useLoadNumber } from '../state';
import { cardFigures, liveText } from '../derive/live';
import type { CardSummary, LocationView, Progress } from '../types';
import { list } from '../types';
import { Banner } from './ui';

export function CardLive({ entry }: { entry: Progress }) {
  const { eventId, cardId } = entry;
  const changed = useChangeCount((c) => touchesEvent(c, eventId));
  const nextLoad = useLoadNumber();
  const [card, setCard] = useState<CardSummary | undefined>(undefined);
  const [locations, setLocations] = useState<LocationView[]>([]);
  useEffect(() => {
    const current = nextLoad();
    call('GetEventOverview', eventId).then(
      (o) => {
        if (!current()) return;
        setCard(list(o.cards).find((c) => c.cardId === cardId));
        setLocations(list(o.locations));
      },
      // The live line stands without the counts.
      () => undefined,
    );
  }, [eventId, cardId, changed, nextLoad]);
  const figures = card ? cardFigures(card, entry) : undefined;
  return (
    <Banner kind="plain">
      <div className="big strong">Backing up</div>
      <div data-testid="dialog-live">Backing up · {liveText(entry)}</div>
      {card && figures && (
        <>
          <div className="small" data-testid="card-files">
            {entry.counting
              ? `${figures.backedUp} files backed up · counting the card's files…`
              : `${figures.backedUp}/${card.files} files backed up`}
          </div>
          {locations.map((l) => (
            <div key={l.id} className="small muted" data-testid="card-verified">
              {l.label}: {figures.verifiedAt[String(l.id)] ?? 0} verified
            </div>
          ))}
        </>
      )}
    </Banner>
  );
}
