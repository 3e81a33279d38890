// Small building blocks: badges, banners, bars, dots and the dialog panel.

import { useEffect, useRef, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import type { ReactNode } from 'react';
import { formatRate } from '../format';

export type Tone = 'ok' | 'busy' | 'warn' | 'bad' | 'problem' | 'neutral' | 'plain';

export function Badge({ kind, children, title }: { kind: string; children: ReactNode; title?: string }) {
  return (
    <span className={`badge badge-${kind}`} title={title}>
      {children}
    </span>
  );
}

export function Banner({ kind, children }: { kind: Tone; children: ReactNode }) {
  return (
    <div className={`banner banner-${kind}`} role={kind === 'bad' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

export function ErrorBanner({ error }: { error: string }) {
  if (!error) return null;
  return <Banner kind="bad">{error}</Banner>;
}

export function Bar({ value, kind, title }: { value: number; kind?: string; title?: string }) {
  const pct = Math.max(0, Math.min(1, Number.isFinite(value) ? value : 0)) * 100;
  return (
    <div className={`bar${kind ? ' bar-' + kind : ''}`} title={title}>
      <div className="bar-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}

export function Dot({ online }: { online: boolean }) {
  return <span className={`dot ${online ? 'dot-on' : 'dot-off'}`} aria-hidden="true" />;
}

export function LinkButton(props: {
  onClick: () => void;
  children: ReactNode;
  disabled?: boolean;
  title?: string;
  danger?: boolean;
}) {
  return (
    <button
      type="button"
      className={`link${props.danger ? ' link-danger' : ''}`}
      onClick={props.onClick}
      disabled={props.disabled}
      title={props.title}
    >
      {props.children}
    </button>
  );
}

// Stacked dialogs: only the top-most one reacts to the Escape key.
const stack: number[] = [];
let nextModal = 1;

// Each open dialog's mark, by which the toasts know a dialog is open and
// float above it.
const slots = new Map<number, HTMLElement>();
const slotListeners = new Set<() => void>();
function slotsChanged() {
  slotListeners.forEach((l) => l());
}
function topSlot(): HTMLElement | null {
  for (let i = stack.length - 1; i >= 0; i--) {
    const s = slots.get(stack[i]);
    if (s) return s;
  }
  return null;
}

/** The top-most open dialog's mark, or null when no dialog is open. */
export function useDialogToastSlot(): HTMLElement | null {
  return useSyncExternalStore(
    (l) => {
      slotListeners.add(l);
      return () => slotListeners.delete(l);
    },
    topSlot,
    () => null,
  );
}

export function Modal(props: {
  onDismiss: () => void;
  children: ReactNode;
  width?: 'narrow' | 'normal' | 'wide';
  label: string;
}) {
  const id = useRef(0);
  // Where the focus was when the dialog opened (read before any autofocus).
  const before = useRef<HTMLElement | null>(null);
  if (id.current === 0) {
    id.current = nextModal++;
    before.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }
  const dismiss = useRef(props.onDismiss);
  dismiss.current = props.onDismiss;
  const panel = useRef<HTMLDivElement>(null);
  const slot = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const mine = id.current;
    stack.push(mine);
    if (slot.current) slots.set(mine, slot.current);
    slotsChanged();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && stack[stack.length - 1] === mine) {
        e.stopPropagation();
        dismiss.current();
      }
    };
    document.addEventListener('keydown', onKey);
    // Focus the dialog unless something inside already took it, and give the
    // focus back to where it was when the dialog goes.
    const p = panel.current;
    if (p && !p.contains(document.activeElement)) p.focus();
    return () => {
      document.removeEventListener('keydown', onKey);
      const active = document.activeElement;
      const lost = !active || active === document.body || (p !== null && p.contains(active));
      if (lost && before.current?.isConnected) before.current.focus();
      const i = stack.lastIndexOf(mine);
      if (i >= 0) stack.splice(i, 1);
      slots.delete(mine);
      slotsChanged();
    };
  }, []);

  return createPortal(
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) dismiss.current();
      }}
    >
      <div
        ref={panel}
        className={`dialog dialog-${props.width ?? 'normal'}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
      >
        {props.children}
        <div ref={slot} className="toast-slot" />
      </div>
    </div>,
    document.body,
  );
}

/** The memory card drawn by the page itself: no emoji font needed. */
export function CardIcon() {
  return (
    <svg className="card-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path
        d="M4.5 1.5h5.8l3.2 3.2v8.8a1 1 0 0 1-1 1h-8a1 1 0 0 1-1-1V2.5a1 1 0 0 1 1-1z"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.3"
        strokeLinejoin="round"
      />
      <path d="M6 2v3M8 2v3M10 2v3" stroke="currentColor" strokeWidth="1.1" strokeLinecap="round" />
    </svg>
  );
}

// A drive's write speed while a backup runs, on its tile.
export function LiveRate({ rate }: { rate: number }) {
  return (
    <div className="small live-rate" title="Written to this drive over the last seconds by the backups running now">
      <Badge kind="busy">Writing</Badge> {formatRate(rate) || '0 MB/s'}
    </div>
  );
}

/** A choice among records by id, with a first option for none (id 0). */
export function IdSelect(props: {
  label: string;
  title?: string;
  none: string;
  value: number;
  onChange: (id: number) => void;
  items: { id: number; text: string }[];
}) {
  return (
    <select title={props.title} aria-label={props.label} value={props.value} onChange={(e) => props.onChange(Number(e.target.value))}>
      <option value={0}>{props.none}</option>
      {props.items.map((it) => (
        <option key={it.id} value={it.id}>
          {it.text}
        </option>
      ))}
    </select>
  );
}
