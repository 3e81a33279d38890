// The event's cards: per card its state, owner (changed here), copies per
// Location, speeds and what is left to do.

import { useState } from 'react';
import { call } from '../../api';
import { usePage } from '../../state';
import { errorText, formatSize, plural, speedText } from '../../format';
import { useFolderName } from '../../folders';
import { cardFigures, cardSpeed, liveText } from '../../derive/live';
import { freedText } from '../../derive/space';
import { copyErrorText, extraFailedText, safeFormatText } from '../../derive/wording';
import type { Backup, CardSummary, Event, LocationView, Progress, Volume } from '../../types';
import { list } from '../../types';
import { Badge, Bar, LinkButton } from '../ui';
import { ContactStrip, PhotoGrid } from '../Photos';
import type { Screen } from './screen';
import { stateWords } from './states';

export function CardTiles(props: {
  screen: Screen;
  ev: Event;
  cards: CardSummary[];
  eventLocations: LocationView[];
  backups: Backup[];
  openCard: (v: Volume) => void;
}) {
  const { ev, cards, eventLocations, backups, openCard } = props;
  const { id, busy, run, liveEntries, mountedForCard } = props.screen;
  const { toast } = usePage();
  const [ownerCard, setOwnerCard] = useState(0);
  const [ownerText, setOwnerText] = useState('');
  const ownerFolder = useFolderName(id, ownerText);
  const [owners, setOwners] = useState<string[]>([]);
  // The card whose photos the grid below the tiles shows.
  const [photosOf, setPhotosOf] = useState(0);
  const shownCard = cards.find((c) => c.cardId === photosOf);
  const isOpen = ev.status === 'open';
  const liveOfCard = (c: CardSummary): Progress | undefined =>
    liveEntries.find((p) => p.cardId === c.cardId) ?? c.progress;

  const editOwner = async (c: CardSummary) => {
    setOwnerCard(c.cardId);
    setOwnerText(c.owner ?? '');
    try {
      setOwners(list(await call('ListOwners')));
    } catch {
      setOwners([]);
    }
  };

  const saveOwner = async (c: CardSummary) => {
    const typed = ownerText;
    const ok = await run(
      'owner',
      () => call('SetCardOwner', id, c.cardId, typed),
      `${c.label} now belongs to ${typed.trim()}; its folders were moved`,
    );
    if (ok) setOwnerCard(0);
  };

  return (
    <>
      <h2>Cards ({cards.length})</h2>
      {cards.length === 0 ? (
        <p className="muted">No cards backed up yet.</p>
      ) : (
        <div className="tiles">
          {cards.map((c) => {
            // Failed extra copies of a card whose files all keep the minimum
            // are not a failure of the card.
            const [text, kind] =
              c.state === 'failed' && c.safeToFormat
                ? ['Extra copies failed', 'warn']
                : stateWords(c.state);
            const extra = c.filesBelowMinimum === 0 ? extraFailedText(c.failedAt, eventLocations, ev.minCopies) : '';
            const lv = c.state === 'copying' ? liveOfCard(c) : undefined;
            // Moves with the run's figures between the overview's readings.
            const figures = cardFigures(c, lv);
            const done = figures.backedUp;
            const inserted = mountedForCard(c.cardId);
            return (
              <div key={c.cardId} className={`tile card-tile border-${kind}${ownerCard === c.cardId ? ' editing' : ''}`}>
                <div className="row spread">
                  <strong className="ellipsis" title={c.label}>
                    {c.label}
                  </strong>
                  <Badge kind={kind}>{text}</Badge>
                </div>
                {ev.layout >= 2 && (
                  <div className="small">
                    Owner: {c.owner || '—'}{' '}
                    {isOpen && c.state !== 'copying' && ownerCard !== c.cardId && (
                      <LinkButton onClick={() => void editOwner(c)}>Change…</LinkButton>
                    )}
                  </div>
                )}
                {ownerCard === c.cardId && (
                  <div className="stack owner-editor">
                    <input
                      list={`owners-${c.cardId}`}
                      maxLength={60}
                      placeholder="Owner"
                      aria-label="Owner"
                      value={ownerText}
                      onChange={(e) => setOwnerText(e.target.value)}
                    />
                    <datalist id={`owners-${c.cardId}`}>
                      {owners.map((o) => (
                        <option key={o} value={o} />
                      ))}
                    </datalist>
                    <div className="row gap">
                      <button
                        type="button"
                        className="primary"
                        disabled={busy !== '' || ownerText.trim() === '' || ownerText === (c.owner ?? '')}
                        onClick={() => void saveOwner(c)}
                      >
                        {busy === 'owner' ? 'Moving…' : 'Save'}
                      </button>
                      <button type="button" onClick={() => setOwnerCard(0)}>
                        Cancel
                      </button>
                    </div>
                    <div className="small muted">
                      Moves the card's folder to raw/&lt;owner&gt;/ on every drive. All of them must be connected.
                      {ownerText.trim() !== '' && ownerFolder !== '' && (
                        <>
                          {' '}
                          Folder: <span className="mono">raw/{ownerFolder}/</span>
                        </>
                      )}
                    </div>
                  </div>
                )}
                <div className="small" data-testid="card-files">
                  {lv?.counting
                    ? `${done} files backed up · counting the card's files…`
                    : `${done}/${c.files} files backed up · ${formatSize(c.bytes)}`}
                  {c.freedFiles > 0 && ` · ${c.freedFiles} with copies removed to free space`}
                </div>
                <div className={`small strong ${c.safeToFormat ? 'ok-text' : 'warn-text'}`} data-testid="safe-to-format">
                  {safeFormatText(c, ev.minCopies)}
                </div>
                {c.state === 'freed' && (
                  <div className="small" data-testid="freed">
                    {freedText(c, eventLocations)}
                  </div>
                )}
                {lv ? (
                  <div className="small">
                    Backing up · {liveText(lv)}{' '}
                    <LinkButton onClick={() => void call('CancelBackup', lv.ingestId).catch((e: unknown) => toast('error', errorText(e)))}>
                      Cancel
                    </LinkButton>
                  </div>
                ) : (
                  <Bar
                    value={c.files > 0 ? done / c.files : 0}
                    kind={c.state === 'full' || c.state === 'freed' ? 'ok' : c.failedCopies > 0 ? 'bad' : 'warn'}
                  />
                )}
                {(() => {
                  const sp = cardSpeed(backups, c.cardId);
                  const text = sp ? speedText(sp) : '';
                  return (
                    text && (
                      <div className="small muted speeds" title={sp?.perLocation.join('\n')}>
                        {text}
                      </div>
                    )
                  );
                })()}
                <ContactStrip
                  eventId={id}
                  cardId={c.cardId}
                  // Read again when a backup of the card starts and ends, not per file.
                  refresh={c.state === 'copying' ? -1 : c.backedUpFiles}
                  onOpen={() => setPhotosOf(c.cardId)}
                />
                {eventLocations.map((l) => (
                  <div key={l.id} className="small muted" data-testid="card-verified">
                    {l.label}: {figures.verifiedAt[String(l.id)] ?? 0} verified
                    {c.removedAt?.[String(l.id)] !== undefined && ` · ${c.removedAt[String(l.id)]} removed`}
                  </div>
                ))}
                {extra && <div className="small warn-text">{extra}</div>}
                {c.failedCopies > 0 && !extra && (
                  <div className="small bad-text clamp2" title={copyErrorText(c.lastError)}>
                    {plural(c.failedCopies, 'failed copy', 'failed copies')}: {copyErrorText(c.lastError, c.lastErrorText)}
                  </div>
                )}
                {c.pendingCopies > 0 && c.state !== 'copying' && (
                  <div className="small warn-text">
                    {plural(c.pendingCopies, 'copy', 'copies')} unfinished
                    {inserted ? (
                      <>
                        {' '}
                        <LinkButton disabled={!isOpen} onClick={() => openCard(inserted)}>
                          Retry
                        </LinkButton>
                      </>
                    ) : (
                      ': insert the card again'
                    )}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}
      {shownCard && (
        <PhotoGrid
          key={shownCard.cardId}
          eventId={id}
          cardId={shownCard.cardId}
          label={shownCard.label}
          onClose={() => setPhotosOf(0)}
        />
      )}
    </>
  );
}
