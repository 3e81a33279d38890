// Records exchanged with the back end, as its JSON encodes them. Lists may
// arrive as null; callers go through `list()` before iterating.

export interface Volume {
  path: string;
  name: string;
  uuid: string;
  capacity: number;
  removable: boolean;
  internal: boolean;
  solidState: boolean;
}

export interface ExternalDrive extends Volume {
  free: number;
  total: number;
  inUse: boolean;
}

export interface Event {
  id: number;
  name: string;
  date: string;
  status: string;
  minCopies: number;
  createdAt: string;
  closedAt?: string;
  overrideReason?: string;
  locationIds: number[] | null;
  layout: number;
}

export interface EventListItem extends Event {
  cards: number;
  files: number;
  bytes: number;
  health: string;
  problems: number;
}

export interface LiveLocation {
  locationId: number;
  label: string;
  busy: number;
  // The drive stopped answering: the backup goes on without it.
  notResponding?: boolean;
  // Written to it over the last seconds, MB (10^6 bytes) per second.
  mbps?: number;
}

export interface Progress {
  ingestId: number;
  eventId: number;
  cardId: number;
  cardLabel: string;
  phase: string;
  queue: number;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesFinished: number;
  bytesTotal: number;
  /**
   * The start still records the card's files beside the run: the totals are those it planned,
   * and the card's counts read from the catalogue do not hold all of its files yet.
   */
  counting?: boolean;
  currentFile: string;
  failed: number;
  rateMBps: number;
  cardMBps: number;
  // The card's own pace: read while the drives did not hold the reader back.
  cardReadMBps?: number;
  etaSeconds: number;
  limitedBy: string;
  locations: LiveLocation[] | null;
  /** The path of the volume the card is read from. */
  volumePath: string;
  /** Files of the card this run brought to the event's minimum of verified copies, as recorded. */
  filesAtMinimum?: number;
  /** Copies this run recorded as verified, per Location id. */
  verifiedAt?: Record<string, number>;
  /** Sizes of the copies this run recorded (verified or failed), no longer pending, per Location id. */
  finishedBytesAt?: Record<string, number>;
}

export interface CardSummary {
  cardId: number;
  label: string;
  owner?: string;
  files: number;
  bytes: number;
  backedUpFiles: number;
  pendingCopies: number;
  failedCopies: number;
  verifiedAt: Record<string, number> | null;
  removedAt: Record<string, number> | null;
  freedFiles: number;
  /** Failed copies of the card per Location id. */
  failedAt: Record<string, number> | null;
  state: string;
  /** Every file has the minimum of verified copies and no backup of the card runs. */
  safeToFormat: boolean;
  /** Files with fewer than the minimum of verified copies on distinct Locations. */
  filesBelowMinimum: number;
  /** The fewest verified copies any file of the card has now. */
  fewestVerified?: number;
  progress?: Progress;
  lastError?: string;
  /** lastError as a sentence with what to do, where one fits. */
  lastErrorText?: string;
}

export interface LocationStatus {
  online: boolean;
  free: number;
  usable: number;
  total: number;
  reason?: string;
  /** The folder is there but its marker is not readable: it can be repaired. */
  marker?: 'missing' | 'damaged';
}

export interface Location {
  id: number;
  kind: string;
  label: string;
  volumeUuid: string;
  rootPath: string;
  solidState: boolean;
  checksOff: boolean;
}

export interface LocationView extends Location {
  status: LocationStatus;
  verifiedFiles: number;
  pendingBytes: number;
  failedCopies: number;
  unackedDiscrepancies: number;
  /** Per running backup (ingest id), the copies it had recorded as verified here when verifiedFiles was counted. */
  runVerified?: Record<string, number>;
  /** The same for the bytes each had taken out of pendingBytes. */
  runFinishedBytes?: Record<string, number>;
  lowSpace: boolean;
  /** Unfinished temporary files the latest check removed. */
  tempFilesRemoved?: number;
  /** The latest quick check that finished (also the one when the drive was plugged in). */
  lastCheck?: LastCheck;
}

/** What a quick check found; the counts by kind are absent for older checks. */
export interface LastCheck {
  at: string;
  copies: number;
  differences: number;
  missing?: number;
  changed?: number;
  unexpected?: number;
}

export interface Connected {
  locationId: number;
  label: string;
  moved: boolean;
  checksOff: boolean;
  rootPath: string;
}

export interface Discrepancy {
  id: number;
  locationId: number;
  locationLabel: string;
  eventId?: number;
  eventName?: string;
  fileId?: number;
  path: string;
  kind: string;
  detail: string;
  foundAt: string;
  acknowledgedBy?: string;
  acknowledgedAt?: string;
  note?: string;
}

