// State the page keeps outside the query cache: the list filter, the selected record, the records
// used last, toasts and a pending re-authentication. Memory only; nothing is written to browser
// storage.
import { createStore, useStore } from 'zustand';
// The filter's shape is the core's own, from the generated command table, which imports nothing of
// the page: the store stays below the client that calls the core.
import type { ListFilter } from './client/generated/commands';

export type Tone = 'good' | 'warn' | 'bad' | 'neutral';

export interface Toast {
  id: string;
  tone: Tone;
  message: string;
}

export interface ReauthPrompt {
  reason: string;
  resume: () => void | Promise<void>;
}

export interface VaultState {
  filter: ListFilter;
  setFilter(partial: Partial<ListFilter>): void;
  selectedRecordId: string | null;
  /** Selects a record the user opens (a click, Enter, a link from another screen): it counts as used. */
  selectRecord(id: string | null): void;
  /** Selects a record the arrow keys pass over: shown, but not counted as used. */
  showRecord(id: string): void;
  /** The filter changed since the selected record was chosen: the list keeps the selection only
   *  where the new result holds it (selectionKept), else lets it go (selectRecord(null)). */
  selectionToCheck: boolean;
  selectionKept(): void;
  /** The records last opened or copied from, the latest first. */
  recentIds: string[];
  noteUsed(id: string): void;
  forgetRecent(): void;
  toasts: Toast[];
  toast(message: string, tone?: Tone): void;
  dismissToast(id: string): void;
  reauthPrompt: ReauthPrompt | null;
  requestReauth(reason: string, resume: ReauthPrompt['resume']): void;
  clearReauth(): void;
  /** When this page last confirmed the passphrase (milliseconds since the epoch), if it has. */
  passphraseConfirmedAt: number | null;
  notePassphraseConfirmed(): void;
}

export const defaultFilter: ListFilter = {
  query: null,
  recordType: null,
  folderId: null,
  tagId: null,
  favouritesOnly: false,
  scope: 'active',
};

export const TOAST_MS = 4000;
/** How many records the "Recently used" group keeps. */
export const MAX_RECENT = 5;
const MAX_EARLIER_TOASTS = 2;

export function createVaultStore() {
  let toastCounter = 0;
  return createStore<VaultState>()((set, get) => ({
    filter: { ...defaultFilter },
    setFilter: (partial) => {
      const before = get().filter;
      const filter = { ...before, ...partial };
      const changed = (Object.keys(filter) as (keyof ListFilter)[]).some((k) => filter[k] !== before[k]);
      set({ filter, selectionToCheck: get().selectionToCheck || (changed && get().selectedRecordId !== null) });
    },
    selectedRecordId: null,
    // A record chosen on purpose (a click, a new item, a finding's "Open item") is shown as it is.
    selectRecord: (id) => {
      set({ selectedRecordId: id, selectionToCheck: false });
      if (id !== null) get().noteUsed(id);
    },
    // The arrow keys move within the current result, so the record shown is one of it.
    showRecord: (id) => set({ selectedRecordId: id, selectionToCheck: false }),
    selectionToCheck: false,
    selectionKept: () => set({ selectionToCheck: false }),
    recentIds: [],
    noteUsed: (id) => set({ recentIds: [id, ...get().recentIds.filter((r) => r !== id)].slice(0, MAX_RECENT) }),
    forgetRecent: () => set({ recentIds: [] }),
    toasts: [],
    toast: (message, tone = 'neutral') => {
      toastCounter += 1;
      const id = `t${toastCounter}`;
      const earlier = get()
        .toasts.filter((t) => t.message !== message)
        .slice(-MAX_EARLIER_TOASTS);
      set({ toasts: [...earlier, { id, tone, message }] });
      setTimeout(() => get().dismissToast(id), TOAST_MS);
    },
    dismissToast: (id) => set({ toasts: get().toasts.filter((t) => t.id !== id) }),
    reauthPrompt: null,
    requestReauth: (reason, resume) => set({ reauthPrompt: { reason, resume } }),
    clearReauth: () => set({ reauthPrompt: null }),
    passphraseConfirmedAt: null,
    notePassphraseConfirmed: () => set({ passphraseConfirmedAt: Date.now() }),
  }));
}

/** The page's one store. */
export const vaultStore = createVaultStore();

export function useVaultStore<T>(selector: (state: VaultState) => T): T {
  return useStore(vaultStore, selector);
}
