// The event's Locations, and adding one: another known Location, or a drive
// added now (which then joins this event at once).

import { useState } from 'react';
import { call } from '../../api';
import type { LocationView, Progress } from '../../types';
import { IdSelect } from '../ui';
import { AddDriveOpener } from '../AddDriveDialog';
import type { RunBusy } from '../CloseControls';
import { LocationTile } from './LocationTile';

export function EventLocations(props: {
  id: number;
  isOpen: boolean;
  eventLocations: LocationView[];
  otherLocations: LocationView[];
  writing: boolean;
  driveRates: Map<number, number>;
  live: Progress[];
  busy: string;
  run: RunBusy;
}) {
  const { id, isOpen, eventLocations, otherLocations, busy, run } = props;
  const [addLoc, setAddLoc] = useState(0);
  const addText = 'Add another location to this event…';
  const choices = otherLocations.map((l) => ({ id: l.id, text: l.label }));
  const addLocationControls = isOpen && (
    <>
      {otherLocations.length > 0 && (
        <>
          <IdSelect label={addText} none={addText} value={addLoc} onChange={setAddLoc} items={choices} />
          <button
            type="button"
            disabled={addLoc === 0 || busy !== ''}
            onClick={async () => {
              if (await run('addloc', () => call('AddEventLocation', id, addLoc))) setAddLoc(0);
            }}
          >
            Add
          </button>
        </>
      )}
      <AddDriveOpener
        onAdded={(l) => void run('addloc', () => call('AddEventLocation', id, l.id), `${l.label} added to this event`)}
      />
    </>
  );

  return (
    <>
      <h2>Backup locations</h2>
      {eventLocations.length === 0 && <p className="muted">No backup locations yet. Add one here:</p>}
      <div className="tiles">
        {eventLocations.map((l) => (
          <LocationTile key={l.id} l={l} writing={props.writing} rate={props.driveRates.get(l.id)} eventId={id} live={props.live} />
        ))}
      </div>
      {isOpen && <div className="row gap wrap">{addLocationControls}</div>}
    </>
  );
}
