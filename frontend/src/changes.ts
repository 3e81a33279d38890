// What the back end says changed, as the screens subscribe to it: each
// screen re-reads only what a change touches, and a card is walked again
// only when its own records changed and no backup is reading it.

import type { CardChanged, EventChanged, IngestFinished, LocationChanged } from './types';

export type Change =
  /** Anything may have changed: events were missed while the stream was away. */
  | { kind: 'all' }
  /** That event's records; eventId 0: the list of events itself. */
  | { kind: 'event'; eventId: number }
  /** One card's records in an event. */
  | { kind: 'card'; eventId: number; cardId: number }
  /** A Location's status, counters or differences; locationId 0: every Location. */
  | { kind: 'location'; locationId: number }
  /** A card was inserted or removed. */
  | { kind: 'volumes' }
  /** A backup ended: its card may be read again. path is "" when no one knows it. */
  | { kind: 'finished'; ingestId: number; eventId: number; cardId: number; path: string };

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The change a host event announces, or null for one that changes no records. */
export function changeOf(name: string, payload: unknown): Change | null {
  const p = (payload ?? {}) as Record<string, unknown>;
  switch (name) {
    case 'event:changed':
      return { kind: 'event', eventId: num((p as Partial<EventChanged>).eventId) };
    case 'card:changed': {
      const c = p as Partial<CardChanged>;
      return { kind: 'card', eventId: num(c.eventId), cardId: num(c.cardId) };
    }
    case 'location:changed':
    case 'location:connected':
    case 'location:disconnected':
    case 'location:checked':
      return { kind: 'location', locationId: num((p as Partial<LocationChanged>).locationId) };
    case 'card:inserted':
    case 'card:removed':
      return { kind: 'volumes' };
    // The host's generic signal: the web transport raises it when its stream
    // is open again, and a host from before the finer events sends it.
    case 'data:changed':
      return { kind: 'all' };
    default:
      return null;
  }
}

/** The change an ended backup makes, with its card's volume as the page knew it. */
export function finishedChange(f: IngestFinished, knownPath: string): Change {
  return {
    kind: 'finished',
    ingestId: f.ingestId,
    eventId: f.eventId ?? 0,
    cardId: f.cardId ?? 0,
    path: f.volumePath || knownPath,
  };
}

/** Whether the list of events (names, counts, health) may differ after c. */
export function touchesEvents(c: Change): boolean {
  return c.kind === 'all' || c.kind === 'event' || c.kind === 'card' || c.kind === 'finished';
}

/** Whether the records of event id may differ after c. */
export function touchesEvent(c: Change, id: number): boolean {
  switch (c.kind) {
    case 'all':
      return true;
    case 'event':
      return c.eventId === id || c.eventId === 0;
    case 'card':
      return c.eventId === id;
    case 'finished':
      // An end without its event may be any event's.
      return c.eventId === id || c.eventId === 0;
    default:
      return false;
  }
}

/** Whether Location id (0: any) may differ after c. */
export function touchesLocation(c: Change, id = 0): boolean {
  if (c.kind === 'all') return true;
  if (c.kind !== 'location') return false;
  return id === 0 || c.locationId === 0 || c.locationId === id;
}
