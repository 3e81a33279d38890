// One event: its state and problems, the cards inserted now, every card with
// its copies per Location, every backup, and the event's Locations.

import { useMemo, useState } from 'react';
import { call } from '../api';
import { runtime } from '../runtime';
import { usePage } from '../state';
import { errorText, plural } from '../format';
import { cardName, ejectedText, groupBackups, isUnbacked } from '../derive/cards';
import { liveDriveRates } from '../derive/live';
import { hashListsSavedText } from '../derive/wording';
import type { Backup, CardReport, DeleteSummary, Volume } from '../types';
import { list } from '../types';
import { Badge, Banner, ErrorBanner, LinkButton } from './ui';
import { ProgressPanel } from './ProgressPanel';
import { CloseButtons, ClosePrompt, ClosingPanel, DeletePanel } from './CloseControls';
import { useEventData } from './event/useEventData';
import { useRun } from './event/useRun';
import { InsertedCards } from './event/InsertedCards';
import { StatusBanner } from './event/StatusBanner';
import { CardTiles } from './event/CardTiles';
import { BackupsTable } from './event/BackupsTable';
import { EventLocations } from './event/EventLocations';
import type { Screen } from './event/screen';

function statusKind(status: string): string {
  if (status === 'closed') return 'neutral';
  if (status === 'closing') return 'warn';
  return 'ok';
}

