// The cards inserted now, each with what its inspection found, and eject,
// check and back up.

import { formatSize } from '../../format';
import { autoChoice, cardName, copyPlan, reportBadge } from '../../derive/cards';
import type { Inspection } from '../../derive/cards';
import { liveText } from '../../derive/live';
import { cardFormatText, extraFailedText } from '../../derive/wording';
import type { CardSummary, LocationView, Progress, Volume } from '../../types';
import { list } from '../../types';
import { Badge, CardIcon } from '../ui';

/** The panel of the cards inserted now. */
export function InsertedCards(props: {
  mounted: Volume[];
  cardOf: (v: Volume) => CardSummary | undefined;
  locations: LocationView[];
  inspections: Record<string, Inspection>;
  live: Progress[];
  /** The volume paths of cards a backup reads now. */
  busy: ReadonlySet<string>;
  rechecking: Record<string, boolean>;
  onEject: (v: Volume) => void;
  onCheck: (v: Volume) => void;
  onBackUp: (v: Volume) => void;
}) {
  const { mounted } = props;
  return (
    <div className="panel">
      <h2>Inserted cards</h2>
      <p className="muted small">Insert SD cards one by one or all at once through a hub.</p>
      {mounted.length === 0 ? (
        <p className="muted">No camera card inserted.</p>
      ) : (
        <div className="tiles">
          {mounted.map((v) => (
            <InsertedCard
              key={v.path}
              volume={v}
              summary={props.cardOf(v)}
              locations={props.locations}
              inspection={props.inspections[v.path]}
              live={props.live}
              busy={props.busy.has(v.path)}
              rechecking={!!props.rechecking[v.path]}
              onEject={() => props.onEject(v)}
              onCheck={() => props.onCheck(v)}
              onBackUp={() => props.onBackUp(v)}
            />
          ))}
        </div>
      )}
    </div>
  );
}

function InsertedCard(props: {
  volume: Volume;
  summary?: CardSummary;
  locations: LocationView[];
  inspection?: Inspection;
  live: Progress[];
  busy: boolean;
  rechecking: boolean;
  onEject: () => void;
  onCheck: () => void;
  onBackUp: () => void;
}) {
  const { volume: v, inspection } = props;
  const name = cardName(v);
  const report = inspection && 'report' in inspection ? inspection.report : undefined;
  const failure = inspection && 'error' in inspection ? inspection.error : undefined;
  // A card being backed up is not inspected: its tile shows the backup's
  // own figures, found by its volume, until the backup's end.
  const running = props.busy || !!report?.running;
  const lv = running
    ? (props.live.find((p) => p.volumePath === v.path) ??
      (report && report.cardId > 0 ? props.live.find((p) => p.cardId === report.cardId) : undefined))
    : undefined;
  let badge;
  if (props.busy && !report?.running) badge = <Badge kind="busy">Backing up…</Badge>;
  else if (!inspection) badge = <Badge kind="neutral">Reading…</Badge>;
  else if (failure !== undefined) badge = <Badge kind="bad">Can't read</Badge>;
  else if (report) {
    const b = reportBadge(report);
    badge = <Badge kind={b.kind}>{b.text}</Badge>;
  }
  const others = list(report?.otherEvents);
  // What the dialog's automatic choice would copy.
  const plan = report?.canBackup ? copyPlan(report, autoChoice(report), 'auto') : undefined;
  const extra =
    report?.safeToFormat && props.summary ? extraFailedText(props.summary.failedAt, props.locations, report.minCopies) : '';
  return (
    <div className="tile inserted-tile">
      <div className="row spread">
        <strong className="ellipsis with-icon" title={v.path}>
          <CardIcon /> <span>{name}</span>
        </strong>
        {badge}
      </div>
      {failure !== undefined && <div className="small bad-text">{failure}</div>}
      {!report && lv && <div className="small">Backing up · {liveText(lv)}</div>}
      {report && (
        <>
          <div className="small">
            {report.files} files · {formatSize(report.bytes)}
            {v.capacity > 0 && ` on a ${formatSize(v.capacity)} card`}
          </div>
          {report.files > 0 && (
            <div className={`small strong ${report.safeToFormat ? 'ok-text' : 'warn-text'}`} data-testid="safe-to-format">
              {cardFormatText(report)}
            </div>
          )}
          {extra && <div className="small warn-text">{extra}</div>}
          {running && lv ? (
            <div className="small">Backing up · {liveText(lv)}</div>
          ) : (
            report.state !== 'full' &&
            !report.safeToFormat &&
            report.files > 0 && (
              <div className="small">
                {report.remainingFiles} files ({formatSize(report.remainingBytes)}) to back up
                {report.state === 'partial' && report.newFiles > 0 && ` · ${report.newFiles} new`}
              </div>
            )
          )}
          <div className="small muted">
            {report.ownerLocked && `Owner: ${report.owner} · `}
            {report.cardId > 0 ? `Label in this event: ${report.label}` : 'New card'}
            {others.length > 0 && ` · also in ${others.map((o) => o.name).join(', ')}`}
          </div>
          {!report.canBackup && !report.running && report.state !== 'full' && report.reason && (
            <div className="small muted">{report.reason}</div>
          )}
          {plan?.nothing && <div className="small muted">{plan.nothing}</div>}
        </>
      )}
      <div className="row gap wrap">
        <button type="button" onClick={props.onEject}>
          Eject
        </button>
        <button type="button" disabled={props.rechecking || running} onClick={props.onCheck}>
          {props.rechecking ? 'Checking…' : 'Check'}
        </button>
        <button
          type="button"
          className="primary"
          disabled={running || !report?.canBackup || !!plan?.nothing}
          title={plan?.nothing || report?.reason}
          onClick={props.onBackUp}
        >
          {/* No size when Auto found no drive to take it: the dialog says why. */}
          {plan && !plan.nothing && plan.bytes > 0 ? `Back up ${formatSize(plan.bytes)}` : 'Back up'}
        </button>
      </div>
    </div>
  );
}
