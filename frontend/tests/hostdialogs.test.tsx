// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { HostDialogs } from '../src/components/HostDialogs';
import type { Handler, HostWindow, Runtime } from '../src/runtime';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The host's side of the bridge: it records answers and delivers events.
class Host implements Runtime {
  answers: unknown[][] = [];
  handlers = new Map<string, Handler[]>();
  call(name: string, ...args: unknown[]) {
    if (name === 'AnswerDialog') this.answers.push(args);
    return Promise.resolve(null);
  }
  on(name: string, h: Handler) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), h]);
    return () => this.handlers.set(name, (this.handlers.get(name) ?? []).filter((x) => x !== h));
  }
  emit(name: string, payload: unknown) {
    act(() => (this.handlers.get(name) ?? []).forEach((h) => h(payload)));
  }
}

const request = (over: object) => ({
  id: 1,
  kind: 'question',
  title: 'Quit Quillstow?',
  message: 'A backup is running.',
  buttons: ['Keep running', 'Quit'],
  defaultButton: 'Keep running',
  cancelButton: 'Keep running',
  startDir: '',
  defaultName: '',
  ...over,
});

let host: Host;
let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

beforeEach(() => {
  host = new Host();
  (window as unknown as HostWindow).quillstow = host;
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
  act(() => root.render(<HostDialogs />));
});

afterEach(() => {
  act(() => root.unmount());
  document.body.innerHTML = '';
});

const buttons = () => [...document.querySelectorAll('[role=dialog] button')].map((b) => b.textContent);
const click = (text: string) =>
  act(() => {
    const b = [...document.querySelectorAll('[role=dialog] button')].find((x) => x.textContent === text);
    (b as HTMLButtonElement).click();
  });

describe('page-drawn host dialogs', () => {
  it('shows the host buttons and answers with the one clicked', () => {
    host.emit('dialog:request', request({}));
    expect(document.querySelector('[role=dialog]')?.textContent).toContain('A backup is running.');
    expect(buttons()).toEqual(['Keep running', 'Quit']);
    click('Quit');
    expect(host.answers).toEqual([[1, 'Quit']]);
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });

  it('answers the cancel button on Escape', () => {
    host.emit('dialog:request', request({}));
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(host.answers).toEqual([[1, 'Keep running']]);
  });

  it('closes its copy when another tab answered first, then shows the next request', () => {
    host.emit('dialog:request', request({ id: 1 }));
    host.emit('dialog:request', request({ id: 2, kind: 'error', title: 'Export failed', buttons: ['OK'] }));
    host.emit('dialog:closed', { id: 1, answer: 'Quit' });
    expect(host.answers).toEqual([]);
    expect(document.querySelector('[role=dialog]')?.getAttribute('aria-label')).toBe('Export failed');
    expect(buttons()).toEqual(['OK']);
  });

  it.each([
    ['save', '/home/me/Documents', 'Gala report.csv', '/home/me/Documents/Gala report.csv'],
    ['folder', '/run/media/me', '', '/run/media/me'],
  ])('prefills the %s path from startDir and defaultName', (kind, startDir, defaultName, want) => {
    host.emit('dialog:request', request({ kind, startDir, defaultName, buttons: null }));
    const input = document.querySelector('[role=dialog] input') as HTMLInputElement;
    expect(input.value).toBe(want);
    // Where a bare name goes is said for a save, and only there.
    expect(document.querySelector('[role=dialog] p.muted')?.textContent ?? null).toBe(
      kind === 'save' ? `A name without a folder is saved in ${startDir}.` : null,
    );
    click(kind === 'save' ? 'Save' : 'Choose');
    expect(host.answers).toEqual([[1, want]]);
  });

  it('answers an empty path when a chooser is cancelled', () => {
    host.emit('dialog:request', request({ kind: 'folder', startDir: '/run/media/me', buttons: null }));
    click('Cancel');
    expect(host.answers).toEqual([[1, '']]);
  });
});
