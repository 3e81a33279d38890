// @vitest-environment jsdom
// The audit screen shows which anchors the chain was checked against, fed
// the back end's verification records, and asks the back end for the
// entries a filter typed by the user finds.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { AuditScreen } from '../src/components/AuditScreen';
import { PageStateProvider } from '../src/state';
import type { HostWindow, Runtime } from '../src/runtime';
import type { AuditAnchor, AuditEntry, AuditVerification } from '../src/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const hash = 'ab'.repeat(32);

function anchor(over: Partial<AuditAnchor>): AuditAnchor {
  return {
    where: 'drive Samsung T7 A',
    source: 'drive',
    path: '/media/me/T7/Quillstow/.quillstow/audit-anchor.json',
    status: 'matched',
    matched: true,
    seq: 57,
    hash,
    at: '2026-05-01T10:00:00Z',
    anchors: 1,
    ...over,
  };
}

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = '';
});

async function show(
  v: AuditVerification,
  log: (filter: string) => AuditEntry[] = () => [],
  calls: unknown[][] = [],
): Promise<HTMLElement> {
  const results: Record<string, unknown> = { VerifyAuditAnchors: v };
  const host: Runtime = {
    call: (name, ...args) => {
      if (name === 'AuditLog') {
        calls.push(args);
        return Promise.resolve(log(args[0] as string));
      }
      return name in results ? Promise.resolve(results[name]) : Promise.reject(new Error('unexpected ' + name));
    },
    on: () => () => undefined,
  };
  (window as unknown as HostWindow).quillstow = host;
  const el = document.createElement('div');
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => {
    root!.render(
      <PageStateProvider>
        <AuditScreen />
      </PageStateProvider>,
    );
  });
  return el;
}

const rows = (el: HTMLElement) =>
  [...el.querySelectorAll('.anchors tbody tr')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent),
  );

describe('anchors checked', () => {
  it('lists a cut told by a drive and the log anchors that still match', async () => {
    const cut = 'the audit log ends at entry 40, but drive Samsung T7 A recorded entry 57';
    const el = await show({
      message: cut,
      anchors: [
        anchor({ status: 'differs', matched: false, problem: cut }),
        anchor({ where: 'log file quillstow.log', source: 'log', path: '/log', seq: 40, at: '', anchors: 12 }),
        anchor({ where: 'drive Old', path: '/old', status: 'unreadable', matched: false, hash: '', problem: 'cannot be read' }),
      ],
    });
    expect(el.querySelector('[role="alert"]')!.textContent).toBe('Audit chain broken: ' + cut);
    const r = rows(el);
    expect(r[0][0]).toMatch(/^Drive Samsung T7 Awritten /);
    expect(r[0].slice(1)).toEqual(['57', 'abababababab…', 'Differs' + cut]);
    expect(r[1]).toEqual(['Log file quillstow.log12 anchors in the file', '40', 'abababababab…', 'Matches']);
    expect(r[2].slice(1)).toEqual(['—', '', 'Unreadablecannot be read']);
    expect(el.querySelector('.anchors td.mono')!.getAttribute('title')).toBe(hash);
  });

  it('says when there are no anchors yet and the chain is intact', async () => {
    const el = await show({ message: '', anchors: null });
    expect(el.textContent).toContain('Audit chain intact: no entry has been changed or removed.');
    expect(el.querySelector('.anchors')!.textContent).toContain('No anchors yet.');
    expect(rows(el)).toEqual([]);
  });
});

function entry(seq: number, action: string, entity: string, payload: unknown): AuditEntry {
  return { seq, ts: '2026-05-01T10:00:00Z', actor: 'system', action, entity, payload: JSON.stringify(payload), prevHash: '', hash: '' };
}

async function type(el: HTMLElement, text: string) {
  const input = el.querySelector<HTMLInputElement>('input.search')!;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  await act(async () => {
    setValue.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('the filter', () => {
  it("sends a drive's name as typed to the back end, which finds its entries", async () => {
    const calls: unknown[][] = [];
    const pulled = entry(9, 'location.disconnected', 'location:2', { label: 'Drive A', interrupted: [] });
    const el = await show({ message: '', anchors: [] }, (f) => (f === 'drive a' ? [pulled] : []), calls);
    const input = el.querySelector<HTMLInputElement>('input.search')!;
    expect(input.placeholder).toBe('Filter by name or entity, e.g. Drive A or event:3');
    await type(el, '  drive a ');
    expect(calls[calls.length - 1]).toEqual(['drive a', 1000]);
    const cells = [...el.querySelectorAll('.audit tbody tr td')].map((td) => td.textContent);
    expect(cells.slice(3, 5)).toEqual(['location.disconnected', 'location:2']);
    expect(el.textContent).not.toContain('Nothing in the audit log');
  });

  it('says when nothing is found, and nothing of the kind without a filter', async () => {
    const el = await show({ message: '', anchors: [] });
    expect(el.textContent).not.toContain('Nothing in the audit log');
    await type(el, 'Blue');
    expect(el.textContent).toContain('Nothing in the audit log names “Blue”, and no entity begins with it.');
  });
});
