// The unlock screen: which vault it opens (and the choice of another known one), then the
// passphrase, this computer's credential store, a recovery package, or an emergency package with
// the recipient's identity file.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { chooseFile } from '../bridge';
import { vaultApi } from '../client/api';
import { isVaultIpcError } from '../client/errors';
import { explainOr, isWrongPassphrase, packageFileConcerned } from '../client/messages';
import { useKnownVaultsQuery } from '../client/queries';
import { queryKeys } from '../client/queryKeys';
import type { KnownVault, VaultStatus } from '../client/schemas';
import { CurrentPassphraseField } from '../components/CurrentPassphraseField';
import { IdentityFileField, type IdentityFile } from '../components/IdentityFileField';
import { NewPassphrase, newPassphraseReady, useNewPassphrase } from '../components/NewPassphrase';
import { Button, Field, Notice, SectionHeading, Select, TextInput } from '../components/ui';
import { localDateTime } from '../format';
import { FirstRun, type FirstStep } from './first-run/FirstRun';
import { useVaultChoices } from './first-run/WelcomeStep';
import { ErrorLine, Panel, useGateAction } from './gate';

/** The unlock errors name the remaining wait in their action text, as "… 12s …". */
export function waitSecondsIn(action: string | null): number | null {
  const match = /(\d+)s/.exec(action ?? '');
  return match ? Number(match[1]) : null;
}

function useCountdown(delaySeconds: number) {
  const [seconds, setSeconds] = useState(delaySeconds);
  useEffect(() => setSeconds(delaySeconds), [delaySeconds]);
  useEffect(() => {
    if (seconds <= 0) return;
    const timer = setTimeout(() => setSeconds((s) => Math.max(0, s - 1)), 1000);
    return () => clearTimeout(timer);
  }, [seconds]);
  return [seconds, setSeconds] as const;
}

function RecoveryPanel() {
  const client = useQueryClient();
  const [packagePath, setPackagePath] = useState<string | null>(null);
  const [recoveryPassphrase, setRecoveryPassphrase] = useState('');
  const [wrong, setWrong] = useState<string | null>(null);
  const newPassphrase = useNewPassphrase();
  const { busy, error, run } = useGateAction();

  const choose = async () => {
    const path = await chooseFile('Choose your recovery package');
    if (path) setPackagePath(path);
  };

  const recover = async (e: FormEvent) => {
    e.preventDefault();
    if (!packagePath) return;
    setWrong(null);
    await run(async () => {
      try {
        await vaultApi.recoveryUnlock(packagePath, recoveryPassphrase, newPassphrase.passphrase);
      } catch (e) {
        // A wrong recovery passphrase is said beside it; anything else in the error line.
        if (!isWrongPassphrase(e)) throw e;
        setWrong(explainOr(e, ''));
        return;
      }
      setRecoveryPassphrase('');
      newPassphrase.clear();
      await client.invalidateQueries({ queryKey: queryKeys.status });
    }, 'Recovery failed.');
  };

  const ready = !busy && packagePath !== null && recoveryPassphrase !== '' && newPassphraseReady(newPassphrase);
  return (
    <form className="stack recovery-panel" onSubmit={recover}>
      <Notice>Recovery sets a new vault passphrase. The old one stops working.</Notice>
      <Field label="Recovery package file">
        <TextInput readOnly placeholder="No file chosen" value={packagePath ?? ''} />
      </Field>
      <Button onClick={choose}>Choose</Button>
      <Field label="Recovery passphrase" error={wrong}>
        <TextInput
          type="password"
          autoComplete="off"
          value={recoveryPassphrase}
          onChange={(e) => {
            setRecoveryPassphrase(e.target.value);
            setWrong(null);
          }}
        />
      </Field>
      <NewPassphrase entry={newPassphrase} label="New vault passphrase" confirmLabel="Confirm new vault passphrase" />
      <ErrorLine text={error} />
      <Button type="submit" variant="primary" full disabled={!ready}>
        {busy ? 'Recovering…' : 'Recover access'}
      </Button>
    </form>
  );
}

