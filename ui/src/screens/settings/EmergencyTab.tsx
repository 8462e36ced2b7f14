// The Emergency access tab: a recipient identity for a trusted person, grants with a waiting
// period, and each grant's way through its states: a request recorded when the person asks, the
// package released once the wait is over, or the grant cancelled (refused) before that.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useState } from 'react';
import { bridge, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import type { EmergencyGrantView } from '../../client/schemas';
import { IDENTITY_FILE_NAME } from '../../components/IdentityFileField';
import { Busy, Button, Card, EmptyState, Field, Notice, SectionHeading, Select, TextInput } from '../../components/ui';
import { vaultStore } from '../../store';
import { useBusyAction } from './busyAction';
import { ConfirmDialog } from './ConfirmDialog';
import {
  canCancel,
  canRequest,
  DAY_SECONDS,
  grantLine,
  PACKAGE_FILE_NAME,
  remainingText,
  secondsLeft,
  WAITING_PERIODS,
} from './grants';

/** The current time, moving every second while `ticking`. */
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!ticking) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

// The safe way round first: the recipient makes the identity and sends only its public key, as
// for sharing; an identity made here leaves its secret keys in a file that has to be handed over.
export const RECIPIENT_KEY_HINT =
  'Ask your recipient for the public key of an identity of their own: they make one in Settings → Sharing with “Create an identity” and send you the key. The identity file that opens the package then never leaves them.';
export const OWNER_MADE_WARNING =
  'You can make the identity here instead. The file it saves holds the recipient’s secret keys, unencrypted: anyone with a copy can open a released package. Hand it over in person or over a channel you trust, and keep no copy.';

function SetupCard({ onCreated }: { onCreated: () => void }) {
  const client = useQueryClient();
  const [key, setKey] = useState('');
  const [label, setLabel] = useState('');
  const [days, setDays] = useState('7');
  const identity = useBusyAction(vaultApi.emergencyGenerateRecipient, {
    onSuccess: (publicKey) => {
      setKey(publicKey);
      vaultStore.getState().toast('Identity file saved. Give that file to your recipient and keep no copy.', 'neutral');
    },
  });
  const create = useBusyAction(vaultApi.emergencyCreate, {
    successMessage: 'Emergency access configured.',
    onSuccess: async () => {
      setKey('');
      setLabel('');
      onCreated();
      await client.invalidateQueries({ queryKey: queryKeys.status });
    },
  });
  const makeIdentity = async () => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: IDENTITY_FILE_NAME }));
    if (path) identity.run(path);
  };
  const busy = identity.busy || create.busy;
  return (
    <Card className="stack">
      <SectionHeading
        title="Emergency access"
        hint="Give a trusted person a way in after a delay you choose. When they ask you, record the request here on this device; the delay starts then, and you can cancel until it is over. Then release the package to them: with it and their identity file they open this vault from its unlock screen and set a new passphrase."
      />
      <Notice title="How this works in this version">
        The delay is enforced on this device — there is no Quillfern server to notify anyone, so you must be able to
        open this app during the waiting period to refuse a request. No operator override exists: only the recipient’s
        own key can open the released package.
      </Notice>
      <Field label="Recipient public key" hint={RECIPIENT_KEY_HINT}>
        <TextInput className="mono" value={key} disabled={create.busy} onChange={(e) => setKey(e.target.value)} />
      </Field>
      <div className="stack-tight">
        <p className="row-label">No identity of their own?</p>
        <Notice tone="warn">{OWNER_MADE_WARNING}</Notice>
        <div>
          <Button disabled={busy} onClick={() => void makeIdentity()}>
            Create a recipient identity
          </Button>
        </div>
      </div>
      <Field label="Who is this?">
        <TextInput placeholder="e.g. Partner" value={label} disabled={create.busy} onChange={(e) => setLabel(e.target.value)} />
      </Field>
      <div className="setting-row">
        <span className="row-label">Waiting period</span>
        <Select label="Waiting period" value={days} options={WAITING_PERIODS} onChange={setDays} />
      </div>
      <div className="action-row" aria-busy={create.busy}>
        <Button
          variant="primary"
          disabled={busy || key.trim() === '' || label.trim() === ''}
          onClick={() => create.run(key.trim(), label.trim(), Number(days) * DAY_SECONDS)}
        >
          Set up emergency access
        </Button>
        {create.busy ? <Busy>Setting up…</Busy> : null}
      </div>
    </Card>
  );
}

type Asking = { kind: 'cancel' | 'release'; grant: EmergencyGrantView } | null;

