// The query functions the screens read through; all use the cache defaults of queryClient.ts.
import { keepPreviousData, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { vaultApi, type ListFilter } from './api';
import { queryKeys } from './queryKeys';
import type { VaultStatus } from './schemas';

const bootstrapped = new WeakSet<QueryClient>();

// The first status read of a page asks the core to select the first known vault when none is
// selected, so a returning user lands on the unlock screen instead of the first-run screen.
async function readStatus(client: QueryClient): Promise<VaultStatus> {
  if (!bootstrapped.has(client)) {
    bootstrapped.add(client);
    try {
      const [known, status] = await vaultApi.bootstrap();
      client.setQueryData(queryKeys.knownVaults, known);
      return status;
    } catch {
      // An unreadable registry must not hide the vault status itself.
    }
  }
  return vaultApi.status();
}

export function useStatusQuery(options: { refetchOnWindowFocus?: boolean } = {}) {
  const client = useQueryClient();
  return useQuery({
    queryKey: queryKeys.status,
    queryFn: () => readStatus(client),
    refetchOnWindowFocus: options.refetchOnWindowFocus ?? false,
  });
}

/** The vaults this computer knows, in the order they were first recorded; none when the registry
 *  cannot be read (the screens then offer no choice, and the selected vault still opens). The
 *  root reads them again each time the unlock screen comes back (Root.tsx). */
export function useKnownVaultsQuery() {
  return useQuery({
    queryKey: queryKeys.knownVaults,
    queryFn: async () => {
      try {
        return (await vaultApi.bootstrap())[0];
      } catch {
        return [];
      }
    },
  });
}

export function useRecordsQuery(filter: ListFilter, { enabled = true }: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: queryKeys.records(filter),
    queryFn: () => vaultApi.listRecords(filter),
    placeholderData: keepPreviousData,
    enabled,
  });
}

// The list's windows are asked one after the other: a request waits for the one before it, and is
// never sent when its answer is no longer wanted by then (the query was cancelled: another key was
// typed, the list scrolled on). The core answers one command at a time anyway, so a stale search
// sent ahead would only delay the one typed last.
let listTail: Promise<void> | null = null; // settles once the last request asked for is done

function readWindowInTurn(filter: ListFilter, offset: number, count: number, signal: AbortSignal) {
  const before = listTail;
  let done = () => {};
  const mine = new Promise<void>((resolve) => {
    done = resolve;
  });
  listTail = mine;
  const send = async () => {
    signal.throwIfAborted();
    return vaultApi.listRecords(filter, { offset, count, anchorId: null });
  };
  // With nothing on its way the request goes out now, within the caller's own task.
  const answer = before === null ? send() : before.then(send);
  return answer.finally(() => {
    done();
    if (listTail === mine) listTail = null;
  });
}

const recordWindowOptions = (filter: ListFilter, offset: number, count: number) => ({
  queryKey: queryKeys.recordWindow(filter, offset, count),
  queryFn: ({ signal }: { signal: AbortSignal }) => readWindowInTurn(filter, offset, count, signal),
});

// The window the record list reads now, so that a new search can be asked for before the list
// renders it (see prefetchRecordWindow).
let windowInView = { offset: 0, count: 0 };

/** A window of the ranked list; while another window or filter is on its way the last one stays. */
export function useRecordWindowQuery(filter: ListFilter, offset: number, count: number) {
  windowInView = { offset, count };
  return useQuery({ ...recordWindowOptions(filter, offset, count), placeholderData: keepPreviousData });
}

/** Sends the request for the list's window under `filter` at once, from the key's own event, so the
 *  core is at work while the page renders the key; the list's query then takes that answer. */
export function prefetchRecordWindow(client: QueryClient, filter: ListFilter) {
  if (windowInView.count === 0) return;
  void client.prefetchQuery(recordWindowOptions(filter, windowInView.offset, windowInView.count));
}

/** Where a record ranks in the list of the filter (null when it does not match), asked only when it
 *  is not among the rows already read. */
export function useRecordPositionQuery(filter: ListFilter, recordId: string | null, enabled: boolean) {
  return useQuery({
    queryKey: queryKeys.recordPosition(filter, recordId ?? ''),
    queryFn: async () => (await vaultApi.listRecords(filter, { offset: 0, count: 0, anchorId: recordId })).anchorIndex,
    enabled: enabled && recordId !== null && recordId !== '',
  });
}

export function useRecordQuery(recordId: string | null) {
  return useQuery({
    queryKey: queryKeys.record(recordId ?? ''),
    queryFn: () => vaultApi.getRecord(recordId ?? ''),
    enabled: recordId !== null && recordId !== '',
  });
}

type Toggle = { enabled?: boolean };

export const useFoldersQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.folders, queryFn: vaultApi.listFolders, enabled });

export const useTagsQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.tags, queryFn: vaultApi.listTags, enabled });

export const useSettingsQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.settings, queryFn: vaultApi.getSettings, enabled });

export const useSyncStatusQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.sync, queryFn: vaultApi.syncStatus, enabled });

export const useConflictsQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.conflicts, queryFn: vaultApi.listConflicts, enabled });

export const useDevicesQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.devices, queryFn: vaultApi.listDevices, enabled });

export const useHealthQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.health, queryFn: vaultApi.analyzeHealth, enabled });

export const useRotationStatusQuery = ({ enabled = true }: Toggle = {}) =>
  useQuery({ queryKey: queryKeys.rotation, queryFn: vaultApi.rotationStatus, enabled });

export const AUDIT_PAGE = 50;

export const useAuditQuery = (page: number, { enabled = true }: Toggle = {}) =>
  useQuery({
    queryKey: queryKeys.audit(AUDIT_PAGE, page * AUDIT_PAGE),
    queryFn: () => vaultApi.listAudit(AUDIT_PAGE, page * AUDIT_PAGE),
    enabled,
  });
