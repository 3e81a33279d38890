// A drive's latest quick check on its tile: kept by the host, so it is there
// after a reload too.

import { lastCheckText } from '../derive/lastcheck';
import type { LastCheck } from '../types';

export function CheckedLine({ c }: { c: LastCheck | undefined }) {
  if (!c) return null;
  const line = lastCheckText(c);
  return <div className={`small last-check ${line.bad ? 'bad-text' : 'muted'}`}>{line.text}</div>;
}
