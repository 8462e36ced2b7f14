// The Sharing tab, for the one who receives: an identity of their own (its public key is what a
// sharer needs), and a share package opened with it, shown, then added to this vault as a new item.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { bridge, chooseFile, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { explainOr, packageFileConcerned } from '../../client/messages';
import { recordChangeRefresh } from '../../client/refresh';
import { IDENTITY_FILE_NAME, IdentityFileField, type IdentityFile } from '../../components/IdentityFileField';
import { Button, Card, Field, Notice, SectionHeading, TextInput } from '../../components/ui';
import { localDateTime, MASK } from '../../format';
import { vaultStore } from '../../store';
import { alwaysSensitive, FIELD_TYPES, RECORD_TYPES } from '../editor/catalog';
import { draftFromShare, readShareBody, type ShareBody } from './share';

const labelOf = (table: [string, string][], value: string) => table.find(([v]) => v === value)?.[1] ?? value;

function IdentityCard() {
  const [publicKey, setPublicKey] = useState<string | null>(null);
  const make = useVaultMutation(vaultApi.emergencyGenerateRecipient, {
    successMessage: 'Identity file saved. Keep it to yourself: it opens what is shared with you.',
    onSuccess: (key) => setPublicKey(key),
  });
  const start = async () => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: IDENTITY_FILE_NAME }));
    if (path) make.run(path);
  };
  return (
    <Card className="stack">
      <SectionHeading
        title="Your identity"
        hint="To receive an item from someone, make an identity once and send them its public key. The identity file stays with you."
      />
      <div>
        <Button disabled={make.isPending} onClick={() => void start()}>
          Create an identity
        </Button>
      </div>
      {publicKey !== null ? (
        <Field label="Public key to send" hint="Send this key to the person who shares with you. It opens nothing by itself.">
          <TextInput className="mono" readOnly value={publicKey} onFocus={(e) => e.currentTarget.select()} />
        </Field>
      ) : null}
    </Card>
  );
}

function Preview({ body }: { body: ShareBody }) {
  return (
    <div className="panel stack-tight">
      <p className="row-label">{body.title}</p>
      <p className="hint">{`${labelOf(RECORD_TYPES, body.record_type)} · shared ${localDateTime(body.shared_at)}`}</p>
      {body.fields.length === 0 ? (
        <p className="hint">No fields.</p>
      ) : (
        <dl className="facts">
          {body.fields.map((f, i) => (
            <div key={i} className="fact">
              <dt>{f.label !== '' ? f.label : labelOf(FIELD_TYPES, f.field_type)}</dt>
              {/* Hidden values stay hidden here too; they are in the item once it is added. */}
              <dd className={alwaysSensitive(f.field_type) ? 'mono' : 'pre'}>{alwaysSensitive(f.field_type) ? MASK : f.value}</dd>
            </div>
          ))}
        </dl>
      )}
    </div>
  );
}

function OpenCard() {
  const client = useQueryClient();
  const [packagePath, setPackagePath] = useState<string | null>(null);
  const [identity, setIdentity] = useState<IdentityFile | null>(null);
  const [body, setBody] = useState<ShareBody | null>(null);
  const [packageError, setPackageError] = useState<string | null>(null);
  const [identityError, setIdentityError] = useState<string | null>(null);
  const open = useVaultMutation(vaultApi.shareOpenPackage, {
    onSuccess: (text) => {
      // The identity's secret keys are not kept once they did their work.
      setIdentity(null);
      const read = readShareBody(text);
      if (read === null) vaultStore.getState().toast('That package opened, but what it holds cannot be read.', 'bad');
      setBody(read);
    },
  });
  const add = useVaultMutation((b: ShareBody) => vaultApi.createRecord(draftFromShare(b)), {
    successMessage: 'Shared item added to this vault.',
    onSuccess: async (created) => {
      setBody(null);
      vaultStore.getState().selectRecord(created.summary.id);
      await recordChangeRefresh(client);
    },
  });
  const choosePackage = async () => {
    const path = await chooseFile('Choose the share package');
    if (path) {
      setPackagePath(path);
      setPackageError(null);
      setBody(null);
    }
  };
  return (
    <Card className="stack">
      <SectionHeading title="Open a share package" hint="Opens a package that was shared to your identity, and shows it before anything is added." />
      <Field label="Package file" error={packageError}>
        <TextInput readOnly placeholder="No file chosen" value={packagePath ?? ''} />
      </Field>
      <div>
        <Button onClick={() => void choosePackage()}>Choose the package</Button>
      </div>
      <IdentityFileField
        value={identity}
        error={identityError}
        onRead={(file) => {
          setIdentity(file);
          setIdentityError(null);
          setBody(null);
        }}
      />
      <div>
        <Button
          variant="primary"
          disabled={packagePath === null || identity === null || open.isPending}
          onClick={() => {
            if (!packagePath || !identity) return;
            setPackageError(null);
            setIdentityError(null);
            open.runWith(
              {
                shownBeside: (e) => packageFileConcerned(e) !== null,
                onError: (e) => {
                  const which = packageFileConcerned(e);
                  if (which !== null) (which === 'package' ? setPackageError : setIdentityError)(explainOr(e, ''));
                },
              },
              packagePath,
              identity.text,
            );
          }}
        >
          Open package
        </Button>
      </div>
      {body ? (
        <>
          <Preview body={body} />
          <div className="dialog-actions">
            <Button onClick={() => setBody(null)}>Cancel</Button>
            <Button variant="primary" disabled={add.isPending} onClick={() => add.run(body)}>
              Add to this vault
            </Button>
          </div>
        </>
      ) : null}
      <Notice>Adding makes a new item of this vault; later changes by the sender do not reach it.</Notice>
    </Card>
  );
}

export function SharingTab() {
  return (
    <div className="stack">
      <IdentityCard />
      <OpenCard />
    </div>
  );
}
