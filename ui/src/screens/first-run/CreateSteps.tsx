// Creating a vault: its name, its passphrase, and whether this computer's credential store may
// open it too. What was typed is kept while the user steps back and forth.
import { useState } from 'react';
import { vaultApi } from '../../client/api';
import { NewPassphrase, newPassphraseReady, useNewPassphrase } from '../../components/NewPassphrase';
import { Button, CheckboxRow, Field, Notice, SectionHeading, SwitchRow, TextInput } from '../../components/ui';
import { vaultStore } from '../../store';
import { Actions, ErrorLine, Panel, useGateAction } from '../gate';

const DEFAULT_NAME = 'My Vault';
export const OS_UNLOCK_HINT =
  'Uses your desktop’s Secret Service (GNOME Keyring or KDE Wallet). Anyone who can log into this account can then open the vault.';

export function useVaultDraft() {
  const [name, setName] = useState(DEFAULT_NAME);
  const passphrase = useNewPassphrase();
  const [acknowledged, setAcknowledged] = useState(false);
  const [osUnlock, setOsUnlock] = useState(false);
  return { name, setName, passphrase, acknowledged, setAcknowledged, osUnlock, setOsUnlock };
}

export type VaultDraft = ReturnType<typeof useVaultDraft>;

export function NameStep({ draft, onBack, onNext }: { draft: VaultDraft; onBack: () => void; onNext: () => void }) {
  return (
    <Panel>
      <SectionHeading level={1} title="Name this vault" hint="Stored encrypted inside the vault, never in a filename." />
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          onNext();
        }}
      >
        <Field label="Vault name">
          <TextInput autoFocus maxLength={80} value={draft.name} onChange={(e) => draft.setName(e.target.value)} />
        </Field>
        <Actions>
          <Button onClick={onBack}>Back</Button>
          <Button type="submit" variant="primary">
            Continue
          </Button>
        </Actions>
      </form>
    </Panel>
  );
}

export function PassphraseStep({ draft, onBack, onNext }: { draft: VaultDraft; onBack: () => void; onNext: () => void }) {
  const ready = newPassphraseReady(draft.passphrase) && draft.acknowledged;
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
          if (ready) void draft.passphrase.checkThen(onNext);
        }}
      >
        <NewPassphrase entry={draft.passphrase} label="Passphrase" confirmLabel="Confirm passphrase" autoFocus steady />
        <Notice tone="warn" title="There is no way back">
          If you forget this passphrase and have no recovery package, the data is unrecoverable. Nobody — including us —
          can reset it.
        </Notice>
        <CheckboxRow
          label="I understand that losing this passphrase means losing access to the vault."
          checked={draft.acknowledged}
          onChange={draft.setAcknowledged}
        />
        <Actions>
          <Button onClick={onBack}>Back</Button>
          <Button type="submit" variant="primary" disabled={!ready}>
            Continue
          </Button>
        </Actions>
      </form>
    </Panel>
  );
}

export function UnlockMethodStep({ draft, onBack, onCreated }: { draft: VaultDraft; onBack: () => void; onCreated: () => void }) {
  const { busy, error, run } = useGateAction();
  const create = () =>
    run(async () => {
      const { passphrase } = draft.passphrase;
      await vaultApi.create(draft.name.trim() || DEFAULT_NAME, passphrase, null);
      if (draft.osUnlock) {
        try {
          await vaultApi.osUnlockEnable(passphrase);
        } catch {
          vaultStore.getState().toast('Vault created, but this system’s credential store was unavailable.', 'warn');
        }
      }
      draft.passphrase.clear();
      onCreated();
    }, 'Could not create the vault.');
  return (
    <Panel>
      <SectionHeading
        level={1}
        title="Unlock method"
        hint="Your passphrase always works. An operating-system unlock is an extra convenience, not a replacement."
      />
      <SwitchRow
        label="Also allow unlocking with this computer’s credential store"
        hint={OS_UNLOCK_HINT}
        checked={draft.osUnlock}
        onChange={draft.setOsUnlock}
        disabled={busy}
      />
      <ErrorLine text={error} />
      <Actions>
        <Button disabled={busy} onClick={onBack}>
          Back
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void create()}>
          {busy ? 'Creating…' : 'Create vault'}
        </Button>
      </Actions>
    </Panel>
  );
}