export function EventScreen({ id }: { id: number }) {
  const { live, busyPaths, startBackup, closeProgress, setRoute, setCardDialog, toast } = usePage();
  // Only a browser can take the report as a download from the host.
  const downloadable = typeof runtime().download === 'function';
  const { overview, backups, mounted, allLocations, inspections, rechecking, error, setError, reload, recheck } =
    useEventData(id);
  const { busy, setBusy, run } = useRun(setError, reload);
  const [prompt, setPrompt] = useState(false);
  const [deleteSummary, setDeleteSummary] = useState<DeleteSummary | null>(null);

  const liveEntries = useMemo(() => Object.values(live).filter((p) => p.eventId === id), [live, id]);
  const groups = useMemo(() => groupBackups(backups), [backups]);
  const driveRates = useMemo(() => liveDriveRates(live), [live]);

  if (!overview) {
    return (
      <section className="screen">
        <LinkButton onClick={() => setRoute({ name: 'events' })}>← Events</LinkButton>
        <ErrorBanner error={error} />
      </section>
    );
  }

  const ev = overview.event;
  const cards = list(overview.cards);
  const eventLocations = list(overview.locations);
  const isOpen = ev.status === 'open';
  const reportOf = (v: Volume): CardReport | undefined => {
    const r = inspections[v.path];
    return r && 'report' in r ? r.report : undefined;
  };
  const unbacked = mounted.filter((v) => {
    const r = reportOf(v);
    return r ? isUnbacked(r) : false;
  });
  const unreadable = mounted.filter((v) => {
    const r = inspections[v.path];
    return r && 'error' in r;
  });
  const allInspected = mounted.every((v) => inspections[v.path]);
  const running =
    cards.some((c) => c.state === 'copying') || mounted.some((v) => busyPaths.has(v.path) || reportOf(v)?.running);
  const otherLocations = allLocations.filter((l) => !list(ev.locationIds).includes(l.id));
  // A card being backed up may have no inspection yet: its figures name its volume.
  const mountedForCard = (cardId: number): Volume | undefined =>
    mounted.find((v) => reportOf(v)?.cardId === cardId) ??
    mounted.find((v) => Object.values(live).some((p) => p.cardId === cardId && p.eventId === id && p.volumePath === v.path));
  const openCard = (v: Volume) => setCardDialog({ path: v.path, name: cardName(v), eventId: id });
  const screen: Screen = { id, busy, run, liveEntries, mountedForCard };

  const doClose = () => {
    setPrompt(false);
    void run('close', async () => {
      await call('RequestClose', id);
      await call('FinalCheck', id);
    });
  };

  const askDelete = async () => {
    setError('');
    try {
      setDeleteSummary(await call('EventDeleteSummary', id));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const doDelete = async (reason: string) => {
    setBusy('delete');
    setError('');
    try {
      await call('DeleteEvent', id, reason);
      toast('ok', `Event “${ev.name}” deleted`);
      setDeleteSummary(null);
      setRoute({ name: 'events' });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy('');
    }
  };

  const eject = async (v: Volume) => {
    try {
      toast('ok', ejectedText(cardName(v), await call('EjectCard', v.path)));
    } catch (e) {
      const m = errorText(e);
      if (!m.startsWith('eject cancelled')) setError(m);
    }
  };

  const retry = (b: Backup) =>
    run(
      'retry',
      async () => {
        const v = mountedForCard(b.cardId);
        if (!v) throw new Error(`Insert card ${b.cardLabel} to retry`);
        await startBackup(v.path, () => call('StartBackup', id, v.path, false, [b.locationId], true, b.owner ?? ''));
      },
      `Retrying ${b.cardLabel} → ${b.locationLabel}…`,
    );

  return (
    <section className="screen">
      <LinkButton onClick={() => setRoute({ name: 'events' })}>← Events</LinkButton>
      <div className="title-row">
        <div>
          <h1 className="event-title">
            {ev.name} <Badge kind={statusKind(ev.status)}>{ev.status}</Badge>
          </h1>
          <div className="muted">
            Event date: {ev.date} · {plural(ev.minCopies, 'copy', 'copies')} required per file
          </div>
        </div>
        <div className="row gap wrap">
          <CloseButtons
            event={ev}
            busy={busy}
            hasCards={cards.length > 0}
            onClose={() => (unbacked.length > 0 ? setPrompt(true) : doClose())}
            onExport={(format) =>
              void run(
                'export',
                () => call('ExportReport', id, format),
                (p) => (typeof p === 'string' && p !== '' ? `Report saved to ${p}` : undefined),
              )
            }
            onDownload={
              downloadable
                ? (format) =>
                    void run(
                      'export',
                      () => runtime().download!(`/api/report?event=${id}&format=${format}`),
                      (name) => `Report downloaded as ${String(name)}`,
                    )
                : undefined
            }
            onExportHashLists={() =>
              void run('export', () => call('ExportHashLists', id), hashListsSavedText)
            }
          />
          <LinkButton danger disabled={busy !== ''} onClick={() => void askDelete()}>
            Delete event…
          </LinkButton>
        </div>
      </div>

      {deleteSummary && (
        <DeletePanel
          name={ev.name}
          summary={deleteSummary}
          busy={busy}
          onCancel={() => setDeleteSummary(null)}
          onDelete={(reason) => void doDelete(reason)}
        />
      )}
      <ErrorBanner error={error} />
      {prompt && isOpen && (
        <ClosePrompt
          names={unbacked.map(cardName)}
          busy={busy}
          onCancel={() => setPrompt(false)}
          onBackUp={() => {
            setPrompt(false);
            openCard(unbacked[0]);
          }}
          onCloseAnyway={doClose}
        />
      )}
      {ev.status === 'closing' && (
        <ClosingPanel
          event={ev}
          locations={eventLocations}
          lastCheck={overview.lastCheck}
          cards={cards}
          progress={closeProgress[id]}
          busy={busy}
          run={run}
          cancelClose={() => call('CancelClose', id)}
          finalCheck={() => call('FinalCheck', id)}
          confirmClose={(override, reason) => call('ConfirmClose', id, override, reason)}
        />
      )}
      <StatusBanner
        overview={overview}
        unbacked={unbacked.map(cardName)}
        unreadable={unreadable.map(cardName)}
        allSettled={!running && allInspected}
      />
      {isOpen && eventLocations.length === 0 && (
        <Banner kind="warn">
          This event has no backup drives yet. Add at least one under <strong>Backup locations</strong> below (or in{' '}
          <strong>Locations</strong> first, if the drive isn't there) before inserting cards.
        </Banner>
      )}
      {liveEntries.length > 0 && <ProgressPanel entries={liveEntries} />}

      {isOpen && (
        <InsertedCards
          mounted={mounted}
          cardOf={(v) => cards.find((c) => c.cardId === reportOf(v)?.cardId)}
          locations={eventLocations}
          inspections={inspections}
          live={liveEntries}
          busy={busyPaths}
          rechecking={rechecking}
          onEject={(v) => void eject(v)}
          onCheck={(v) => void recheck(v)}
          onBackUp={openCard}
        />
      )}

      <CardTiles screen={screen} ev={ev} cards={cards} eventLocations={eventLocations} backups={backups} openCard={openCard} />
      <BackupsTable screen={screen} overview={overview} groups={groups} onRetry={(b) => void retry(b)} />

      <EventLocations
        id={id}
        isOpen={isOpen}
        eventLocations={eventLocations}
        otherLocations={otherLocations}
        writing={liveEntries.length > 0}
        driveRates={driveRates}
        live={liveEntries}
        busy={busy}
        run={run}
      />
    </section>
  );
}
