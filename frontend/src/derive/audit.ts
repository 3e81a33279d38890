// The audit screen's words for broken chains and entry details.



/** The audit banner for a broken chain, without saying "broken" twice. */
export function auditBrokenText(message: string): string {
  const at = /^audit chain broken at seq (\d+)$/.exec(message);
  if (at) return `Audit chain broken at entry ${at[1]}`;
  const rest = message.replace(/^audit chain broken:?\s*/, '');
  return rest ? `Audit chain broken: ${rest}` : 'Audit chain broken';
}

/** The audit filter's hint: an event's, card's or drive's name, or an id. */
export const auditFilterHint = 'Filter by name or entity, e.g. Drive A or event:3';

/** What the audit screen says when its filter finds nothing; empty without a filter. */
export function auditNothingFound(filter: string): string {
  const f = filter.trim();
  return f ? `Nothing in the audit log names “${f}”, and no entity begins with it.` : '';
}

/** "minCopies" gives "Min copies". */
export function fieldLabel(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/[_-]+/g, ' ')
    .toLowerCase()
    .trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/**
 * An audit payload as labelled fields, in its own order; null when it is
 * not a JSON object (then it is shown as text). Lists of plain values are
 * joined; nested objects are written compactly.
 */
export function payloadFields(payload: string): [string, string][] | null {
  let v: unknown;
  try {
    v = JSON.parse(payload);
  } catch {
    return null;
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return null;
  return Object.entries(v as Record<string, unknown>).map(([k, x]) => {
    let text: string;
    if (x === null) text = '—';
    else if (typeof x === 'string') text = x;
    else if (Array.isArray(x) && x.every((e) => e === null || typeof e !== 'object')) text = x.join(', ');
    else if (typeof x === 'object') text = JSON.stringify(x);
    else text = String(x);
    return [fieldLabel(k), text];
  });
}
