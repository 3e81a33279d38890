// A drive's verification (re-reading every copy from it) and the repair of
// its damaged or missing copies from other drives or the card: the two
// actions, their live progress and their results. On the Locations screen
// it covers the whole drive; on an event screen the event's copies there.

import { useEffect, useState } from 'react';
import { call } from '../api';
import { runtime } from '../runtime';
import { useChangeCount } from '../state';
import { touchesEvent, touchesEvents, touchesLocation } from '../changes';
import { errorText, formatRate, timeLeft } from '../format';
import type { LocationView } from '../types';
import type { LocationJob, RepairOutcome, RepairPlan, VerifyOutcome, VerifyScope } from '../verify';
import {
  jobFraction,
  jobProgressText,
  repairButtonText,
  repairResultText,
  verifyButtonText,
  verifyFoundProblems,
  verifyResultText,
} from '../verify';
import { Bar, Banner } from './ui';

export function VerifyPanel({ l, eventId }: { l: LocationView; eventId: number }) {
  // The copies it counts change with the drive and with the backups that
  // write there.
  const changed = useChangeCount(
    (c) => touchesLocation(c, l.id) || (eventId > 0 ? touchesEvent(c, eventId) : touchesEvents(c)),
  );
  const [job, setJob] = useState<LocationJob | null>(null);
  const [scope, setScope] = useState<VerifyScope | null>(null);
  const [plan, setPlan] = useState<RepairPlan | null>(null);
  const [error, setError] = useState('');
  const [starting, setStarting] = useState(false);
  const online = l.status.online;
  const running = !!job && !job.done;

  // The drive's latest job, also one started before this screen opened.
  useEffect(() => {
    let live = true;
    const off = runtime().on('location:progress', (p) => {
      const j = p as LocationJob;
      if (j && j.locationId === l.id) setJob(j);
    });
    call('LocationJobs').then(
      (all) => {
        const mine = (all ?? []).find((j) => j.locationId === l.id);
        if (live && mine) setJob((cur) => cur ?? mine);
      },
      () => {},
    );
    return () => {
      live = false;
      off();
    };
  }, [l.id]);

  const finishedAt = job?.done ? job : null;
  useEffect(() => {
    let live = true;
    if (!online || l.checksOff) {
      setScope(null);
      setPlan(null);
      return;
    }
    call('VerifyScope', l.id, eventId).then(
      (s) => live && setScope(s),
      () => {},
    );
    if (l.failedCopies > 0) {
      call('RepairPlan', l.id, eventId).then(
        (p) => live && setPlan(p),
        (e: unknown) => live && setError(errorText(e)),
      );
    } else {
      setPlan(null);
    }
    return () => {
      live = false;
    };
  }, [l.id, eventId, online, l.checksOff, l.failedCopies, changed, finishedAt]);

  const start = async (begin: () => Promise<unknown>) => {
    setStarting(true);
    setError('');
    try {
      await begin();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  if (l.checksOff) return null;
  const mineJob = job && (job.eventId === eventId || running) ? job : null;
  const can = plan?.can ?? [];
  const cannot = plan?.cannot ?? [];
  return (
    <div className="stack" data-testid={`verify-${l.id}`}>
      <div className="row gap wrap">
        <button
          type="button"
          disabled={!online || running || starting || !scope || scope.copies === 0}
          title="Reads every verified copy back from the drive and compares it with its recorded hash"
          onClick={() => void start(() => call('VerifyLocation', l.id, eventId))}
        >
          {verifyButtonText(scope)}
        </button>
        {can.length > 0 && (
          <button
            type="button"
            disabled={!online || running || starting}
            title="Writes each damaged or missing copy again from a copy that still matches its hash"
            onClick={() => void start(() => call('RepairCopies', l.id, can.map((i) => i.copyId), eventId))}
          >
            {repairButtonText(plan!)}
          </button>
        )}
      </div>
      {error && <Banner kind="bad">{error}</Banner>}
      {running && mineJob && (
        <div className="stack" role="status">
          <Bar value={jobFraction(mineJob)} />
          <div className="small">
            {jobProgressText(mineJob)}
            {formatRate(mineJob.rateMBps) && ` · ${formatRate(mineJob.rateMBps)}`}
            {timeLeft(mineJob.etaSeconds) && ` · ${timeLeft(mineJob.etaSeconds)}`}
          </div>
          {mineJob.currentFile && (
            <div className="mono small muted ellipsis" title={mineJob.currentFile}>
              {mineJob.currentFile}
            </div>
          )}
          <button type="button" className="self-start" onClick={() => void call('CancelLocationJob', l.id)}>
            Cancel
          </button>
        </div>
      )}
      {!running && mineJob?.result && <JobResult job={mineJob} />}
      {cannot.length > 0 && (
        <div className="small">
          <span className="bad-text">
            {cannot.length} {cannot.length === 1 ? 'copy' : 'copies'} cannot be repaired now:
          </span>
          <ul className="small">
            {cannot.slice(0, 5).map((i) => (
              <li key={i.copyId}>
                <span className="mono">{i.file}</span>: {i.reason}
              </li>
            ))}
            {cannot.length > 5 && <li>and {cannot.length - 5} more</li>}
          </ul>
        </div>
      )}
    </div>
  );
}

function JobResult({ job }: { job: LocationJob }) {
  const r = job.result!;
  if ('error' in r) return <Banner kind="bad">{r.error}</Banner>;
  if (job.kind === 'verify') {
    const v = r as VerifyOutcome;
    return <Banner kind={verifyFoundProblems(v) ? 'bad' : v.cancelled || v.stopped ? 'warn' : 'ok'}>{verifyResultText(v)}</Banner>;
  }
  const rep = r as RepairOutcome;
  const failed = (rep.items ?? []).filter((i) => !i.repaired);
  return (
    <div className="stack">
      <Banner kind={failed.length > 0 ? 'bad' : 'ok'}>{repairResultText(rep)}</Banner>
      {failed.length > 0 && (
        <ul className="small">
          {failed.slice(0, 5).map((i) => (
            <li key={i.copyId}>
              <span className="mono">{i.file || `copy ${i.copyId}`}</span>: {i.reason}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
