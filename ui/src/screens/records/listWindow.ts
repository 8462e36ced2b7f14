// The arithmetic of the virtualised record list: which rows to build for a scroll position, and
// where the arrow keys lead.
export const ROW_HEIGHT = 60;
export const OVERSCAN = 8;
export const DEFAULT_VIEWPORT = 600;

export interface RowWindow {
  first: number;
  count: number;
}

/** The rows to build: a few above and below the visible part, never past the list's ends. */
export function rowWindow(scrollOffset: number, height: number, total: number): RowWindow {
  const first = Math.max(0, Math.floor(scrollOffset / ROW_HEIGHT) - OVERSCAN);
  const count = Math.ceil(height / ROW_HEIGHT) + 2 * OVERSCAN;
  return { first, count: Math.max(0, Math.min(count, total - first)) };
}

/** Rows per step of the part of the list read from the core. */
export const FETCH_BLOCK = 40;

/** The part of the list to read for the rows built: whole blocks, with at least a block more above
 *  and below them, so that the part read before still covers the rows in view while the next one
 *  is on its way. It changes only when the first row built moves into another block. */
export function fetchWindow(first: number, count: number): { offset: number; count: number } {
  const block = Math.floor(first / FETCH_BLOCK);
  const offset = Math.max(0, (block - 1) * FETCH_BLOCK);
  const end = (block + 2 + Math.ceil(count / FETCH_BLOCK)) * FETCH_BLOCK;
  return { offset, count: end - offset };
}

/** The index an arrow key selects; the first record when the selected one is not in the list. */
export function arrowTarget(current: number, key: 'ArrowDown' | 'ArrowUp', total: number): number {
  if (total === 0) return -1;
  if (current < 0) return 0;
  return key === 'ArrowDown' ? Math.min(total - 1, current + 1) : Math.max(0, current - 1);
}

export type ListKey = 'ArrowDown' | 'ArrowUp' | 'Home' | 'End' | 'PageDown' | 'PageUp';
const LIST_KEYS = new Set<string>(['ArrowDown', 'ArrowUp', 'Home', 'End', 'PageDown', 'PageUp']);
export const isListKey = (key: string): key is ListKey => LIST_KEYS.has(key);

/** The index a key of the list box selects, as a native list moves: Home and End to the ends, the
 *  page keys a screenful of rows (`pageRows`) on; the first record when none is selected in the list
 *  (the last one for End). */
export function keyTarget(current: number, key: ListKey, total: number, pageRows: number): number {
  if (total === 0) return -1;
  if (key === 'Home') return 0;
  if (key === 'End') return total - 1;
  if (key === 'ArrowDown' || key === 'ArrowUp') return arrowTarget(current, key, total);
  if (current < 0) return 0;
  const step = Math.max(1, pageRows);
  return key === 'PageDown' ? Math.min(total - 1, current + step) : Math.max(0, current - step);
}

/** The scroll offset that brings the selected row to the middle of the list. */
export function scrollFor(index: number, height: number): number {
  return Math.max(0, index * ROW_HEIGHT - height / 2);
}

const SHORT_TYPE_LABELS: Record<string, string> = {
  login: 'Login',
  secure_note: 'Note',
  payment_card: 'Card',
  identity: 'Identity',
  software_licence: 'Licence',
  ssh_key: 'SSH key',
  api_credential: 'API key',
  database_credential: 'Database',
  wifi_credential: 'Wi-Fi',
  server_credential: 'Server',
  totp: 'TOTP',
  recovery_codes: 'Recovery codes',
  document: 'Document',
  photo: 'Photo',
  generic_secret: 'Secret',
  custom: 'Custom',
};

export const shortTypeLabel = (recordType: string) => SHORT_TYPE_LABELS[recordType] ?? recordType;

/** The list's second line: the subtitle, else the short type label, else the type itself. */
export function secondLine(subtitle: string | null, recordType: string): string {
  return subtitle !== null && subtitle !== '' ? subtitle : shortTypeLabel(recordType);
}

/** The list's element id: the search box and the skip link move the keyboard there. */
export const RECORD_LIST_ID = 'record-list';

/** What an empty list says. `awaitingSync`: the vault has other devices and sync is off here, as
 *  on a device that just joined, whose items come only through sync. */
export function emptyListText(query: string | null, scope: string, awaitingSync = false): string {
  if (query !== null && query !== '') return 'Nothing matched that search.';
  if (scope === 'trashed') return 'The trash is empty.';
  if (awaitingSync && scope === 'active')
    return 'This vault’s items arrive from its other devices once sync is on. Turn it on in Sync with the same folder they use.';
  return 'Add your first item with the button in the top bar.';
}

/** A code in two halves with one blank between: "123 456", "1234 5678" (the longer half last). */
export function formatCode(code: string): string {
  const half = Math.floor(code.length / 2);
  return code.length > 3 ? `${code.slice(0, half)} ${code.slice(half)}` : code;
}
