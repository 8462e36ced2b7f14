// What a new vault's owner is told before it opens: recovery (with the package made right there),
// the privacy defaults, importing.
import { useState } from 'react';
import { bridge, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { NewPassphrase, newPassphraseReady, useNewPassphrase } from '../../components/NewPassphrase';
import { MIN_RECOVERY_PASSPHRASE } from '../../components/passphraseRule';
import { Button, Notice, SectionHeading } from '../../components/ui';
import { RECOVERY_FILE_NAME } from '../settings/RecoveryTab';
import { Actions, ErrorLine, Panel, useGateAction } from '../gate';

export function RecoveryStep({ onNext }: { onNext: () => void }) {
  const entry = useNewPassphrase();
  const [written, setWritten] = useState(false);
  const { busy, error, run } = useGateAction();
  const create = async () => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: RECOVERY_FILE_NAME }));
    if (!path) return;
    await run(async () => {
      await vaultApi.createRecovery(path, entry.passphrase);
      entry.clear();
      setWritten(true);
    }, 'Could not write the recovery package.');
  };
  const ready = !busy && newPassphraseReady(entry, MIN_RECOVERY_PASSPHRASE);
  return (
    <Panel>
      <SectionHeading
        level={1}
        title="Recovery"
        hint="A recovery package is an encrypted file protected by its own separate passphrase. It is the only way back into a vault whose passphrase is lost."
      />
      {written ? (
        <Notice tone="good" title="Recovery package written.">
          Store the file and its passphrase in different places. Anyone holding both can open this vault.
        </Notice>
      ) : (
        <>
          <Notice>
            You can create one now or later from Settings → Recovery. Store the file and its passphrase in different
            places.
          </Notice>
          <form
            className="stack"
            onSubmit={(e) => {
              e.preventDefault();
              if (ready) void create();
            }}
          >
            <NewPassphrase
              entry={entry}
              label="Recovery passphrase"
              confirmLabel="Confirm recovery passphrase"
              minimum={MIN_RECOVERY_PASSPHRASE}
              hint={`At least ${MIN_RECOVERY_PASSPHRASE} characters, and different from your vault passphrase.`}
              disabled={busy}
              steady
            />
            <div>
              <Button type="submit" disabled={!ready}>
                {busy ? 'Writing the recovery package…' : 'Create recovery package'}
              </Button>
            </div>
          </form>
        </>
      )}
      <ErrorLine text={error} />
      <Actions>
        {written ? null : (
          <Button disabled={busy} onClick={onNext}>
            Set up later
          </Button>
        )}
        <Button variant="primary" disabled={busy} onClick={onNext}>
          Continue
        </Button>
      </Actions>
    </Panel>
  );
}

export function PrivacyStep({ onNext }: { onNext: () => void }) {
  return (
    <Panel>
      <SectionHeading level={1} title="Privacy defaults" hint="Defaults chosen for privacy. Change any of these later in Settings." />
      <ul className="bullets">
        <li>• Auto-lock after 5 minutes of inactivity, and on system sleep.</li>
        <li>• Copied values clear from the clipboard after 30 seconds.</li>
        <li>• Sync is off. No network connection is made unless you enable it.</li>
        <li>• No analytics, no telemetry, no crash reporting.</li>
      </ul>
      <Actions>
        <Button variant="primary" onClick={onNext}>
          Continue
        </Button>
      </Actions>
    </Panel>
  );
}

export function ImportStep({ onOpen }: { onOpen: () => void }) {
  return (
    <Panel>
      <SectionHeading level={1} title="Bring in existing passwords" hint="Imports are parsed on this device. Nothing is uploaded." />
      <p>You can import from a browser or another password manager at any time from Settings → Import & export.</p>
      <Actions>
        <Button variant="primary" autoFocus onClick={onOpen}>
          Open the vault
        </Button>
      </Actions>
    </Panel>
  );
}
