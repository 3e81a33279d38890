// Small building blocks: badges, banners, bars, dots and the dialog panel.

import { useEffect, useRef } from 'react';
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

  useEffect(() => {
    const mine = id.current;
    stack.push(mine);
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
      </div>
    </div>,
    document.body,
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
