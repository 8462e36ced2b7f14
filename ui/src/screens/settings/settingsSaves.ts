// The page's one line of settings saves (see saveQueue.ts). It belongs to the query client rather
// than to a screen, so leaving the tab or the screen while a save is on its way cannot start a
// second line beside it.
import type { QueryClient } from '@tanstack/react-query';
import { vaultApi } from '../../client/api';
import { runAction } from '../../client/mutation';
import { queryKeys } from '../../client/queryKeys';
import type { VaultSettings } from '../../client/schemas';
import { createSaveQueue, type SaveQueue } from './saveQueue';

export interface SettingsValues {
  settings: VaultSettings;
  lockTimeoutSeconds: number;
  clipboardClearSeconds: number;
}

export interface SettingsSaver {
  save(values: SettingsValues): Promise<void>;
  /** While true, a read of the settings or the status may predate a queued save: not shown. */
  busy(): boolean;
}

const savers = new WeakMap<QueryClient, SettingsSaver>();

function createSaver(client: QueryClient): SettingsSaver {
  let savedSinceIdle = false;
  // Read again only once the line is empty: a read between two saves would show the older one.
  const queue: SaveQueue = createSaveQueue(() => {
    if (!savedSinceIdle) return;
    savedSinceIdle = false;
    void client.invalidateQueries({ queryKey: queryKeys.settings });
    void client.invalidateQueries({ queryKey: queryKeys.status });
  });
  return {
    save: (values) =>
      queue.push(() =>
        runAction(
          vaultApi.setSettings,
          {
            successMessage: 'Settings saved.',
            onSuccess: () => {
              savedSinceIdle = true;
            },
          },
          [values.settings, values.lockTimeoutSeconds, values.clipboardClearSeconds],
        ),
      ),
    busy: () => queue.busy(),
  };
}

export function settingsSaver(client: QueryClient): SettingsSaver {
  let saver = savers.get(client);
  if (!saver) {
    saver = createSaver(client);
    savers.set(client, saver);
  }
  return saver;
}
