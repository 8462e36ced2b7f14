// The Security tab: locking, clipboard, confirmations, passphrase and key derivation, system
// unlock and key rotation.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useReducer, useRef, useState } from 'react';
import { vaultApi } from '../../client/api';
import { besideField, useVaultMutation } from '../../client/mutation';
import { isWrongPassphrase } from '../../client/messages';
import { useRotationStatusQuery } from '../../client/queries';
import { queryKeys } from '../../client/queryKeys';
import { REAUTH_WINDOW_SECONDS } from '../../client/reauthWindow';
import type { VaultSettings, VaultStatus } from '../../client/schemas';
import { CurrentPassphraseField } from '../../components/CurrentPassphraseField';
import {
  Badge,
  Button,
  Card,
  Notice,
  ProgressBar,
  SectionHeading,
  Select,
  SwitchRow,
  type SelectOption,
} from '../../components/ui';
import { ChangePassphraseDialog } from './ChangePassphraseDialog';
import { refreshAfterKeyChange } from './keyRefresh';
import { rotateRecordKeys, useRotationRun } from './rotation';
import { settingsSaver } from './settingsSaves';

export const LOCK_TIMEOUT_CHOICES: SelectOption[] = [
  { value: '0', label: 'Never (not recommended)' },
  { value: '60', label: 'After 1 minute' },
  { value: '300', label: 'After 5 minutes' },
  { value: '900', label: 'After 15 minutes' },
  { value: '3600', label: 'After 1 hour' },
];

export const CLIPBOARD_CHOICES: SelectOption[] = [
  { value: '10', label: '10 seconds' },
  { value: '30', label: '30 seconds' },
  { value: '60', label: '1 minute' },
  { value: '120', label: '2 minutes' },
  { value: '0', label: 'Never (not recommended)' },
];

type SwitchKey = 'lockOnSleep' | 'lockOnMinimise' | 'reauthForReveal' | 'reauthForExport' | 'confirmExternalLinks' | 'showRecent';

const LOCKING_SWITCHES: [string, SwitchKey][] = [
  ['Lock when the computer sleeps', 'lockOnSleep'],
  ['Lock when the window is minimised', 'lockOnMinimise'],
];

/** What the two passphrase confirmations say of the core's window: one confirmation (or the
 *  unlock itself) lets what follows in that time through without asking again. */
const CONFIRMATION_WINDOW_HINT = `One confirmation covers the next ${REAUTH_WINDOW_SECONDS / 60} minutes: what you do in that time is not asked again.`;

const CONFIRMATION_SWITCHES: [string, SwitchKey, string?][] = [
  ['Ask for the passphrase before revealing a hidden value', 'reauthForReveal', CONFIRMATION_WINDOW_HINT],
  ['Ask for the passphrase before exporting or permanently deleting', 'reauthForExport', CONFIRMATION_WINDOW_HINT],
  ['Confirm before opening a website', 'confirmExternalLinks'],
  ['Show recently used items', 'showRecent'],
];

interface Form {
  settings: VaultSettings;
  lockChoice: string;
  clipboardChoice: string;
}

/**
 * The local copy of the settings and the two choices. Changes go into a ref at once, so two
 * changes made before the next render each save everything the user has set so far; reads of
 * the settings and the status replace the copy only while no save is queued.
 */
function useSettingsForm(status: VaultStatus, settings: VaultSettings, statusReadAt: number, settingsReadAt: number) {
  const client = useQueryClient();
  const saver = settingsSaver(client);
  const form = useRef<Form>({
    settings,
    lockChoice: String(status.lockTimeoutSeconds),
    clipboardChoice: String(status.clipboardClearSeconds),
  });
  const [, rerender] = useReducer((n: number) => n + 1, 0);

  useEffect(() => {
    if (saver.busy()) return;
    form.current = { ...form.current, settings };
    rerender();
    // Only a new read replaces the copy, not a new render.
  }, [settingsReadAt]);

  useEffect(() => {
    if (saver.busy()) return;
    form.current = {
      ...form.current,
      lockChoice: String(status.lockTimeoutSeconds),
      clipboardChoice: String(status.clipboardClearSeconds),
    };
    rerender();
  }, [statusReadAt]);

  const change = (next: Partial<Form>) => {
    form.current = { ...form.current, ...next };
    rerender();
    const { settings: s, lockChoice, clipboardChoice } = form.current;
    void saver.save({ settings: s, lockTimeoutSeconds: Number(lockChoice), clipboardClearSeconds: Number(clipboardChoice) });
  };

  return {
    ...form.current,
    setSwitch: (key: SwitchKey, value: boolean) => change({ settings: { ...form.current.settings, [key]: value } }),
    setLockChoice: (lockChoice: string) => change({ lockChoice }),
    setClipboardChoice: (clipboardChoice: string) => change({ clipboardChoice }),
  };
}

