// A card seen, not only counted: its contact strip (first and last shots,
// capture times, cameras) and the grid of all its photos with each one's
// copy on every drive. Previews load only as they scroll into view, and the
// grid reads its photos a page at a time, so a card of any size stays light.

import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../api';
import { runtime } from '../runtime';
import { errorText, plural } from '../format';
import type { CardMediaSummary, CardPhoto, DriveCopy, PhotoCursor } from '../types';
import { list } from '../types';
import { LinkButton } from './ui';

/** Photos the grid reads at a time. */
export const photoPageSize = 120;

/** The host's address of a file's preview. */
export function previewPath(fileId: number): string {
  return `/api/preview?file=${fileId}`;
}

/** "2026-05-01T10:00:05" as "2026-05-01 10:00:05". */
export function captureText(t: string): string {
  return t.replace('T', ' ');
}

/** The capture-time range of a card: "first – last", or one time, or "". */
export function captureRange(first: string, last: string): string {
  if (!first) return '';
  if (!last || last === first) return captureText(first);
  // The same day is said once.
  const day = first.slice(0, 10);
  const end = last.startsWith(day) && last.length > 11 ? last.slice(11) : captureText(last);
  return `${captureText(first)} – ${end}`;
}

const copyWords: Record<string, string> = {
  verified: 'verified',
  copied: 'copied, not verified yet',
  pending: 'not copied yet',
  failed: 'copy failed',
  removing: 'being removed',
  removed: 'removed to free space',
  missing: 'missing',
};

/** "A: verified" per drive. */
export function copyText(c: DriveCopy): string {
  return `${c.label}: ${copyWords[c.status] ?? c.status}`;
}

function copyKind(status: string): string {
  return status === 'verified' ? 'ok' : status === 'copied' || status === 'pending' ? 'warn' : 'bad';
}

/**
 * Calls fn once the element first scrolls near the view (at once where the
 * browser has no IntersectionObserver).
 */
function useWhenVisible<T extends Element>(fn: () => void, margin = '200px') {
  const ref = useRef<T | null>(null);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (typeof IntersectionObserver === 'undefined') {
      fnRef.current();
      return;
    }
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) fnRef.current();
      },
      { rootMargin: margin },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [margin]);
  return ref;
}

/** One preview, fetched only once it is near the view. */
export function Thumb({ photo }: { photo: CardPhoto }) {
  const [src, setSrc] = useState('');
  const [failed, setFailed] = useState(false);
  const asked = useRef(false);
  const owned = useRef('');
  const ref = useWhenVisible<HTMLDivElement>(() => {
    if (asked.current || !photo.preview) return;
    asked.current = true;
    const path = previewPath(photo.fileId);
    const rt = runtime();
    if (!rt.image) {
      setSrc(path);
      return;
    }
    rt.image(path).then(
      (url) => {
        owned.current = url;
        setSrc(url);
      },
      () => setFailed(true),
    );
  });
  useEffect(
    () => () => {
      if (owned.current) URL.revokeObjectURL(owned.current);
    },
    [],
  );
  const title = `${photo.name}${photo.captureTime ? ` · ${captureText(photo.captureTime)}` : ''}`;
  return (
    <div ref={ref} className="thumb" title={title} data-testid="thumb" data-file={photo.fileId}>
      {src && !failed ? (
        <img src={src} alt={photo.name} loading="lazy" decoding="async" onError={() => setFailed(true)} />
      ) : (
        <span className="thumb-empty small muted">{photo.preview && !failed ? '' : 'no preview'}</span>
      )}
    </div>
  );
}

