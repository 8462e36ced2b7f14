// First run: create a vault step by step, open an existing vault folder, or join a vault another
// device holds through a transfer folder both can reach.
import { useQueryClient } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { chooseFile, chooseFolder } from '../bridge';
import { vaultApi } from '../client/api';
import { isVaultIpcError } from '../client/errors';
import { queryKeys } from '../client/queryKeys';
import { Button, CheckboxRow, Field, Notice, SectionHeading, SwitchRow, TextInput } from '../components/ui';
import { StrengthMeter } from '../components/StrengthMeter';
import { passphraseLongEnough, passphraseShortfall } from '../components/passphraseRule';
import { vaultStore } from '../store';
import { JoinSteps } from './sync/JoinSteps';
import { JOINED_HINT } from './sync/syncRefresh';

export { MIN_PASSPHRASE } from '../components/passphraseRule';
const DEFAULT_NAME = 'My Vault';

type Step = 'welcome' | 'join' | 'name' | 'passphrase' | 'unlock-method' | 'recovery' | 'privacy' | 'import';

const messageOf = (e: unknown, fallback: string) => (isVaultIpcError(e) ? e.message : fallback);

function Panel({ children }: { children: ReactNode }) {
  return (
    <div className="gate">
      <div className="gate-card card">{children}</div>
    </div>
  );
}

function Actions({ children }: { children: ReactNode }) {
  return <div className="gate-actions">{children}</div>;
}

function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p role="alert" className="error-line">
      {text}
    </p>
  ) : null;
}

