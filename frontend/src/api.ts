// The back end's operations as the page may call them: for each bound
// operation its positional arguments and what it answers. A call with a
// name, an argument count or argument types that do not fit fails the type
// check; tests/e2e/contract.e2e.mjs runs each operation against a real host,
// checks its answer against these types and that the table names exactly the
// operations the host binds. The transport stays the runtime's: screens never
// know which host they run in.

import { runtime } from './runtime';
import type { Ejected } from './derive/cards';
import type {
  AppInfo,
  AuditEntry,
  AuditVerification,
  Backup,
  CardMediaSummary,
  CardReport,
  CloseSummary,
  DeleteSummary,
  Discrepancy,
  DiscrepancyFilter,
  Event,
  EventListItem,
  EventOverview,
  ExternalDrive,
  Location,
  LocationView,
  PhotoCursor,
  PhotoPage,
  RemoveResult,
  Settings,
  SpacePlan,
  Volume,
} from './types';
import type { LocationJob, RepairPlan, VerifyScope } from './verify';

/** Each operation's arguments (a tuple, in order) and its answer. */
export interface Operations {
  // events
  ListEvents: { args: []; result: EventListItem[] | null };
  GetEventOverview: { args: [eventId: number]; result: EventOverview };
  CreateEvent: { args: [name: string, date: string, minCopies: number, locationIds: number[]]; result: Event };
  AddEventLocation: { args: [eventId: number, locationId: number]; result: null };
  EventDeleteSummary: { args: [eventId: number]; result: DeleteSummary };
  DeleteEvent: { args: [eventId: number, reason: string]; result: DeleteSummary };
  SetCardOwner: { args: [eventId: number, cardId: number, owner: string]; result: null };
  FolderName: { args: [eventId: number, text: string]; result: string };
  // close and final check
  RequestClose: { args: [eventId: number]; result: null };
  CancelClose: { args: [eventId: number]; result: null };
  FinalCheck: { args: [eventId: number]; result: CloseSummary };
  ConfirmClose: { args: [eventId: number, override: boolean, reason: string]; result: null };
  // space
  SpacePlan: { args: [locationId: number]; result: SpacePlan };
  RemoveBackups: {
    args: [locationId: number, backupIds: number[], reason: string, lastCopies: boolean, belowMinimum?: boolean];
    result: RemoveResult;
  };
  // Locations and drives
  ListLocations: { args: []; result: LocationView[] | null };
  ChooseFolder: { args: []; result: string };
  AddDriveLocation: { args: [label: string, folder: string, checksOff: boolean]; result: Location };
  ExternalDrives: { args: []; result: ExternalDrive[] | null };
  UseDrive: { args: [volumePath: string, label: string]; result: Location };
  RepairMarker: { args: [locationId: number]; result: boolean };
  CheckLocation: { args: [locationId: number]; result: Discrepancy[] | null };
  VerifyScope: { args: [locationId: number, eventId?: number]; result: VerifyScope };
  VerifyLocation: { args: [locationId: number, eventId?: number]; result: null };
  RepairPlan: { args: [locationId: number, eventId?: number]; result: RepairPlan };
  RepairCopies: { args: [locationId: number, copyIds: number[], eventId?: number]; result: null };
  CancelLocationJob: { args: [locationId: number]; result: null };
  LocationJobs: { args: []; result: LocationJob[] | null };
  ListDiscrepancies: { args: [filter: DiscrepancyFilter]; result: Discrepancy[] | null };
  AcknowledgeDiscrepancies: { args: [ids: number[], note: string]; result: number };
  AcknowledgeDiscrepancy: { args: [id: number, note: string]; result: null };
  // cards and backups
  MountedCards: { args: []; result: Volume[] | null };
  InspectCard: { args: [eventId: number, path: string]; result: CardReport };
  StartBackup: {
    args: [eventId: number, path: string, auto: boolean, locationIds: number[], acceptFewerCopies: boolean, owner: string];
    result: number;
  };
  ListOwners: { args: []; result: string[] | null };
  CancelBackup: { args: [ingestId: number]; result: null };
  ListBackups: { args: [eventId: number]; result: Backup[] | null };
  CardMediaSummary: { args: [eventId: number, cardId: number]; result: CardMediaSummary };
  CardPhotos: { args: [eventId: number, cardId: number, after: PhotoCursor | null, limit: number]; result: PhotoPage };
  ExportReport: { args: [eventId: number, format: 'json' | 'csv' | 'pdf']; result: string };
  ExportHashLists: { args: [eventId: number]; result: string[] | null };
  EjectCard: { args: [path: string]; result: Ejected };
  // audit and application
  AuditLog: { args: [filter: string, limit: number]; result: AuditEntry[] | null };
  VerifyAudit: { args: []; result: string };
  VerifyAuditAnchors: { args: []; result: AuditVerification };
  Actor: { args: []; result: string };
  AppInfo: { args: []; result: AppInfo };
  ShowLog: { args: []; result: null };
  Settings: { args: []; result: Settings };
  SetSetting: { args: [name: string, on: boolean]; result: null };
  CheckForUpdates: { args: []; result: null };
  AnswerDialog: { args: [dialogId: number, answer: string]; result: null };
}

export type OperationName = keyof Operations;
export type Args<N extends OperationName> = Operations[N]['args'];
export type Result<N extends OperationName> = Operations[N]['result'];

/** Calls a bound operation through the host's runtime. */
export function call<N extends OperationName>(name: N, ...args: Args<N>): Promise<Result<N>> {
  return runtime().call(name, ...args) as Promise<Result<N>>;
}
