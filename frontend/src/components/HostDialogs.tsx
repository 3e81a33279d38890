// Dialogs the web host asks the page to draw: messages with the host's own
// buttons, and folder or save choices typed as a path. The first answer from
// any tab wins; the host then tells every tab to close its copy.

import { useEffect, useState } from 'react';
import { call } from '../api';
import { runtime } from '../runtime';
import type { DialogRequest } from '../types';
import { list } from '../types';
import { Modal } from './ui';

type Id = DialogRequest['id'];

function closedId(p: unknown): Id | undefined {
  if (p && typeof p === 'object' && 'id' in p) return (p as { id: Id }).id;
  if (typeof p === 'number') return p;
  return undefined;
}

export function HostDialogs() {
  const [queue, setQueue] = useState<DialogRequest[]>([]);

  useEffect(() => {
    const rt = runtime();
    const offs = [
      rt.on('dialog:request', (p) => {
        const r = p as DialogRequest;
        if (r && r.id !== undefined) setQueue((q) => (q.some((x) => x.id === r.id) ? q : [...q, r]));
      }),
      rt.on('dialog:closed', (p) => {
        const id = closedId(p);
        setQueue((q) => q.filter((x) => x.id !== id));
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const top = queue[0];
  if (!top) return null;
  const answer = (value: string) => {
    setQueue((q) => q.filter((x) => x.id !== top.id));
    // A lost answer counts as cancel on the host's side after its time-out.
    call('AnswerDialog', top.id, value).catch(() => undefined);
  };
  return <HostDialog key={String(top.id)} req={top} answer={answer} />;
}

function HostDialog({ req, answer }: { req: DialogRequest; answer: (v: string) => void }) {
  const isPath = req.kind === 'folder' || req.kind === 'save';
  const initial = isPath ? joinPath(req.startDir, req.kind === 'save' ? req.defaultName : '') : '';
  const [path, setPath] = useState(initial);
  const buttons = list(req.buttons);
  // Dismissing answers the cancel button, or nothing, which the host reads as cancelled.
  const cancelValue = isPath ? '' : req.cancelButton || '';

  return (
    <Modal label={req.title || 'Question'} onDismiss={() => answer(cancelValue)}>
      {req.title && <h2>{req.title}</h2>}
      {req.message && <p className="pre-line">{req.message}</p>}
      {isPath ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (path.trim() !== '') answer(path.trim());
          }}
        >
          <label className="field">
            <span>{req.kind === 'folder' ? 'Folder path' : 'Save as'}</span>
            <input
              className="mono"
              autoFocus
              value={path}
              onChange={(e) => setPath(e.target.value)}
              aria-label={req.kind === 'folder' ? 'Folder path' : 'Save as'}
            />
          </label>
          {req.kind === 'save' && req.startDir && (
            <p className="muted small">A name without a folder is saved in {req.startDir}.</p>
          )}
          <div className="buttons">
            <button type="button" onClick={() => answer('')}>
              Cancel
            </button>
            <button type="submit" className="primary" disabled={path.trim() === ''}>
              {req.kind === 'folder' ? 'Choose' : 'Save'}
            </button>
          </div>
        </form>
      ) : (
        <div className="buttons">
          {(buttons.length > 0 ? buttons : ['OK']).map((b) => (
            <button
              key={b}
              type="button"
              className={b === req.defaultButton ? 'primary' : undefined}
              autoFocus={b === req.defaultButton}
              onClick={() => answer(b)}
            >
              {b}
            </button>
          ))}
        </div>
      )}
    </Modal>
  );
}

function joinPath(dir: string, name: string): string {
  if (!name) return dir || '';
  if (!dir) return name;
  return dir.endsWith('/') ? dir + name : dir + '/' + name;
}
