import { createPortal } from 'react-dom';
import { usePage } from '../state';
import { useDialogToastSlot } from './ui';

// Bottom right over the screens. While a dialog is open the stack floats at
// the top of the window, above the dialog and outside its scrolling box: a
// toast never makes a dialog scroll, nor lies over its footer's buttons.
export function Toasts() {
  const { toasts, dismissToast } = usePage();
  const dialogOpen = useDialogToastSlot() !== null;
  const stack = (
    <div className={dialogOpen ? 'toasts toasts-over-dialog' : 'toasts'} aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          <span className="toast-text">{t.text}</span>
          <button type="button" className="toast-close" aria-label="Dismiss" title="Dismiss" onClick={() => dismissToast(t.id)} />
        </div>
      ))}
    </div>
  );
  // After the dialogs' own portals in the page, so it is drawn over them.
  return dialogOpen ? createPortal(stack, document.body) : stack;
}
