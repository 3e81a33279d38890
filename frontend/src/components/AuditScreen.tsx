// The audit log with its chain verification.

import { useEffect, useState } from 'react';
import { call } from '../runtime';
import { usePage, useLoadNumber } from '../state';
import { compactPayload, errorText, formatTime } from '../format';
import type { AuditEntry } from '../types';
import { list } from '../types';
import { Banner, ErrorBanner, LinkButton } from './ui';

export function AuditScreen() {
  const { refresh } = usePage();
  const [filter, setFilter] = useState('');
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  const [verified, setVerified] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [expanded, setExpanded] = useState<Record<number, boolean>>({});
  const nextLoad = useLoadNumber();

  useEffect(() => {
    const current = nextLoad();
    (async () => {
      const es = await call<AuditEntry[] | null>('AuditLog', filter.trim(), 1000);
      if (!current()) return;
      setEntries(list(es));
      const v = await call<string | null>('VerifyAudit');
      if (!current()) return;
      setVerified(v ?? '');
      setError('');
    })().catch((e: unknown) => {
      if (current()) setError(errorText(e));
    });
  }, [filter, refresh, nextLoad]);

  const flip = (seq: number) => setExpanded((x) => ({ ...x, [seq]: !x[seq] }));

  return (
    <section className="screen">
      <div className="title-row">
        <h1>Audit log</h1>
        <input
          className="search"
          placeholder="Filter by entity, e.g. event:3"
          aria-label="Filter by entity, e.g. event:3"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      <ErrorBanner error={error} />
      {verified !== null &&
        (verified === '' ? (
          <Banner kind="ok">Audit chain intact: no entry has been changed or removed.</Banner>
        ) : (
          <Banner kind="bad">Audit chain broken: {verified}</Banner>
        ))}
      <div className="panel table-wrap">
        <table className="table audit">
          <thead>
            <tr>
              <th>#</th>
              <th>When</th>
              <th>Who</th>
              <th>Action</th>
              <th>Entity</th>
              <th>Details</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => {
              const whole = !!expanded[e.seq];
              return (
                <tr key={e.seq}>
                  <td>{e.seq}</td>
                  <td className="nowrap">{formatTime(e.ts)}</td>
                  <td>{e.actor}</td>
                  <td>
                    <strong>{e.action}</strong>
                  </td>
                  <td>
                    <LinkButton onClick={() => setFilter(e.entity)}>{e.entity}</LinkButton>
                  </td>
                  <td>
                    <div
                      className={`mono small payload${whole ? '' : ' clamp3'}`}
                      role="button"
                      tabIndex={0}
                      title={whole ? 'Click to collapse' : 'Click to show everything'}
                      onClick={() => flip(e.seq)}
                      onKeyDown={(ev) => {
                        if (ev.key === 'Enter') flip(e.seq);
                      }}
                    >
                      {compactPayload(e.payload)}
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </section>
  );
}