function ChoiceRow({
  label,
  name,
  value,
  options,
  onChange,
}: {
  label: string;
  name: string;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
}) {
  return (
    <div className="setting-row">
      <span className="row-label">{label}</span>
      <Select label={name} value={value} options={options} onChange={onChange} />
    </div>
  );
}

function PassphraseCard({ status }: { status: VaultStatus }) {
  const client = useQueryClient();
  const [dialog, setDialog] = useState(false);
  // The upgrade and "Turn on" read one shared field; no passphrase stays typed once it was used.
  const [current, setCurrent] = useState('');
  const [wrong, setWrong] = useState<string | null>(null);
  const invalidateStatus = () => client.invalidateQueries({ queryKey: queryKeys.status });
  const upgrade = useVaultMutation(vaultApi.upgradeKdf, {
    successMessage: 'Key-derivation settings upgraded.',
    onSuccess: async () => {
      setCurrent('');
      setWrong(null);
      await refreshAfterKeyChange(client);
    },
  });
  const enable = useVaultMutation(vaultApi.osUnlockEnable, {
    successMessage: 'System unlock enabled.',
    onSuccess: async () => {
      setCurrent('');
      setWrong(null);
      await invalidateStatus();
    },
  });
  const disable = useVaultMutation(vaultApi.osUnlockDisable, {
    successMessage: 'System unlock disabled.',
    onSuccess: invalidateStatus,
  });
  const passphraseField = (
    <CurrentPassphraseField
      hideLabel
      error={wrong}
      value={current}
      onChange={(value) => {
        setCurrent(value);
        setWrong(null);
      }}
    />
  );
  const withPassphrase = (action: typeof upgrade) => action.runWith(besideField(isWrongPassphrase, setWrong), current);
  return (
    <Card className="stack">
      <SectionHeading title="Passphrase" />
      <div>
        <Button onClick={() => setDialog(true)}>Change passphrase</Button>
      </div>
      {!status.kdfCurrent ? (
        <Notice tone="warn" title="Stronger settings are available">
          <div className="stack-tight">
            <p>
              This vault was created with lighter key-derivation settings. Upgrading re-protects the key without
              re-encrypting your data.
            </p>
            <div className="inline-form">
              {passphraseField}
              <Button variant="primary" onClick={() => withPassphrase(upgrade)}>
                Upgrade
              </Button>
            </div>
          </div>
        </Notice>
      ) : null}
      <hr className="divider" />
      <div className="stack-tight">
        <div className="row-label">
          {'System unlock '}
          {status.osUnlockEnabled ? <Badge tone="good">On</Badge> : <Badge>Off</Badge>}
        </div>
        {status.osUnlockEnabled ? (
          <div>
            <Button onClick={() => disable.run()}>Turn off system unlock</Button>
          </div>
        ) : (
          <div className="inline-form">
            {passphraseField}
            <Button onClick={() => withPassphrase(enable)}>Turn on</Button>
          </div>
        )}
        <p className="hint">
          Stores a key in this computer’s credential store. Anyone who can log into this user account can then open
          the vault without the passphrase.
        </p>
      </div>
      <ChangePassphraseDialog open={dialog} onClose={() => setDialog(false)} />
    </Card>
  );
}