/** The card's strip: its first and last shots, capture times and cameras. */
export function ContactStrip({
  eventId,
  cardId,
  refresh = 0,
  onOpen,
}: {
  eventId: number;
  cardId: number;
  /** Changes when the card's files do, to read the strip again. */
  refresh?: number;
  onOpen?: () => void;
}) {
  const [media, setMedia] = useState<CardMediaSummary | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    call('CardMediaSummary', eventId, cardId).then(
      (m) => {
        if (!live) return;
        setMedia(m);
        setError('');
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [eventId, cardId, refresh]);
  if (error) return <div className="small bad-text">Photos not shown: {error}</div>;
  if (!media || media.files === 0) return null;
  const strip = list(media.strip);
  const cameras = list(media.cameras);
  const range = captureRange(media.firstCapture, media.lastCapture);
  // Where the strip leaves out the middle of the card.
  const gapAt = media.previews > strip.length ? Math.ceil(strip.length / 2) : -1;
  return (
    <div className="contact" data-testid="contact-strip">
      <div className="small">
        <span data-testid="photo-count">{plural(media.files, 'photo')}</span>
        {range && <span data-testid="capture-range"> · {range}</span>}
      </div>
      {cameras.length > 0 && (
        <div className="small muted ellipsis" data-testid="cameras" title={list(media.serials).join(', ')}>
          {cameras.join(', ')}
        </div>
      )}
      {strip.length > 0 && (
        // Focusable, so that a keyboard can scroll it too.
        <div className="strip" role="group" aria-label="First and last shots" tabIndex={0}>
          {strip.map((p, i) => (
            <span key={p.fileId} className="strip-cell">
              {i === gapAt && (
                <span className="strip-gap muted" title={`${media.previews - strip.length} more`}>
                  …
                </span>
              )}
              <Thumb photo={p} />
            </span>
          ))}
        </div>
      )}
      {onOpen && (
        <LinkButton onClick={onOpen}>
          Show all {plural(media.files, 'photo')}
        </LinkButton>
      )}
    </div>
  );
}

/** Every photo of a card with its copy on each drive, a page at a time. */
export function PhotoGrid({
  eventId,
  cardId,
  label,
  onClose,
}: {
  eventId: number;
  cardId: number;
  label: string;
  onClose: () => void;
}) {
  const [photos, setPhotos] = useState<CardPhoto[]>([]);
  const [next, setNext] = useState<PhotoCursor | null>(null);
  const [done, setDone] = useState(false);
  const [error, setError] = useState('');
  const loading = useRef(false);
  const more = useCallback(
    async (from: PhotoCursor | null) => {
      if (loading.current) return;
      loading.current = true;
      try {
        const page = await call('CardPhotos', eventId, cardId, from, photoPageSize);
        setPhotos((had) => (from === null ? list(page.photos) : [...had, ...list(page.photos)]));
        setNext(page.next);
        setDone(page.next === null);
        setError('');
      } catch (e) {
        setError(errorText(e));
      } finally {
        loading.current = false;
      }
    },
    [eventId, cardId],
  );
  useEffect(() => {
    setPhotos([]);
    setDone(false);
    void more(null);
  }, [more]);
  const nextRef = useRef(next);
  nextRef.current = next;
  const sentinel = useWhenVisible<HTMLDivElement>(() => {
    if (nextRef.current) void more(nextRef.current);
  });
  return (
    <section className="photo-grid-panel" aria-label={`Photos of ${label}`} data-testid="photo-grid">
      <div className="row spread">
        <h2>
          Photos of {label} ({photos.length}
          {done ? '' : '+'})
        </h2>
        <LinkButton onClick={onClose}>Close</LinkButton>
      </div>
      {error && <div className="small bad-text">{error}</div>}
      <div className="photo-grid">
        {photos.map((p) => (
          <figure key={p.fileId} className="photo" data-testid="photo">
            <Thumb photo={p} />
            <figcaption className="small">
              <div className="ellipsis" title={p.name}>
                {p.name.replace(/^.*\//, '')}
              </div>
              {p.captureTime && <div className="muted">{captureText(p.captureTime)}</div>}
              <div className="copies">
                {list(p.copies).map((c) => (
                  <span key={c.locationId} className={`copy ${copyKind(c.status)}-text`} data-testid="copy">
                    {copyText(c)}
                  </span>
                ))}
              </div>
            </figcaption>
          </figure>
        ))}
      </div>
      {/* Reaching the end of the grid reads the next page. */}
      {!done && <div ref={sentinel} className="muted small">Loading photos…</div>}
      {!done && next && (
        <LinkButton onClick={() => void more(next)}>Load more</LinkButton>
      )}
    </section>
  );
}