export interface DiscrepancyFilter {
  locationId?: number;
  eventId?: number;
  unackedOnly?: boolean;
}

export interface CloseCard {
  cardId: number;
  label: string;
  files: number;
  bytes: number;
  verifiedAt: Record<string, number> | null;
  meetsMinFiles: number;
  ok: boolean;
}

export interface CloseSummary {
  eventId: number;
  checkedAt: string;
  duration: string;
  cards: CloseCard[] | null;
  /** The event's Locations as read after the re-reading. */
  locations: LocationView[] | null;
  problems: string[] | null;
  allGood: boolean;
  reverified: number;
  summaryHash: string;
}

export interface CheckProgress {
  eventId: number;
  copiesDone: number;
  copiesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  rateMBps: number;
  etaSeconds: number;
  location: string;
  done: boolean;
}

export interface EventOverview {
  event: Event;
  cards: CardSummary[] | null;
  locations: LocationView[] | null;
  problems: string[] | null;
  health: string;
  lastCheck?: CloseSummary;
}

export interface EventRef {
  id: number;
  name: string;
  status: string;
}

export interface LocationOption extends LocationView {
  needBytes: number;
  /** Files of the card without a verified copy there. */
  needFiles: number;
  availableBytes: number;
  queuedBytes: number;
  enough: boolean;
}

export interface AutoResult {
  locationIds: number[] | null;
  warning?: string;
  /** The Locations the automatic choice left out, and why. */
  left?: { locationId: number; reason: string }[];
}

export interface CardReport {
  eventId: number;
  eventStatus: string;
  volume: Volume;
  isCamera: boolean;
  cardId: number;
  label: string;
  state: string;
  /**
   * The card as a whole: every file on it has the strictest minimum of the
   * events holding it in verified copies, made for any of them, and no
   * backup of it runs.
   */
  safeToFormat: boolean;
  filesBelowMinimum: number;
  /** The strictest minimum its files must meet. */
  formatMinCopies?: number;
  /** The fewest and the most verified copies (on distinct drives) any of its files has. */
  fewestCopies?: number;
  mostCopies?: number;
  /** The events holding those copies, newest first. */
  backedUpIn?: EventRef[] | null;
  files: number;
  bytes: number;
  newFiles: number;
  remainingFiles: number;
  remainingBytes: number;
  otherEvents: EventRef[] | null;
  locations: LocationOption[] | null;
  auto: AutoResult;
  minCopies: number;
  canBackup: boolean;
  reason?: string;
  running: boolean;
  needsOwner: boolean;
  owner: string;
  ownerLocked: boolean;
  /** The camera of the card's last known files, whose last card's owner `owner` is. */
  ownerCamera?: string;
  /** The card's folder name on the drives, as the event's layout spells it. */
  folder: string;
  /** Its owner's folder name; absent while the card has no owner. */
  ownerFolder?: string;
}

export interface BackupSpeed {
  cardMBps: number;
  writeMBps: number;
  verifyMBps: number;
  cardBusy: number;
  seconds: number;
}

export interface Backup {
  id: number;
  ingestId: number;
  eventId: number;
  cardId: number;
  cardLabel: string;
  owner?: string;
  volumeName: string;
  volumeUuid: string;
  locationId: number;
  locationLabel: string;
  destDir: string;
  chosenBy: string;
  startedAt: string;
  finishedAt?: string;
  ingestStatus: string;
  status: string;
  running: boolean;
  /** Copies its running backup had recorded as verified when the row was read. */
  runVerified?: number;
  files: number;
  bytes: number;
  verified: number;
  verifiedBytes: number;
  pending: number;
  failed: number;
  lastError?: string;
  removed: number;
  removedAt?: string;
  /** Files the removal deleted from the drive (copies that had failed or were gone are not counted). */
  removedFiles?: number;
  removedBy?: string;
  removedReason?: string;
  removedBytes?: number;
  speed?: BackupSpeed;
}

export interface DeleteSummary {
  cards: number;
  cardsKept: number;
  backups: number;
  files: number;
  copies: number;
  differences: number;
}

export interface SpaceCandidate {
  backupId: number;
  ingestId: number;
  eventId: number;
  eventName: string;
  eventDate: string;
  closedAt: string;
  cardLabel: string;
  startedAt: string;
  files: number;
  bytes: number;
  lastCopyFiles: number;
  otherLocations: string[] | null;
  suggested: boolean;
  eventStatus?: string;
  /** The event's minimum of verified copies. */
  minCopies?: number;
  /** Files that would keep fewer verified copies than the minimum (last copies included). */
  belowMinimumFiles?: number;
  /** How many files would keep how many verified copies, fewest first. */
  belowMinimum?: { copiesLeft: number; files: number }[] | null;
}

