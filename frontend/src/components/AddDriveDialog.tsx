// Turns a connected external drive or a chosen folder into a Location.

import { useEffect, useState } from 'react';
import { call } from '../api';
import { usePage } from '../state';
import { errorText, folderLabel, formatSize } from '../format';
import { locationOnDrive } from '../derive/cards';
import type { ExternalDrive, Location, LocationView } from '../types';
import { list } from '../types';
import { Badge, ErrorBanner, LinkButton, Modal } from './ui';

export interface AddDriveState {
  labels: Record<string, string>;
  setLabels: (f: (prev: Record<string, string>) => Record<string, string>) => void;
  folder: string;
  setFolder: (v: string) => void;
  folderName: string;
  setFolderName: (v: string) => void;
  checksOff: boolean;
  setChecksOff: (v: boolean) => void;
}

export function AddDriveOpener({ onAdded }: { onAdded: (l: Location) => void }) {
  const [open, setOpen] = useState(false);
  const [opened, setOpened] = useState(0);
  // Typed labels and the chosen folder outlive one opening of the dialog.
  const [labels, setLabels] = useState<Record<string, string>>({});
  const [folder, setFolder] = useState('');
  const [folderName, setFolderName] = useState('');
  const [checksOff, setChecksOff] = useState(false);
  const state: AddDriveState = { labels, setLabels, folder, setFolder, folderName, setFolderName, checksOff, setChecksOff };
  return (
    <>
      <button
        type="button"
        onClick={() => {
          setOpen(true);
          setOpened((n) => n + 1);
        }}
      >
        + Add drive location
      </button>
      {open && (
        <AddDriveDialog
          key={opened}
          state={state}
          onClose={() => setOpen(false)}
          onAdded={onAdded}
        />
      )}
    </>
  );
}

function AddDriveDialog(props: { state: AddDriveState; onClose: () => void; onAdded: (l: Location) => void }) {
  const { toast } = usePage();
  const { labels, setLabels, folder, setFolder, folderName, setFolderName, checksOff, setChecksOff } = props.state;
  const [drives, setDrives] = useState<ExternalDrive[]>([]);
  const [locations, setLocations] = useState<LocationView[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [loads, setLoads] = useState(0);

  // Loaded again after each drive added: the dialog stays open for the next.
  useEffect(() => {
    call('ListLocations').then(
      (r) => setLocations(list(r)),
      () => undefined,
    );
    call('ExternalDrives').then(
      (r) => {
        const ds = list(r);
        setDrives(ds);
        setLabels((prev) => {
          const next = { ...prev };
          for (const d of ds) if (next[d.path] === undefined) next[d.path] = d.name;
          return next;
        });
        setLoading(false);
      },
      (e: unknown) => {
        setError(errorText(e));
        setLoading(false);
      },
    );
  }, [loads]);

  const added = (l: Location) => {
    toast('ok', `Location "${l.label}" added`);
    setFolder('');
    setFolderName('');
    setChecksOff(false);
    setLoads((n) => n + 1);
    props.onAdded(l);
  };

  const run = async (op: () => Promise<Location>) => {
    setBusy(true);
    setError('');
    try {
      added(await op());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const choose = async () => {
    setError('');
    try {
      const p = await call('ChooseFolder');
      if (p) {
        setFolder(p);
        if (folderName === '') setFolderName(folderLabel(p));
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Modal label="Add a backup location" onDismiss={props.onClose}>
      <div className="title-row">
        <h2>Add a backup location</h2>
        <LinkButton onClick={props.onClose}>Close</LinkButton>
      </div>
      <p>
        Pick a connected SSD or HDD. A <span className="mono">Quillstow</span> folder is created on it.
      </p>
      <p className="muted">
        A backup location is a folder the app manages: don't add, edit, move or delete files in it, or the app
        reports them as problems. If you need a place to drop the files and work on them with other apps, choose a
        specific folder below instead.
      </p>
      {loading ? (
        <p className="muted">Looking for drives…</p>
      ) : drives.length === 0 ? (
        <div className="banner banner-warn">No external drive found. Connect a drive, or choose a folder below.</div>
      ) : (
        <div className="drive-list">
          {drives.map((d) => (
            <div key={d.path} className="drive-row">
              <div className="grow">
                <strong>{d.name}</strong>
                <div className="muted small">
                  {d.solidState ? 'SSD' : 'Drive'} · {formatSize(d.free)} free of {formatSize(d.total)}
                </div>
              </div>
              {d.inUse ? (
                <span className="small">
                  <Badge kind="neutral">Already added</Badge>
                  {locationOnDrive(d.path, locations) && ` as “${locationOnDrive(d.path, locations)?.label}”`}
                </span>
              ) : (
                <>
                  <input
                    aria-label={`Label for ${d.name}`}
                    placeholder="e.g. Main SSD"
                    value={labels[d.path] ?? ''}
                    onChange={(e) => setLabels((l) => ({ ...l, [d.path]: e.target.value }))}
                  />
                  <button
                    type="button"
                    className="primary"
                    disabled={busy}
                    onClick={() =>
                      void run(() => call('UseDrive', d.path, labels[d.path] || d.name))
                    }
                  >
                    Use this drive
                  </button>
                </>
              )}
            </div>
          ))}
        </div>
      )}
      <h3>Or a specific folder</h3>
      <p className="muted">
        If this is a working folder, where you'll open, edit or reorganize the files in other apps, select{' '}
        <strong>Turn off checks</strong>. Files are still copied and verified there, but drive checks and the Close
        Event check skip it, so your changes aren't reported as problems.
      </p>
      <div className="row gap wrap">
        <button type="button" onClick={() => void choose()} disabled={busy}>
          Choose folder…
        </button>
        {folder ? <span className="mono ellipsis" title={folder}>{folder}</span> : <span className="muted">No folder chosen</span>}
      </div>
      {folder && (
        <div className="stack">
          <div className="row gap wrap">
            <input
              aria-label="Folder label"
              placeholder="e.g. Main SSD"
              value={folderName}
              onChange={(e) => setFolderName(e.target.value)}
            />
            <button
              type="button"
              className="primary"
              disabled={busy}
              onClick={() => void run(() => call('AddDriveLocation', folderName, folder, checksOff))}
            >
              Add folder
            </button>
          </div>
          <label className="check">
            <input type="checkbox" checked={checksOff} onChange={(e) => setChecksOff(e.target.checked)} /> Turn off
            checks (working folder)
          </label>
        </div>
      )}
      <ErrorBanner error={error} />
    </Modal>
  );
}
