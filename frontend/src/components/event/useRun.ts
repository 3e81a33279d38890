// One action of the event screen at a time: its name while it runs, its
// failure shown in the screen's banner, a toast when it worked, and the
// screen read again after it.

import { useCallback, useState } from 'react';
import { usePage } from '../../state';
import { errorText } from '../../format';
import type { RunBusy } from '../CloseControls';

export function useRun(setError: (e: string) => void, reload: () => void): { busy: string; setBusy: (b: string) => void; run: RunBusy } {
  const { toast } = usePage();
  const [busy, setBusy] = useState('');
  const run: RunBusy = useCallback(
    async (op, fn, okToast) => {
      setBusy(op);
      setError('');
      try {
        const r = await fn();
        const t = typeof okToast === 'function' ? okToast(r) : okToast;
        if (t) toast('ok', t);
        reload();
        return true;
      } catch (e) {
        setError(errorText(e));
        return false;
      } finally {
        setBusy('');
      }
    },
    [toast, reload, setError],
  );
  return { busy, setBusy, run };
}
