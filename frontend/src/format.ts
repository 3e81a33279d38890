// Formatting rules shared by every screen.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let v = bytes;
  let u = 0;
  while (v >= 1000 && u < UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  // One decimal can round up to 100.0 (99.95 KB): show it whole then.
  if (u === 0 || v >= 100) return `${Math.round(v)} ${UNITS[u]}`;
  const one = v.toFixed(1);
  if (Number(one) >= 100) return `${Math.round(v)} ${UNITS[u]}`;
  return `${one} ${UNITS[u]}`;
}

/** A catalogue time in the system's local format; unreadable text unchanged. */
export function formatTime(text: string | null | undefined): string {
  if (!text) return '';
  const t = Date.parse(text);
  if (Number.isNaN(t)) return text;
  return new Date(t).toLocaleString();
}

export function percent(part: number, whole: number): number {
  if (!(whole > 0)) return 0;
  return Math.min(100, Math.round((part / whole) * 100));
}

export interface FractionInput {
  bytesDone: number;
  bytesFinished: number;
  bytesTotal: number;
  filesDone: number;
  filesTotal: number;
}

/** Reading from the card and finishing (writing, verifying) count half each. */
export function progressFraction(p: FractionInput): number {
  if (p.bytesTotal > 0) return Math.min(1, (p.bytesDone + p.bytesFinished) / 2 / p.bytesTotal);
  if (p.filesTotal > 0) return p.filesDone / p.filesTotal;
  return 0;
}

// Math.round rounds halves up, which for the positive values here is the
// same as half away from zero.
const round = (x: number) => Math.round(x);

export function timeLeft(s: number | null | undefined): string {
  if (s == null || !Number.isFinite(s) || s < 0) return '';
  if (s < 10) return 'a few seconds left';
  if (s < 60) return `${round(s / 5) * 5} s left`;
  if (s < 3600) return `about ${round(s / 60)} min left`;
  const h = Math.floor(s / 3600);
  const m = round((s - h * 3600) / 60);
  return `about ${h} h${m !== 0 ? ` ${m} min` : ''} left`;
}

export function formatRate(mbps: number | null | undefined): string {
  if (mbps == null || !Number.isFinite(mbps) || !(mbps > 0)) return '';
  // One decimal can round up to 100.0 (99.96): show it whole then, as sizes do.
  if (mbps >= 100 || Number(mbps.toFixed(1)) >= 100) return `${Math.round(mbps)} MB/s`;
  return `${mbps.toFixed(1)} MB/s`;
}

/** The count and its word: "s" added unless the count is 1, or the given plural form. */
export function plural(n: number, word: string, many?: string): string {
  return `${n} ${n === 1 ? word : (many ?? word + 's')}`;
}

/** Lower case without accents, for the name search. */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Last element of a mount path, or the volume name when that is empty. */
export function displayName(path: string, volumeName: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : volumeName;
}

/** The last two non-empty path elements, for a chosen folder's label. */
export function folderLabel(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.slice(-2).join(' / ');
}

/** A payload shown compactly; JSON null shows nothing, non-JSON unchanged. */
export function compactPayload(payload: string): string {
  try {
    const v = JSON.parse(payload);
    if (v === null) return '';
    return JSON.stringify(v);
  } catch {
    return payload;
  }
}

/** A path relative to a Location's root when it lies under it. */
export function relativeToRoot(path: string, root: string): string {
  if (root && path.startsWith(root + '/')) return path.slice(root.length + 1);
  return path;
}

/** A backup's stored speeds: "read 190 MB/s · write 270 MB/s · verify 752 MB/s"; rates not measured are left out. */
export function speedText(s: { cardMBps?: number; writeMBps?: number; verifyMBps?: number } | null | undefined): string {
  if (!s) return '';
  const parts: string[] = [];
  for (const [word, v] of [
    ['read', s.cardMBps],
    ['write', s.writeMBps],
    ['verify', s.verifyMBps],
  ] as const) {
    const r = formatRate(v);
    if (r) parts.push(`${word} ${r}`);
  }
  return parts.join(' · ');
}