export function FirstRun() {
  const client = useQueryClient();
  const [step, setStep] = useState<Step>('welcome');
  const [name, setName] = useState(DEFAULT_NAME);
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [acknowledged, setAcknowledged] = useState(false);
  const [osUnlock, setOsUnlock] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [transferDir, setTransferDir] = useState<string | null>(null);
  const [inviteCode, setInviteCode] = useState('');
  const [words, setWords] = useState<string | null>(null);
  const [joinPassphrase, setJoinPassphrase] = useState('');

  const go = (next: Step) => {
    setError(null);
    setStep(next);
  };

  const openExisting = async () => {
    setError(null);
    const path = await chooseFolder('Choose a vault folder');
    if (!path) return;
    try {
      await vaultApi.select(path);
      await client.refetchQueries({ queryKey: queryKeys.status });
    } catch (e) {
      setError(messageOf(e, 'That folder does not contain a vault.'));
    }
  };

  const restoreFromBackup = async () => {
    const path = await chooseFile('Choose a Quillfern backup');
    if (path) vaultStore.getState().toast('Enter the backup passphrase in Settings → Backup to complete the restore.', 'neutral');
  };

  const chooseTransferFolder = async () => {
    const path = await chooseFolder('Choose the transfer folder');
    if (path === null) return;
    setError(null);
    setTransferDir(path);
  };

  // The joining side's two commands; failures show in the error line, as on the rest of this screen.
  const requestToJoin = async () => {
    if (transferDir === null) return;
    setBusy(true);
    setError(null);
    try {
      setWords(await vaultApi.joinBegin(transferDir, inviteCode.trim()));
    } catch (e) {
      setError(messageOf(e, 'Could not ask to join.'));
    } finally {
      setBusy(false);
    }
  };

  const finishJoining = async () => {
    if (transferDir === null) return;
    setBusy(true);
    setError(null);
    try {
      await vaultApi.joinComplete(transferDir, joinPassphrase);
      setJoinPassphrase('');
      vaultStore.getState().toast('This device joined the vault.', 'good');
      vaultStore.getState().toast(JOINED_HINT, 'neutral');
      await client.refetchQueries({ queryKey: queryKeys.status });
    } catch (e) {
      setError(messageOf(e, 'Could not join the vault.'));
    } finally {
      setBusy(false);
    }
  };

  const createVault = async () => {
    setBusy(true);
    setError(null);
    try {
      await vaultApi.create(name.trim() || DEFAULT_NAME, passphrase, null);
      if (osUnlock) {
        try {
          await vaultApi.osUnlockEnable(passphrase);
        } catch {
          vaultStore.getState().toast('Vault created, but this system’s credential store was unavailable.', 'warn');
        }
      }
      setPassphrase('');
      setConfirmation('');
      setStep('recovery');
    } catch (e) {
      setError(messageOf(e, 'Could not create the vault.'));
    } finally {
      setBusy(false);
    }
  };

  switch (step) {
    case 'welcome':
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
          <Button variant="primary" full onClick={() => go('name')}>
            Create a vault
          </Button>
          <Button full onClick={() => go('join')}>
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
    case 'join':
      return (
        <Panel>
          <SectionHeading
            level={1}
            title="Join an existing vault"
            hint="Pair this device with a vault another device holds, through a folder both can reach — the sync folder of that device."
          />
          <div className="stack">
            <div>
              <Button onClick={() => void chooseTransferFolder()} disabled={busy}>
                Choose the transfer folder
              </Button>
            </div>
            {transferDir !== null ? <p className="mono sync-path">{transferDir}</p> : null}
            {transferDir !== null ? (
              <JoinSteps
                code={inviteCode}
                onCode={setInviteCode}
                words={words}
                passphrase={joinPassphrase}
                onPassphrase={setJoinPassphrase}
                onRequest={() => void requestToJoin()}
                onFinish={() => void finishJoining()}
                requesting={busy}
                finishing={busy}
              />
            ) : (
              <p className="hint">On the other device, open Sync &amp; devices, choose “Add a device” and create an invite.</p>
            )}
            <ErrorLine text={error} />
            <Actions>
              <Button disabled={busy} onClick={() => go('welcome')}>
                Back
              </Button>
            </Actions>
          </div>
        </Panel>
      );
    case 'name':
      return (
        <Panel>
          <SectionHeading level={1} title="Name this vault" hint="Stored encrypted inside the vault, never in a filename." />
          <form
            className="stack"
            onSubmit={(e) => {
              e.preventDefault();
              go('passphrase');
            }}
          >
            <Field label="Vault name">
              <TextInput autoFocus maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
            </Field>
            <Actions>
              <Button onClick={() => go('welcome')}>Back</Button>
              <Button type="submit" variant="primary">
                Continue
              </Button>
            </Actions>
          </form>
        </Panel>
      );
    case 'passphrase': {
      const shortfall = passphraseShortfall(passphrase);
      const mismatch = confirmation !== '' && confirmation !== passphrase;
      const ready = passphraseLongEnough(passphrase) && passphrase === confirmation && acknowledged;
      return (
        <Panel>
          <SectionHeading
            level={1}
            title="Choose a passphrase"
            hint="A long, memorable passphrase beats a short complex one. There are no character rules."
          />
          <form
            className="stack"
            onSubmit={(e) => {
              e.preventDefault();
              if (ready) go('unlock-method');
            }}
          >
            <Field label="Passphrase">
              <TextInput
                type="password"
                autoComplete="new-password"
                autoFocus
                value={passphrase}
                onChange={(e) => setPassphrase(e.target.value)}
              />
            </Field>
            <StrengthMeter password={passphrase} />
            {shortfall !== null ? <p className="text-warn">{shortfall}</p> : null}
            <Field label="Confirm passphrase" error={mismatch ? 'Passphrases do not match.' : null}>
              <TextInput
                type="password"
                autoComplete="new-password"
                value={confirmation}
                onChange={(e) => setConfirmation(e.target.value)}
              />
            </Field>
            <Notice tone="warn" title="There is no way back">
              If you forget this passphrase and have no recovery package, the data is unrecoverable. Nobody — including
              us — can reset it.
            </Notice>
            <CheckboxRow
              label="I understand that losing this passphrase means losing access to the vault."
              checked={acknowledged}
              onChange={setAcknowledged}
            />
            <Actions>
              <Button onClick={() => go('name')}>Back</Button>
              <Button type="submit" variant="primary" disabled={!ready}>
                Continue
              </Button>
            </Actions>
          </form>
        </Panel>
      );
    }
    case 'unlock-method':
      return (
        <Panel>
          <SectionHeading
            level={1}
            title="Unlock method"
            hint="Your passphrase always works. An operating-system unlock is an extra convenience, not a replacement."
          />
          <SwitchRow
            label="Also allow unlocking with this computer’s credential store"
            hint="Uses the macOS Keychain, Windows Credential Manager, or the Linux Secret Service. Anyone who can log into this account can then open the vault."
            checked={osUnlock}
            onChange={setOsUnlock}
            disabled={busy}
          />
          <ErrorLine text={error} />
          <Actions>
            <Button disabled={busy} onClick={() => go('passphrase')}>
              Back
            </Button>
            <Button variant="primary" disabled={busy} onClick={createVault}>
              {busy ? 'Creating…' : 'Create vault'}
            </Button>
          </Actions>
        </Panel>
      );
    case 'recovery':
      return (
        <Panel>
          <SectionHeading
            level={1}
            title="Recovery"
            hint="A recovery package is an encrypted file protected by its own separate passphrase. It is the only way back into a vault whose passphrase is lost."
          />
          <Notice>
            You can create one now or later from Settings → Recovery. Store the file and its passphrase in different
            places.
          </Notice>
          <Actions>
            <Button onClick={() => go('privacy')}>Set up later</Button>
            <Button variant="primary" onClick={() => go('privacy')}>
              Continue
            </Button>
          </Actions>
        </Panel>
      );
    case 'privacy':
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
            <Button variant="primary" onClick={() => go('import')}>
              Continue
            </Button>
          </Actions>
        </Panel>
      );
    case 'import':
      return (
        <Panel>
          <SectionHeading level={1} title="Bring in existing passwords" hint="Imports are parsed on this device. Nothing is uploaded." />
          <p>You can import from a browser or another password manager at any time from Settings → Import.</p>
          <Actions>
            <Button
              variant="primary"
              autoFocus
              onClick={() => void client.refetchQueries({ queryKey: queryKeys.status })}
            >
              Open the vault
            </Button>
          </Actions>
        </Panel>
      );
  }
}
