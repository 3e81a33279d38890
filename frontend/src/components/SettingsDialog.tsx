// The user's settings: desktop notices and sounds when a backup ends, and in
// a browser the permission for the browser's own notifications.

import { useEffect, useState } from 'react';
import { call } from '../api';
import { errorText } from '../format';
import type { Settings } from '../types';
import { ErrorBanner, Modal } from './ui';

function browserPermission(): NotificationPermission | 'window' | 'none' {
  const win = window as unknown as { webkit?: unknown; Notification?: typeof Notification };
  if (win.webkit) return 'window';
  if (typeof win.Notification !== 'function') return 'none';
  return win.Notification.permission;
}

export function SettingsDialog({ onDone }: { onDone: () => void }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [error, setError] = useState('');
  const [permission, setPermission] = useState(browserPermission());

  useEffect(() => {
    call('Settings').then(setSettings, (e: unknown) => setError(errorText(e)));
  }, []);

  const change = (name: keyof Settings, on: boolean) => {
    setError('');
    setSettings((s) => (s ? { ...s, [name]: on } : s));
    call('SetSetting', name, on).catch((e: unknown) => {
      setError(errorText(e));
      setSettings((s) => (s ? { ...s, [name]: !on } : s));
    });
  };

  const ask = () => {
    void Notification.requestPermission().then(() => setPermission(browserPermission()));
  };

  return (
    <Modal label="Settings" onDismiss={onDone} width="narrow">
      <h2>Settings</h2>
      {settings && (
        <div className="stack">
          <label className="check">
            <input
              type="checkbox"
              checked={settings.notifications}
              onChange={(e) => change('notifications', e.target.checked)}
            />{' '}
            Notify me when a backup ends, a drive stops responding or is disconnected during a backup, or a check finds differences
          </label>
          {settings.notifications && permission !== 'window' && permission !== 'none' && (
            <p className="muted small">
              {permission === 'granted' ? (
                'This browser shows them too when the desktop cannot.'
              ) : permission === 'denied' ? (
                'This browser blocks notifications from this page; allow them in its site settings.'
              ) : (
                <>
                  This browser can show them too.{' '}
                  <button type="button" className="link small" onClick={ask}>
                    Allow browser notifications
                  </button>
                </>
              )}
            </p>
          )}
          <label className="check">
            <input type="checkbox" checked={settings.sounds} onChange={(e) => change('sounds', e.target.checked)} />{' '}
            Play a sound when a backup ends
          </label>
        </div>
      )}
      <ErrorBanner error={error} />
      <div className="buttons footer">
        <button type="button" className="primary" onClick={onDone}>
          Done
        </button>
      </div>
    </Modal>
  );
}
