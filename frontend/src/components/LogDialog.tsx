// The application log in the page, for a browser that cannot reveal the
// file: its last lines, followed as they are written.

import { useEffect, useRef, useState } from 'react';
import { runtime } from '../runtime';
import { errorText } from '../format';
import { ErrorBanner, LinkButton, Modal } from './ui';

// What the view keeps: older lines fall off the top.
const keepChars = 200_000;
const pollMs = 1000;

export function LogDialog({ path, onClose }: { path: string; onClose: () => void }) {
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [follow, setFollow] = useState(true);
  const box = useRef<HTMLPreElement>(null);
  const followRef = useRef(follow);
  followRef.current = follow;

  useEffect(() => {
    const read = runtime().readLog;
    if (!read) return;
    let next = -1;
    let stopped = false;
    let timer = 0;
    const tick = async () => {
      try {
        const c = await read(next);
        if (stopped) return;
        // A smaller file is a new log (a restart): start over from its tail.
        const restarted = next >= 0 && c.from !== next;
        next = c.next;
        setError('');
        if (c.text !== '' || restarted) {
          setText((t) => {
            const all = (restarted ? '' : t) + c.text;
            return all.length > keepChars ? all.slice(all.indexOf('\n', all.length - keepChars) + 1) : all;
          });
        }
      } catch (e) {
        if (!stopped) setError(errorText(e));
      }
      if (!stopped) timer = window.setTimeout(() => void tick(), pollMs);
    };
    void tick();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    const b = box.current;
    if (b && followRef.current) b.scrollTop = b.scrollHeight;
  }, [text]);

  return (
    <Modal label="Log" width="wide" onDismiss={onClose}>
      <div className="title-row">
        <h2>Log</h2>
        <LinkButton onClick={onClose}>Close</LinkButton>
      </div>
      <p className="small muted">
        The last lines of <span className="mono">{path || 'the log file'}</span>, followed as they are written. Send
        the file with a short description when something went wrong.
      </p>
      <ErrorBanner error={error} />
      <pre
        ref={box}
        className="log-view mono"
        tabIndex={0}
        aria-label="Log lines"
        onScroll={(e) => {
          const b = e.currentTarget;
          setFollow(b.scrollHeight - b.scrollTop - b.clientHeight < 24);
        }}
      >
        {text}
      </pre>
      <label className="check small">
        <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} /> Follow new lines
      </label>
    </Modal>
  );
}