function RotationCard({ status }: { status: VaultStatus }) {
  const client = useQueryClient();
  const [passphrase, setPassphrase] = useState('');
  const [wrong, setWrong] = useState<string | null>(null);
  const rotateMaster = useVaultMutation(vaultApi.rotateMaster, {
    successMessage: 'Master key rotated. Re-enable system unlock and regenerate recovery packages.',
    onSuccess: async () => {
      setPassphrase('');
      setWrong(null);
      await refreshAfterKeyChange(client);
    },
  });
  const run = useRotationRun();
  const stored = useRotationStatusQuery();
  const ours = run.vaultId !== null && run.vaultId === status.vaultId;
  // A rotation left unfinished (the vault was locked, the page reloaded) shows where it stands;
  // the next start carries on from there.
  const unfinished = stored.data?.task === 'record_keys' && stored.data.status === 'running' ? stored.data : null;
  const answered = ours ? run.progress : null;
  const progress = answered ?? unfinished;
  const running = ours && run.running;
  return (
    <Card className="stack">
      <SectionHeading
        title="Key rotation"
        hint="Rotation replaces keys without re-encrypting attachments, and can be paused and resumed safely."
      />
      <div className="inline-form">
        <CurrentPassphraseField
          hideLabel
          error={wrong}
          value={passphrase}
          onChange={(value) => {
            setPassphrase(value);
            setWrong(null);
          }}
        />
        <Button
          disabled={passphrase === ''}
          onClick={() => rotateMaster.runWith(besideField(isWrongPassphrase, setWrong), passphrase)}
        >
          Rotate master key
        </Button>
      </div>
      <div className="stack-tight" aria-busy={running}>
        <div>
          <Button
            disabled={running || status.vaultId === null}
            onClick={() => status.vaultId && void rotateRecordKeys(client, status.vaultId)}
          >
            {running ? 'Rotating per-item keys…' : 'Rotate per-item keys'}
          </Button>
        </div>
        {progress ? (
          <>
            <ProgressBar label="Rotation progress" value={progress.done} maximum={Math.max(1, progress.total)} />
            <p className="hint" aria-live="polite">
              {`${progress.done} of ${progress.total} items`}
              {!running && answered === null ? ' · paused; rotate per-item keys to carry on' : ''}
            </p>
          </>
        ) : null}
      </div>
      <Notice tone="warn">
        Rotating the master key retires existing recovery packages and system unlock. Create a new recovery package
        straight afterwards.
      </Notice>
    </Card>
  );
}

export function SecurityTab({
  status,
  settings,
  statusReadAt,
  settingsReadAt,
}: {
  status: VaultStatus;
  settings: VaultSettings;
  statusReadAt: number;
  settingsReadAt: number;
}) {
  const form = useSettingsForm(status, settings, statusReadAt, settingsReadAt);
  const switchRow = ([label, key, hint]: [string, SwitchKey, string?]) => (
    <SwitchRow key={key} label={label} hint={hint} checked={form.settings[key]} onChange={(on) => form.setSwitch(key, on)} />
  );
  return (
    <div className="stack">
      <Card className="stack">
        <SectionHeading title="Locking" />
        <ChoiceRow
          label="Lock automatically"
          name="Auto-lock timeout"
          value={form.lockChoice}
          options={LOCK_TIMEOUT_CHOICES}
          onChange={form.setLockChoice}
        />
        {form.lockChoice === '0' ? (
          <Notice tone="warn">
            With auto-lock off, the vault stays open until you lock it or quit. Anyone with access to this computer
            can read everything.
          </Notice>
        ) : null}
        {LOCKING_SWITCHES.map(switchRow)}
      </Card>
      <Card className="stack">
        <SectionHeading title="Clipboard" />
        <ChoiceRow
          label="Clear copied values after"
          name="Clipboard clear delay"
          value={form.clipboardChoice}
          options={CLIPBOARD_CHOICES}
          onChange={form.setClipboardChoice}
        />
        <p className="hint">
          Clearing only happens if the clipboard still holds the value you copied, so it never overwrites something
          you copied afterwards.
        </p>
      </Card>
      <Card className="stack">
        <SectionHeading title="Confirmations" />
        {CONFIRMATION_SWITCHES.map(switchRow)}
      </Card>
      <PassphraseCard status={status} />
      <RotationCard status={status} />
    </div>
  );
}
