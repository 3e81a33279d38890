import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { usePage } from '../state';
import { useDialogToastSlot } from './ui';

// Bottom right over the screens; inside an open dialog, in its flow above
// its footer, so no toast covers a dialog's buttons.
export function Toasts() {
  const { toasts, dismissToast } = usePage();
  const slot = useDialogToastSlot();
  const box = useRef<HTMLDivElement>(null);
  const newest = toasts.length > 0 ? toasts[toasts.length - 1].id : 0;
  useEffect(() => {
    if (slot && newest && box.current) box.current.scrollIntoView?.({ block: 'nearest' });
  }, [slot, newest]);
  const stack = (
    <div ref={box} className={slot ? 'toasts toasts-in-dialog' : 'toasts'} aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          <span className="toast-text">{t.text}</span>
          <button type="button" className="toast-close" aria-label="Dismiss" title="Dismiss" onClick={() => dismissToast(t.id)} />
        </div>
      ))}
    </div>
  );
  return slot ? createPortal(stack, slot) : stack;
}
