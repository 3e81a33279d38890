// The route in the address's fragment (#/event/3, #/locations, #/audit), so
// a reload and the browser's Back and Forward keep the user's place. The
// web host's token also arrives in the fragment (#token=…); the runtime takes
// it out before the first screen reads the route.

import type { Route } from './state';

export function hashOfRoute(r: Route): string {
  switch (r.name) {
    case 'event':
      return '#/event/' + r.id;
    case 'events':
    case 'new-event':
    case 'locations':
    case 'audit':
      return '#/' + r.name;
  }
}

/** The route a fragment names; the event list for anything else. */
export function routeFromHash(hash: string): Route {
  const path = hash.replace(/^#\/?/, '');
  const ev = /^event\/([1-9][0-9]{0,15})$/.exec(path);
  if (ev) return { name: 'event', id: Number(ev[1]) };
  if (path === 'new-event' || path === 'locations' || path === 'audit') return { name: path };
  return { name: 'events' };
}

export function sameRoute(a: Route, b: Route): boolean {
  return a.name === b.name && (a.name !== 'event' || (b.name === 'event' && a.id === b.id));
}
