import type { QueryClient } from '@tanstack/react-query';

/** What a change to records can move: the lists and records, the sidebar's folder and tag counts,
 *  the header's figures, the findings and the sync figures. */
export const RECORD_CHANGE_KEYS = ['records', 'record', 'folders', 'tags', 'status', 'health', 'sync', 'conflicts'];

export async function refreshKeys(client: QueryClient, keys: readonly string[]): Promise<void> {
  await Promise.all(keys.map((key) => client.invalidateQueries({ queryKey: [key] })));
}

/** After a record changed (made, edited, moved, given a file): everything that shows records,
 *  counts or findings is read again. */
export async function recordChangeRefresh(client: QueryClient): Promise<void> {
  await refreshKeys(client, RECORD_CHANGE_KEYS);
}
