import type { QueryClient } from '@tanstack/react-query';

const RECORD_CHANGE_KEYS = ['records', 'record', 'folders', 'tags', 'status', 'health', 'sync', 'conflicts'];

/** After a record changed: everything that shows records, counts or findings is read again. */
export async function recordChangeRefresh(client: QueryClient): Promise<void> {
  await Promise.all(RECORD_CHANGE_KEYS.map((key) => client.invalidateQueries({ queryKey: [key] })));
}
