// Folder names on the drives are the back end's to make: the page shows the
// names it answers (the card's and its owner's come with the card's
// inspection; a name being typed is asked for here).

import { useEffect, useState } from 'react';
import { call } from './api';

/** The folder name the event gives text, once the host has answered ("" until then). */
export function useFolderName(eventId: number, text: string): string {
  const wanted = text.trim();
  const [known, setKnown] = useState({ eventId: 0, text: '', folder: '' });
  useEffect(() => {
    if (wanted === '' || eventId <= 0) return;
    let live = true;
    call('FolderName', eventId, wanted).then(
      (folder) => {
        if (live) setKnown({ eventId, text: wanted, folder });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [eventId, wanted]);
  return known.eventId === eventId && known.text === wanted ? known.folder : '';
}

/** A card's folder below the event folder: raw/<owner>/<card>. */
export function cardFolder(ownerFolder: string, folder: string): string {
  return `raw/${ownerFolder || '<owner>'}/${folder}`;
}
