// Sync, devices and pairing: folder synchronisation on, off and run; this vault's devices with
// revocation; the open conflicts with their three resolutions; and the "Add a device" dialog.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { chooseFolder } from '../../bridge';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { useConflictsQuery, useDevicesQuery, useKnownVaultsQuery, useStatusQuery, useSyncStatusQuery } from '../../client/queries';
import type { ConflictView, DeviceView, FieldView, SyncStatus } from '../../client/schemas';
import { alwaysSensitive, FIELD_TYPES } from '../editor/catalog';
import { Dialog } from '../../components/Dialog';
import { NameDialog } from '../../components/NameDialog';
import { Badge, Button, Card, EmptyState, Notice, SectionHeading, type BadgeTone } from '../../components/ui';
import { localDateTime } from '../../format';
import { vaultStore } from '../../store';
import { PairingDialog, usePairingState } from './PairingDialog';
import { syncFolderConcern, type SyncFolderConcern } from './syncFolder';
import { syncOutcome, syncRefresh } from './syncRefresh';
import { REVEAL_SECONDS, useRevealed } from '../records/reveal';
import './sync.css';

const localDate = (text: string) => {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString();
};

export const DEVICE_NAME_LIMIT = 80;

export function trustTone(state: string): BadgeTone {
  if (state === 'trusted') return 'good';
  return state === 'pending' ? 'warn' : 'bad';
}

