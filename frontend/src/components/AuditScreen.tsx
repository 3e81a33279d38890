// The audit log with its chain verification.

import { useEffect, useState } from 'react';
import { call } from '../api';
import { useChangeCount, useLoadNumber } from '../state';
import { compactPayload, errorText, formatTime, plural } from '../format';
import { auditBrokenText, auditFilterHint, auditNothingFound, payloadFields } from '../derive/audit';
import type { AuditAnchor, AuditEntry } from '../types';
import { list } from '../types';
import { Badge, Banner, ErrorBanner, LinkButton } from './ui';

const results: Record<AuditAnchor['status'], [string, string]> = {
  matched: ['ok', 'Matches'],
  differs: ['bad', 'Differs'],
  unreadable: ['warn', 'Unreadable'],
};

/** The places outside the catalogue that recorded how far the chain went. */
function Anchors({ anchors }: { anchors: AuditAnchor[] }) {
  return (
    <div className="panel anchors">
      <h2>Anchors checked</h2>
      {anchors.length === 0 ? (
        <div className="muted small">
          No anchors yet. After every backup, final check and removal the newest entry is recorded on each
          connected drive and in the log, and checked here.
        </div>
      ) : (
        <table className="table">
          <thead>
            <tr>
              <th>Where</th>
              <th>Entry</th>
              <th>Hash</th>
              <th>Result</th>
            </tr>
          </thead>
          <tbody>
            {anchors.map((a) => {
              const [kind, label] = results[a.status] ?? ['neutral', a.status];
              return (
                <tr key={a.source + ':' + a.path}>
                  <td>
                    <div className="strong">{a.where.charAt(0).toUpperCase() + a.where.slice(1)}</div>
                    <div className="muted small">
                      {a.source === 'log'
                        ? plural(a.anchors, 'anchor') + ' in the file'
                        : a.at
                          ? 'written ' + formatTime(a.at)
                          : ''}
                    </div>
                  </td>
                  <td className="nowrap">{a.status === 'unreadable' ? '—' : a.seq}</td>
                  <td className="mono" title={a.hash}>
                    {a.hash ? a.hash.slice(0, 12) + '…' : ''}
                  </td>
                  <td>
                    <Badge kind={kind}>{label}</Badge>
                    {a.problem && <div className="small">{a.problem}</div>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

export function AuditScreen() {
  // Every change the back end records is audited.
  const changed = useChangeCount(() => true);
  const [filter, setFilter] = useState('');
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  // The filter the entries shown were found by.
  const [shownFilter, setShownFilter] = useState('');
  const [verified, setVerified] = useState<string | null>(null);
  const [anchors, setAnchors] = useState<AuditAnchor[]>([]);
  const [error, setError] = useState('');
  const [expanded, setExpanded] = useState<Record<number, boolean>>({});
  const [raw, setRaw] = useState<Record<number, boolean>>({});
  const nextLoad = useLoadNumber();

  useEffect(() => {
    const current = nextLoad();
    (async () => {
      const es = await call('AuditLog', filter.trim(), 1000);
      if (!current()) return;
      setEntries(list(es));
      setShownFilter(filter);
      const v = await call('VerifyAuditAnchors');
      if (!current()) return;
      setVerified(v?.message ?? '');
      setAnchors(list(v?.anchors));
      setError('');
    })().catch((e: unknown) => {
      if (current()) setError(errorText(e));
    });
  }, [filter, changed, nextLoad]);

  const flip = (seq: number) => setExpanded((x) => ({ ...x, [seq]: !x[seq] }));

  return (
    <section className="screen">
      <div className="title-row">
        <h1>Audit log</h1>
        <input
          className="search"
          placeholder={auditFilterHint}
          aria-label={auditFilterHint}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      <ErrorBanner error={error} />
      {verified !== null &&
        (verified === '' ? (
          <Banner kind="ok">Audit chain intact: no entry has been changed or removed.</Banner>
        ) : (
          <Banner kind="bad">{auditBrokenText(verified)}</Banner>
        ))}
      {verified !== null && <Anchors anchors={anchors} />}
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
                    {(() => {
                      const fields = raw[e.seq] ? null : payloadFields(e.payload);
                      return (
                        <>
                          <div
                            className={`small payload${fields ? '' : ' mono'}${whole ? '' : ' clamp3'}`}
                            role="button"
                            tabIndex={0}
                            title={whole ? 'Click to collapse' : 'Click to show everything'}
                            onClick={() => flip(e.seq)}
                            onKeyDown={(ev) => {
                              if (ev.key === 'Enter') flip(e.seq);
                            }}
                          >
                            {fields ? (
                              <dl className="fields">
                                {fields.map(([k, v], i) => (
                                  <div key={i}>
                                    <dt>{k}</dt>
                                    <dd>{v}</dd>
                                  </div>
                                ))}
                              </dl>
                            ) : (
                              compactPayload(e.payload)
                            )}
                          </div>
                          {(fields || raw[e.seq]) && (
                            <LinkButton onClick={() => setRaw((x) => ({ ...x, [e.seq]: !x[e.seq] }))}>
                              {raw[e.seq] ? 'Show fields' : 'Show raw'}
                            </LinkButton>
                          )}
                        </>
                      );
                    })()}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {entries.length === 0 && auditNothingFound(shownFilter) && (
          <div className="muted small">{auditNothingFound(shownFilter)}</div>
        )}
      </div>
    </section>
  );
}