export interface SpacePlan {
  locationId: number;
  locationLabel: string;
  status: LocationStatus;
  candidates: SpaceCandidate[] | null;
  suggestedBytes: number;
  openEventBytes: number;
  /** A backup writes to this drive now: open events keep their copies. */
  writing?: boolean;
}

export interface RemoveResult {
  backups: number;
  files: number;
  bytes: number;
  lastCopyFiles: number;
  belowMinimumFiles?: number;
  errors: string[] | null;
}

export interface AuditEntry {
  seq: number;
  ts: string;
  actor: string;
  action: string;
  entity: string;
  payload: string;
  prevHash: string;
  hash: string;
}

/** One place whose audit anchors were compared with the chain. */
export interface AuditAnchor {
  where: string; // "drive Samsung T7 A", "log file quillstow.log"
  source: 'drive' | 'log';
  path: string;
  status: 'matched' | 'differs' | 'unreadable';
  matched: boolean;
  seq: number; // the entry reported: the first that differs, else the newest
  hash: string;
  at: string; // when a drive's anchor was written; empty for the log
  anchors: number; // anchors of this catalogue read there
  problem?: string;
}

export interface AuditVerification {
  message: string; // empty when intact
  anchors: AuditAnchor[] | null;
}

export interface AppInfo {
  version: string;
  logPath: string;
  dataDir: string;
  build: number;
  updates: boolean;
}

export interface IngestFinished {
  ingestId: number;
  status: string;
  verified: number;
  failed: number;
  eventId?: number;
  cardId?: number;
  volumePath?: string;
  card?: string;
  /** Every file of the card has the event's minimum of verified copies on distinct Locations. */
  safeToFormat?: boolean;
  filesBelowMinimum?: number;
  /** Files whose bytes differ from the hashes the card's own ASC MHL history recorded. */
  changedOnCard?: string[];
  /** What the drives' ASC MHL histories do not hold, in words (a damaged card history, names left out). */
  historyNotes?: string[];
  /** Why the backup failed when its copies do not say it ("the catalogue's disk is full: …"). */
  reason?: string;
  /** The card was taken out while it was read; reason says so. */
  cardRemoved?: boolean;
}

/** "event:changed": that event's records changed; eventId 0: the list of events itself. */
export interface EventChanged {
  eventId: number;
}

/** "card:changed": one card's records in an event changed (a backup of it started or ended, its owner). */
export interface CardChanged {
  eventId: number;
  cardId: number;
}

/** "location:changed": a Location's status, counters or differences; locationId 0: every Location. */
export interface LocationChanged {
  locationId: number;
}

export interface LocationChecked {
  locationId: number;
  discrepancies: Discrepancy[] | null;
  error?: string;
  tempFilesRemoved?: number;
}

export interface DialogRequest {
  id: number;
  kind: string;
  title: string;
  message: string;
  buttons: string[] | null;
  defaultButton: string;
  cancelButton: string;
  startDir: string;
  defaultName: string;
}

/** The back end sends empty lists as null; every screen treats them alike. */
export function list<T>(v: T[] | null | undefined): T[] {
  return v ?? [];
}

export interface Settings {
  notifications: boolean;
  sounds: boolean;
}

/** A file's copy on one drive: its status there, "missing" where the drive holds none. */
export interface DriveCopy {
  locationId: number;
  label: string;
  status: string;
}

/** One photo of a card in an event. */
export interface CardPhoto {
  fileId: number;
  name: string;
  /** As the file said, e.g. "2026-05-01T10:00:00"; "" when it said nothing. */
  captureTime: string;
  /** A preview image is kept for it. */
  preview: boolean;
  /** Only in a page of photos: the event's drives and any other holding a copy. */
  copies?: DriveCopy[];
}

/** What a card's photos in an event said of themselves. */
export interface CardMediaSummary {
  cardId: number;
  cameras: string[] | null;
  serials: string[] | null;
  firstCapture: string;
  lastCapture: string;
  /** Files of the card with any metadata, and those with a preview. */
  files: number;
  previews: number;
  /** Its first and last shots with a preview, a screenful at most, in capture order. */
  strip: CardPhoto[] | null;
}

/** Where a page of a card's photos ended. */
export interface PhotoCursor {
  key: string;
  fileId: number;
}

export interface PhotoPage {
  photos: CardPhoto[] | null;
  /** null once the card has no more. */
  next: PhotoCursor | null;
}