/** The recipient's way in: the released package and their identity file, then a new passphrase. */
function EmergencyPanel() {
  const client = useQueryClient();
  const [packagePath, setPackagePath] = useState<string | null>(null);
  const [identity, setIdentity] = useState<IdentityFile | null>(null);
  const [packageError, setPackageError] = useState<string | null>(null);
  const [identityError, setIdentityError] = useState<string | null>(null);
  const newPassphrase = useNewPassphrase();
  const { busy, error, run } = useGateAction();

  const choose = async () => {
    const path = await chooseFile('Choose the emergency package');
    if (path) {
      setPackagePath(path);
      setPackageError(null);
    }
  };

  const open = async (e: FormEvent) => {
    e.preventDefault();
    if (!packagePath || !identity) return;
    setPackageError(null);
    setIdentityError(null);
    await run(async () => {
      try {
        await vaultApi.emergencyUnlock(packagePath, identity.text, newPassphrase.passphrase);
      } catch (e) {
        // A refusal of one of the two files is said beside that file; anything else in the error line.
        const which = packageFileConcerned(e);
        if (which === null) throw e;
        (which === 'package' ? setPackageError : setIdentityError)(explainOr(e, ''));
        return;
      }
      // The identity's secret keys are not kept once they did their work.
      setIdentity(null);
      newPassphrase.clear();
      await client.invalidateQueries({ queryKey: queryKeys.status });
    }, 'Could not open the vault with the emergency package.');
  };

  const ready = !busy && packagePath !== null && identity !== null && newPassphraseReady(newPassphrase);
  return (
    <form className="stack recovery-panel" onSubmit={open}>
      <Notice>
        For the person the vault’s owner gave emergency access: their released package and your identity file open
        the vault, and you set a new vault passphrase. The old one stops working.
      </Notice>
      <Field label="Emergency package file" error={packageError}>
        <TextInput readOnly placeholder="No file chosen" value={packagePath ?? ''} />
      </Field>
      <Button onClick={choose}>Choose the package</Button>
      <IdentityFileField
        value={identity}
        error={identityError}
        onRead={(file) => {
          setIdentity(file);
          setIdentityError(null);
        }}
      />
      <NewPassphrase entry={newPassphrase} label="New vault passphrase" confirmLabel="Confirm new vault passphrase" />
      <ErrorLine text={error} />
      <Button type="submit" variant="primary" full disabled={!ready}>
        {busy ? 'Opening…' : 'Open the vault'}
      </Button>
    </form>
  );
}