function useSyncAction<A extends unknown[], R>(action: (...args: A) => Promise<R>, successMessage?: string) {
  const client = useQueryClient();
  return useVaultMutation(action, { successMessage, onSuccess: () => syncRefresh(client) });
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div className="sync-fact">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

/** The card's hint says what holds now: off until a location is chosen, or what the chosen one receives. */
export function syncHint(enabled: boolean): string {
  return enabled
    ? 'Sync is on: this device writes to the folder below. It stores encrypted objects only — it never receives your keys or any readable metadata.'
    : 'Sync is off until you choose a location. Whatever you choose stores encrypted objects only — it never receives your keys or any readable metadata.';
}

const REVOKED_STATES = ['revoked', 'lost', 'compromised'];

/** What a revoked device's sync card says: by whom, as what and since when, and what stays unsent. */
export function revokedText(self: DeviceView | undefined, pendingPush: number): string {
  const state = self && REVOKED_STATES.includes(self.trustState) ? self.trustState : 'revoked';
  const since = self?.revokedAt ? ` on ${localDateTime(self.revokedAt)}` : '';
  const unsent =
    pendingPush > 0 ? ` ${pendingPush === 1 ? '1 change' : `${pendingPush} changes`} waiting here will never be sent.` : '';
  return `Another device of this vault marked this one “${state}”${since}. It no longer sends or takes in updates.${unsent} To use it with this vault again, pair it anew from a trusted device.`;
}

function SyncCard({ status, self }: { status: SyncStatus | undefined; self: DeviceView | undefined }) {
  const client = useQueryClient();
  const syncNow = useVaultMutation(() => vaultApi.syncNow(), {
    onSuccess: async (after) => {
      const outcome = syncOutcome(after);
      vaultStore.getState().toast(outcome.message, outcome.tone);
      await syncRefresh(client);
    },
  });
  // A failed run may have changed what the status says (its error, this device's revocation).
  const runNow = () => syncNow.runWith({ onError: () => void syncRefresh(client) });
  const revoked = status?.lastError === 'DEVICE_REVOKED' || (self !== undefined && REVOKED_STATES.includes(self.trustState));
  const turnOff = useSyncAction(() => vaultApi.syncDisable(), 'Sync disabled.');
  const configure = useSyncAction((target: string) => vaultApi.syncConfigureLocal(target), 'Sync enabled for that folder.');
  const known = useKnownVaultsQuery().data ?? [];
  const vaultPath = useStatusQuery().data?.vaultPath ?? null;
  const [asked, setAsked] = useState<{ folder: string; concern: SyncFolderConcern } | null>(null);
  const choose = async () => {
    setAsked(null);
    const folder = await chooseFolder('Choose a sync folder');
    if (folder === null) return;
    const vaultDirs = [...known.map((k) => k.path), ...(vaultPath !== null ? [vaultPath] : [])];
    const concern = syncFolderConcern(folder, vaultDirs);
    if (concern === null) configure.run(folder);
    else setAsked({ folder, concern });
  };
  const use = (folder: string) => {
    setAsked(null);
    configure.run(folder);
  };
  return (
    <Card className="stack">
      <SectionHeading
        title="Sync"
        level={1}
        hint={syncHint(status?.enabled === true)}
      />
      {status?.enabled ? (
        <>
          <div className="sync-head">
            {revoked ? <Badge tone="bad">Revoked</Badge> : <Badge tone="good">Enabled</Badge>}
            <span>{(status.adapter ?? '').replaceAll('_', ' ')}</span>
          </div>
          <p className="mono sync-path">{status.target ?? ''}</p>
          <dl className="sync-facts">
            <Fact label="Last sync" value={status.lastSyncedAt === null ? 'Never' : localDateTime(status.lastSyncedAt)} />
            <Fact label={revoked ? 'Never to be sent' : 'Waiting to send'} value={String(status.pendingPush)} />
            <Fact label="Conflicts" value={String(status.unresolvedConflicts)} />
            <Fact label="Last error" value={status.lastError ?? 'None'} />
          </dl>
          {revoked ? (
            <Notice tone="bad" title="This device was revoked">
              {revokedText(self, status.pendingPush)}
            </Notice>
          ) : null}
          <div className="sync-actions">
            <Button variant="primary" disabled={syncNow.isPending} onClick={runNow}>
              Sync now
            </Button>
            <Button disabled={turnOff.isPending} onClick={() => turnOff.run()}>
              Turn off sync
            </Button>
          </div>
        </>
      ) : (
        <>
          <div className="sync-head">
            <Badge>Disabled</Badge>
          </div>
          <p>
            Choose a folder — a network share, a USB drive, or a folder handled by another sync tool. Objects written
            there are encrypted and signed by this device.
          </p>
          <div>
            <Button variant="primary" disabled={configure.isPending} onClick={() => void choose()}>
              Choose a sync folder
            </Button>
          </div>
        </>
      )}
      <Dialog open={asked !== null} onClose={() => setAsked(null)} title="Use this folder for sync?">
        <p>{asked?.concern.said}</p>
        <p className="mono break">{asked?.folder}</p>
        <div className="dialog-actions">
          <Button onClick={() => void choose()}>Choose another folder</Button>
          <Button variant={asked?.concern.instead ? 'secondary' : 'danger'} onClick={() => asked && use(asked.folder)}>
            Use this folder anyway
          </Button>
          {asked?.concern.instead ? (
            <Button variant="primary" onClick={() => asked.concern.instead && use(asked.concern.instead.path)}>
              {`Use “${asked.concern.instead.name}”`}
            </Button>
          ) : null}
        </div>
      </Dialog>
    </Card>
  );
}

// A revoked device still holds the keys every device shares, so nothing here can take back what it
// reads; only keeping it away from the folder does. The README gives the same advice.
const AFTER_REVOKING = 'Sync the remaining devices through a folder it cannot reach, and revoke it on each of them.';

function RevokeDialog({ device, onClose, onRevoke }: { device: DeviceView | null; onClose: () => void; onRevoke: (id: string) => void }) {
  return (
    <Dialog
      open={device !== null}
      onClose={onClose}
      title={`Revoke ${device?.displayName ?? 'this device'}?`}
      description="This cannot be undone."
    >
      <p>Updates it sends from now on are rejected, and it stops syncing once it sees the revocation. To use it with
        this vault again, pair it anew.</p>
      <p>
        {`Revoking takes nothing back: the device keeps everything it already has, and it can still read any sync objects it can reach, because all devices share the vault’s keys. ${AFTER_REVOKING}`}
      </p>
      <div className="dialog-actions">
        <Button onClick={onClose}>Cancel</Button>
        <Button
          variant="danger"
          onClick={() => {
            if (device) onRevoke(device.id);
            onClose();
          }}
        >
          Revoke device
        </Button>
      </div>
    </Dialog>
  );
}

function DevicesCard({ devices, syncOn, onAdd }: { devices: DeviceView[]; syncOn: boolean; onAdd: () => void }) {
  const revoke = useSyncAction((deviceId: string) => vaultApi.revokeDevice(deviceId, 'revoked'), 'Device revoked.');
  const [renaming, setRenaming] = useState<DeviceView | null>(null);
  const client = useQueryClient();
  const rename = useVaultMutation((deviceId: string, name: string) => vaultApi.renameDevice(deviceId, name), {
    successMessage: 'Device renamed.',
    onSuccess: async () => {
      setRenaming(null);
      await syncRefresh(client);
    },
  });
  // Revoking is for good, so it is asked once more before it runs.
  const [asked, setAsked] = useState<DeviceView | null>(null);
  return (
    <Card className="stack">
      <SectionHeading
        title="Devices"
        hint="Every device has its own signing and exchange keys. Updates from an untrusted or revoked device are rejected."
      />
      <ul className="sync-list">
        {devices.map((device) => (
          <li key={device.id} className="sync-entry sync-device">
            <div className="sync-device-text">
              <div className="sync-head">
                <strong>{device.displayName}</strong>
                {device.isSelf ? <Badge tone="accent">This device</Badge> : null}
                <Badge tone={trustTone(device.trustState)}>{device.trustState}</Badge>
              </div>
              <p className="mono sync-small">{device.fingerprint}</p>
              <p className="hint">{`${device.platform ?? 'unknown platform'} · added ${localDate(device.createdAt)}`}</p>
            </div>
            <div className="row-actions">
              <Button size="small" aria-label={`Rename ${device.displayName}`} onClick={() => setRenaming(device)}>
                Rename
              </Button>
              {!device.isSelf && device.trustState !== 'revoked' ? (
                <Button
                  variant="danger"
                  size="small"
                  aria-label={`Revoke ${device.displayName}`}
                  disabled={revoke.isPending}
                  onClick={() => setAsked(device)}
                >
                  Revoke
                </Button>
              ) : null}
            </div>
          </li>
        ))}
      </ul>
      <div className="sync-actions">
        <Button disabled={!syncOn} onClick={onAdd}>
          Add a device
        </Button>
        {!syncOn ? <span className="hint">Turn on sync first — pairing uses the same folder.</span> : null}
      </div>
      <Notice tone="warn" title="What revoking does">
        {`A revoked device can no longer submit trusted updates, and it stops syncing once it learns of the revocation. It keeps its copy of the vault, every item it had and the vault’s keys, which all devices share, so it can still read what is written to a sync folder it can reach. ${AFTER_REVOKING}`}
      </Notice>
      <NameDialog
        open={renaming !== null}
        onClose={() => setRenaming(null)}
        title="Rename device"
        label="Device name"
        current={renaming?.displayName ?? ''}
        limit={DEVICE_NAME_LIMIT}
        busy={rename.isPending}
        onRename={(name) => renaming && rename.run(renaming.id, name)}
      />
      <RevokeDialog device={asked} onClose={() => setAsked(null)} onRevoke={(id) => revoke.run(id)} />
    </Card>
  );
}

/** What a side of a conflict holds in one line: its title, or why there is none. */
export function sideTitle(title: string | null, updatedAt: string | null, where: 'here' | 'there'): string {
  if (title !== null) return title;
  if (updatedAt === null) return where === 'here' ? 'Deleted on this device' : 'Deleted on the other device';
  return 'Its title cannot be read';
}

export interface FieldDifference {
  name: string;
  /** What each side holds: its value, "hidden" for a sensitive one, null when that side has no such field. */
  local: string | null;
  remote: string | null;
  /** The id of each side's field when its value is hidden, for revealing it. */
  localHidden: string | null;
  remoteHidden: string | null;
}

const FIELD_LABELS = new Map(FIELD_TYPES);
// A value of a type that is always hidden is not shown even if it came with its field.
const isHidden = (f: FieldView) => f.isSensitive || alwaysSensitive(f.fieldType) || f.value === null;

/** The fields the two versions disagree on, one row per field name, in this device's order first.
 *  A value is shown only when the field is not sensitive (the core sends none of a sensitive one). */
export function fieldDifferences(conflict: ConflictView): FieldDifference[] {
  const nameOf = (f: FieldView) => (f.label !== '' ? f.label : (FIELD_LABELS.get(f.fieldType) ?? f.fieldType));
  const rows = new Map<string, FieldDifference>();
  const add = (f: FieldView, side: 'local' | 'remote') => {
    const row = rows.get(nameOf(f)) ?? { name: nameOf(f), local: null, remote: null, localHidden: null, remoteHidden: null };
    row[side] = isHidden(f) ? 'hidden' : f.value;
    row[side === 'local' ? 'localHidden' : 'remoteHidden'] = isHidden(f) ? f.id : null;
    rows.set(row.name, row);
  };
  for (const f of conflict.localFields) add(f, 'local');
  for (const f of conflict.remoteFields) add(f, 'remote');
  return [...rows.values()];
}

type Side = 'local' | 'remote';

/** One side's value of a differing field: a hidden one can be revealed for a while. */
function DifferenceCell({
  difference,
  side,
  revealed,
  onReveal,
  onHide,
}: {
  difference: FieldDifference;
  side: Side;
  revealed: string | undefined;
  onReveal: (fieldId: string) => void;
  onHide: (fieldId: string) => void;
}) {
  const value = difference[side];
  const hiddenId = side === 'local' ? difference.localHidden : difference.remoteHidden;
  if (value === null) return <td className="hint">not there</td>;
  if (hiddenId === null) return <td>{value}</td>;
  const where = side === 'local' ? 'on this device' : 'on the other device';
  return (
    <td>
      <span className={revealed !== undefined ? 'sync-difference-value mono pre' : 'sync-difference-value'}>{revealed ?? value}</span>{' '}
      <Button
        size="small"
        aria-label={`${revealed !== undefined ? 'Shown' : 'Reveal'}: ${difference.name} ${where}`}
        aria-pressed={revealed !== undefined}
        onClick={() => (revealed !== undefined ? onHide(hiddenId) : onReveal(hiddenId))}
      >
        {revealed !== undefined ? 'Shown' : 'Reveal'}
      </Button>
    </td>
  );
}

function ConflictPanel({ conflict, onResolve, busy }: { conflict: ConflictView; onResolve: (id: string, resolution: string) => void; busy: boolean }) {
  const title = conflict.localTitle ?? conflict.remoteTitle ?? 'Item';
  const differences = fieldDifferences(conflict);
  const { values, remember, forget } = useRevealed(conflict.id);
  const reveal = useVaultMutation(vaultApi.revealConflictField, {
    onSuccess: (value, [, side, fieldId]) => remember(`${side}/${fieldId}`, value),
  });
  const cell = (d: FieldDifference, side: Side) => (
    <DifferenceCell
      difference={d}
      side={side}
      revealed={values[`${side}/${side === 'local' ? d.localHidden : d.remoteHidden}`]}
      onReveal={(fieldId) => reveal.run(conflict.id, side, fieldId)}
      onHide={(fieldId) => forget(`${side}/${fieldId}`)}
    />
  );
  // The device that made the other version, by the name it has in this vault's device list.
  const otherDevice = conflict.remoteDeviceName ?? 'Other device';
  return (
    <li className="sync-entry">
      <strong>{`${title} changed in two places`}</strong>
      <div className="sync-sides">
        <div className="sync-side">
          <span className="field-label">This device</span>
          <span className="sync-side-title">{sideTitle(conflict.localTitle, conflict.localUpdatedAt, 'here')}</span>
          <span>{conflict.localUpdatedAt === null ? 'unknown time' : localDateTime(conflict.localUpdatedAt)}</span>
        </div>
        <div className="sync-side">
          <span className="field-label">{otherDevice}</span>
          <span className="sync-side-title">{sideTitle(conflict.remoteTitle, conflict.remoteUpdatedAt, 'there')}</span>
          <span>{conflict.remoteUpdatedAt === null ? 'unknown time' : localDateTime(conflict.remoteUpdatedAt)}</span>
        </div>
      </div>
      {differences.length > 0 ? (
        <table className="sync-differences">
          <caption className="field-label">Fields that differ</caption>
          <thead>
            <tr>
              <th scope="col">Field</th>
              <th scope="col">This device</th>
              <th scope="col">{otherDevice}</th>
            </tr>
          </thead>
          <tbody>
            {differences.map((d) => (
              <tr key={d.name}>
                <th scope="row">{d.name}</th>
                {cell(d, 'local')}
                {cell(d, 'remote')}
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {Object.keys(values).length > 0 ? <p className="hint">{`Revealed values hide again in ${REVEAL_SECONDS} seconds.`}</p> : null}
      <p className="hint">{`Detected ${localDateTime(conflict.detectedAt)}`}</p>
      <div className="sync-actions">
        <Button disabled={busy} onClick={() => onResolve(conflict.id, 'keep_local')}>
          Keep this device’s version
        </Button>
        <Button disabled={busy} onClick={() => onResolve(conflict.id, 'keep_remote')}>
          Keep the other version
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => onResolve(conflict.id, 'keep_both')}>
          Keep both
        </Button>
      </div>
    </li>
  );
}

function ConflictsCard({ conflicts }: { conflicts: ConflictView[] }) {
  const resolve = useSyncAction(
    (conflictId: string, resolution: string) => vaultApi.resolveConflict(conflictId, resolution),
    'Conflict resolved.',
  );
  return (
    <Card className="stack">
      <SectionHeading
        title="Conflicts"
        hint="Conflicts appear when the same item changed in two places. Nothing is discarded until you choose."
      />
      {conflicts.length === 0 ? (
        <EmptyState title="No conflicts" />
      ) : (
        <ul className="sync-list">
          {conflicts.map((conflict) => (
            <ConflictPanel key={conflict.id} conflict={conflict} onResolve={resolve.run} busy={resolve.isPending} />
          ))}
        </ul>
      )}
    </Card>
  );
}

export function SyncScreen() {
  const sync = useSyncStatusQuery();
  const devices = useDevicesQuery();
  const conflicts = useConflictsQuery();
  const pairing = usePairingState();
  const [adding, setAdding] = useState(false);
  const syncOn = sync.data?.enabled === true;
  return (
    <div className="screen sync-screen stack">
      <SyncCard status={sync.data} self={devices.data?.find((d) => d.isSelf)} />
      <DevicesCard devices={devices.data ?? []} syncOn={syncOn} onAdd={() => setAdding(true)} />
      <ConflictsCard conflicts={conflicts.data ?? []} />
      <PairingDialog open={adding} onClose={() => setAdding(false)} folder={sync.data?.target ?? ''} state={pairing} />
    </div>
  );
}
