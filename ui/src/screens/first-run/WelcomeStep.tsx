// The first screen without a vault: what this program is, and the ways to a vault.
import { useQueryClient } from '@tanstack/react-query';
import { chooseFile, chooseFolder } from '../../bridge';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import { Button, Notice, SectionHeading } from '../../components/ui';
import { Actions, ErrorLine, Panel, useGateAction } from '../gate';
import { BACKUP_CHOOSER_TITLE } from './RestoreStep';

/** Opening a vault folder and choosing a backup to restore: the two ways to a vault that begin
 *  with a file dialog, offered on the first-run screen and on the unlock screen alike. */
export function useVaultChoices(onRestore: (backupPath: string) => void) {
  const client = useQueryClient();
  const { error, setError, run } = useGateAction();

  const openExisting = async () => {
    setError(null);
    const path = await chooseFolder('Choose a vault folder');
    if (!path) return;
    await run(async () => {
      await vaultApi.select(path);
      await client.refetchQueries({ queryKey: queryKeys.status });
    }, 'That folder does not contain a vault.');
  };

  const restoreFromBackup = async () => {
    setError(null);
    const path = await chooseFile(BACKUP_CHOOSER_TITLE);
    if (path) onRestore(path);
  };
  return { error, openExisting, restoreFromBackup };
}

export function WelcomeStep({
  onCreate,
  onJoin,
  onRestore,
}: {
  onCreate: () => void;
  onJoin: () => void;
  onRestore: (backupPath: string) => void;
}) {
  const { error, openExisting, restoreFromBackup } = useVaultChoices(onRestore);

  return (
    <Panel>
      <SectionHeading level={1} title="Quillfern Vault" hint="A local, encrypted store for passwords, documents and other secrets." />
      <ul className="bullets">
        <li>• No account, email address or phone number is required.</li>
        <li>• Everything is encrypted on this device before it is written to disk.</li>
        <li>• Quillfern cannot reset a lost passphrase, and holds no key to your data.</li>
        <li>• Optional sync stays end-to-end encrypted; the storage provider sees ciphertext.</li>
      </ul>
      <Notice tone="warn" title="What this cannot protect against">
        If the operating system is compromised — malware, a keylogger, screen capture — data can be read while the
        vault is unlocked. Keep this device patched and trusted.
      </Notice>
      <ErrorLine text={error} />
      <Button variant="primary" full onClick={onCreate}>
        Create a vault
      </Button>
      <Button full onClick={onJoin}>
        Join an existing vault
      </Button>
      <Actions>
        <Button variant="ghost" onClick={openExisting}>
          Open an existing vault
        </Button>
        <Button variant="ghost" onClick={restoreFromBackup}>
          Restore from backup
        </Button>
      </Actions>
    </Panel>
  );
}