function GrantRow({
  grant,
  now,
  busy,
  onRequest,
  onAsk,
}: {
  grant: EmergencyGrantView;
  now: number;
  busy: boolean;
  onRequest: (g: EmergencyGrantView) => void;
  onAsk: (a: Asking) => void;
}) {
  const left = secondsLeft(grant, now);
  return (
    <li className="grant-row">
      <div className="stack-tight">
        <div className="row-label">{grant.recipientLabel}</div>
        <div className="hint">{grantLine(grant)}</div>
        {left !== null ? (
          <div className={left > 0 ? 'text-warn' : 'hint'} aria-live="polite">
            {left > 0
              ? `${remainingText(left)} left to refuse; after that the package can be released.`
              : 'The waiting period is over: the package can be released.'}
          </div>
        ) : null}
      </div>
      <div className="row-actions">
        {canRequest(grant) ? (
          <Button size="small" disabled={busy} onClick={() => onRequest(grant)}>
            Record a request
          </Button>
        ) : null}
        {left !== null ? (
          <Button
            size="small"
            variant="primary"
            disabled={busy || left > 0}
            onClick={() => onAsk({ kind: 'release', grant })}
          >
            Release package
          </Button>
        ) : null}
        {canCancel(grant) ? (
          <Button size="small" variant="danger" disabled={busy} onClick={() => onAsk({ kind: 'cancel', grant })}>
            Cancel
          </Button>
        ) : null}
      </div>
    </li>
  );
}

function GrantsCard({
  grants,
  reading,
  reload,
}: {
  grants: EmergencyGrantView[];
  reading: boolean;
  reload: () => Promise<void>;
}) {
  const [asking, setAsking] = useState<Asking>(null);
  const now = useNow(grants.some((g) => g.status === 'requested'));
  const request = useBusyAction(vaultApi.emergencyRequest, {
    successMessage: 'Request recorded. The waiting period has started.',
    onSuccess: reload,
  });
  const cancel = useBusyAction(vaultApi.emergencyCancel, { successMessage: 'Grant cancelled.', onSuccess: reload });
  const release = useBusyAction(vaultApi.emergencyExport, {
    successMessage: 'Emergency package written. Give it to your recipient.',
    onSuccess: reload,
  });
  const busy = request.busy || cancel.busy || release.busy;
  const releaseTo = async (g: EmergencyGrantView) => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: PACKAGE_FILE_NAME }));
    if (path) release.run(g.id, path);
  };
  return (
    <Card className="stack">
      <div className="card-head">
        <SectionHeading title="Existing grants" />
        <Button size="small" disabled={reading} onClick={() => void reload()}>
          Refresh
        </Button>
      </div>
      {grants.length === 0 ? (
        <EmptyState title="None configured." />
      ) : (
        <ul className="grant-list" aria-busy={busy}>
          {grants.map((g) => (
            <GrantRow key={g.id} grant={g} now={now} busy={busy} onRequest={(x) => request.run(x.id)} onAsk={setAsking} />
          ))}
        </ul>
      )}
      {request.busy ? <Busy>Recording the request…</Busy> : null}
      {cancel.busy ? <Busy>Cancelling…</Busy> : null}
      {release.busy ? <Busy>Writing the package…</Busy> : null}
      <ConfirmDialog
        open={asking?.kind === 'cancel'}
        title={`Cancel emergency access for ${asking?.grant.recipientLabel ?? ''}?`}
        confirmLabel="Cancel the grant"
        cancelLabel="Keep it"
        onClose={() => setAsking(null)}
        onConfirm={() => asking && cancel.run(asking.grant.id)}
      >
        <p>
          {`${asking?.grant.recipientLabel ?? ''} will no longer be able to receive this vault's emergency package. This cannot be undone: to give access again, set up a new grant and a new recipient identity.`}
        </p>
      </ConfirmDialog>
      <ConfirmDialog
        open={asking?.kind === 'release'}
        title={`Release the emergency package to ${asking?.grant.recipientLabel ?? ''}?`}
        confirmLabel="Choose location and release"
        onClose={() => setAsking(null)}
        onConfirm={() => asking && void releaseTo(asking.grant)}
      >
        <p>
          {`The package holds the key to this whole vault, sealed so that only ${asking?.grant.recipientLabel ?? ''}'s identity file opens it. Once written it cannot be taken back, and the grant is complete.`}
        </p>
      </ConfirmDialog>
    </Card>
  );
}

export function EmergencyTab({ active }: { active: boolean }) {
  const [grants, setGrants] = useState<EmergencyGrantView[]>([]);
  const [reading, setReading] = useState(false);
  const reload = useCallback(async () => {
    setReading(true);
    try {
      setGrants(await vaultApi.emergencyList());
    } catch {
      setGrants([]);
    } finally {
      setReading(false);
    }
  }, []);
  // Read each time the tab is shown, not through the cache.
  useEffect(() => {
    if (active) void reload();
  }, [active, reload]);
  return (
    <div className="stack">
      <SetupCard onCreated={() => void reload()} />
      <GrantsCard grants={grants} reading={reading} reload={reload} />
    </div>
  );
}
