import { describe, expect, it } from 'vitest';
import { hashOfRoute, routeFromHash, sameRoute } from '../src/route';
import type { Route } from '../src/state';

describe('the route in the address', () => {
  it.each<[Route, string]>([
    [{ name: 'events' }, '#/events'],
    [{ name: 'new-event' }, '#/new-event'],
    [{ name: 'event', id: 3 }, '#/event/3'],
    [{ name: 'locations' }, '#/locations'],
    [{ name: 'audit' }, '#/audit'],
  ])('%j is %s and back', (route, hash) => {
    expect(hashOfRoute(route)).toBe(hash);
    expect(routeFromHash(hash)).toEqual(route);
  });

  it.each(['', '#', '#/', '#token=abc', '#/event/', '#/event/0', '#/event/-2', '#/event/3x', '#/event/99999999999999999', '#/nowhere'])(
    '%j is the event list',
    (hash) => {
      expect(routeFromHash(hash)).toEqual({ name: 'events' });
    },
  );

  it('tells routes apart by name and event id', () => {
    expect(sameRoute({ name: 'event', id: 1 }, { name: 'event', id: 1 })).toBe(true);
    expect(sameRoute({ name: 'event', id: 1 }, { name: 'event', id: 2 })).toBe(false);
    expect(sameRoute({ name: 'audit' }, { name: 'locations' })).toBe(false);
  });
});
