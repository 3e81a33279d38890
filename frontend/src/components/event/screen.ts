// What the sections of the event screen share: the event, its one action
// at a time, the running backups' figures and the inserted cards.

import type { Progress, Volume } from '../../types';
import type { RunBusy } from '../CloseControls';

export interface Screen {
  id: number;
  busy: string;
  run: RunBusy;
  liveEntries: Progress[];
  mountedForCard: (cardId: number) => Volume | undefined;
}