/** The last part of a vault's folder, which is what names it while it is locked. */
export function folderName(path: string): string {
  const parts = path.split('/').filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

/** When this computer first recorded a vault and last opened it. */
export function knownTimes(known: KnownVault): string {
  const created = `Created ${localDateTime(known.createdAt)}`;
  return known.lastOpenedAt === null ? created : `${created} · last opened ${localDateTime(known.lastOpenedAt)}`;
}

/** What the screen opens and, where this computer knows more than one vault (a restored copy
 *  beside its original, say), the choice of another. A locked vault's name is sealed inside it, so
 *  each is named by what the registry of known vaults holds: its folder, and when it was created
 *  and last opened. */
function WhichVault({ status, disabled }: { status: VaultStatus; disabled: boolean }) {
  const client = useQueryClient();
  const known = useKnownVaultsQuery().data ?? [];
  const { busy, error, run } = useGateAction();
  const here = status.vaultPath ?? '';
  // Copies share their id; only the folder tells them apart, so that is what is chosen.
  const entry = known.find((k) => k.path === here);
  const options = known.map((k) => ({ value: k.path, label: folderName(k.path), detail: knownTimes(k) }));
  if (here !== '' && entry === undefined) options.unshift({ value: here, label: folderName(here), detail: here });
  const choose = (path: string) => {
    if (path === here || busy) return;
    void run(async () => {
      await vaultApi.select(path);
      await client.invalidateQueries({ queryKey: queryKeys.status });
    }, 'That folder does not contain a vault.');
  };
  return (
    <>
      {here !== '' ? (
        <div className="stack-tight">
          <p className="hint vault-name">{`Vault: ${folderName(here)}`}</p>
          {entry !== undefined ? <p className="hint vault-name">{knownTimes(entry)}</p> : null}
        </div>
      ) : null}
      {options.length > 1 && !disabled ? (
        <div className="stack-tight">
          <span className="field-label">Vault to open</span>
          <Select label="Vault to open" value={here} options={options} onChange={choose} />
          <ErrorLine text={error} />
        </div>
      ) : null}
    </>
  );
}

type Other = 'recovery' | 'emergency' | null;

/** The first run's ways to a vault, for a computer that already knows one: another vault is
 *  created, joined, opened or restored from here as from the first-run screen. */
function OtherVault({ onStart, disabled }: { onStart: (step: FirstStep, backup?: string) => void; disabled: boolean }) {
  const { error, openExisting, restoreFromBackup } = useVaultChoices((path) => onStart('restore', path));
  return (
    <div className="stack-tight">
      <span className="field-label">Another vault</span>
      <div className="gate-choices">
        <Button size="small" disabled={disabled} onClick={() => onStart('name')}>
          Create a vault
        </Button>
        <Button size="small" disabled={disabled} onClick={() => onStart('join')}>
          Join an existing vault
        </Button>
        <Button size="small" disabled={disabled} onClick={() => void openExisting()}>
          Open an existing vault
        </Button>
        <Button size="small" disabled={disabled} onClick={() => void restoreFromBackup()}>
          Restore from backup
        </Button>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

export function Unlock({ status }: { status: VaultStatus }) {
  const [elsewhere, setElsewhere] = useState<{ step: FirstStep; backup: string } | null>(null);
  if (elsewhere !== null) return <FirstRun start={elsewhere.step} backup={elsewhere.backup} onLeave={() => setElsewhere(null)} />;
  return <UnlockCard status={status} onElsewhere={(step, backup = '') => setElsewhere({ step, backup })} />;
}

function UnlockCard({ status, onElsewhere }: { status: VaultStatus; onElsewhere: (step: FirstStep, backup?: string) => void }) {
  const client = useQueryClient();
  const [passphrase, setPassphrase] = useState('');
  const { busy, error, run } = useGateAction();
  const [other, setOther] = useState<Other>(null);
  // A refused attempt is counted in the vault: the status is read again, so that the count shows.
  const readCount = () => void client.invalidateQueries({ queryKey: queryKeys.status });
  const [countdown, setCountdown] = useCountdown(status.unlockDelaySeconds);
  const field = useRef<HTMLInputElement>(null);
  const waiting = countdown > 0;

  // The field is disabled while the wait runs; hand the focus back when it ends.
  useEffect(() => {
    if (!waiting && !busy) field.current?.focus();
  }, [waiting, busy]);

  const unlock = async (e: FormEvent) => {
    e.preventDefault();
    if (waiting || busy || passphrase === '') return;
    await run(async () => {
      try {
        await vaultApi.unlock(passphrase);
      } catch (err) {
        const wait = isVaultIpcError(err) ? waitSecondsIn(err.payload.action) : null;
        if (wait !== null) setCountdown(wait);
        readCount();
        throw err;
      } finally {
        setPassphrase('');
      }
      await client.invalidateQueries({ queryKey: queryKeys.status });
    }, 'Could not unlock the vault.');
  };

  const systemUnlock = () =>
    run(async () => {
      try {
        await vaultApi.osUnlockTry();
      } catch (err) {
        readCount();
        throw err;
      }
      await client.invalidateQueries({ queryKey: queryKeys.status });
    }, 'System unlock failed.');

  const failed = status.failedUnlockAttempts;
  return (
    <Panel>
      <SectionHeading level={1} title="Vault locked" hint="Enter your passphrase to unlock. Everything stays on this device." />
      <WhichVault status={status} disabled={busy} />
      <form className="stack" onSubmit={unlock}>
        <CurrentPassphraseField
          label="Passphrase"
          error={error}
          ref={field}
          autoFocus
          disabled={waiting}
          value={passphrase}
          onChange={setPassphrase}
        />
        <Button type="submit" variant="primary" full disabled={waiting || busy || passphrase === ''}>
          {waiting ? `Wait ${countdown}s` : busy ? 'Unlocking…' : 'Unlock'}
        </Button>
      </form>
      {status.osUnlockEnabled ? (
        <Button full disabled={busy || waiting} onClick={systemUnlock}>
          Unlock with this computer’s credential store
        </Button>
      ) : null}
      {failed > 0 ? (
        <p className="text-warn">{`${failed} failed attempt${failed === 1 ? '' : 's'} since the last successful unlock.`}</p>
      ) : null}
      <hr className="divider" />
      <div className="gate-actions">
        <Button
          variant="ghost"
          size="small"
          aria-expanded={other === 'recovery'}
          onClick={() => setOther(other === 'recovery' ? null : 'recovery')}
        >
          {other === 'recovery' ? 'Hide recovery' : 'Use a recovery package'}
        </Button>
        <Button
          variant="ghost"
          size="small"
          aria-expanded={other === 'emergency'}
          onClick={() => setOther(other === 'emergency' ? null : 'emergency')}
        >
          {other === 'emergency' ? 'Hide emergency access' : 'Open with an emergency package'}
        </Button>
      </div>
      {other === 'recovery' ? <RecoveryPanel /> : null}
      {other === 'emergency' ? <EmergencyPanel /> : null}
      <hr className="divider" />
      <OtherVault onStart={onElsewhere} disabled={busy} />
    </Panel>
  );
}
