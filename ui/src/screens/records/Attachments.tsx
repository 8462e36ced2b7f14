// The record's encrypted files: add, preview, export in plain form, delete (after a confirmation,
// since a deleted attachment cannot be brought back).
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { bridge, chooseFile, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { useSettingsQuery, useStatusQuery } from '../../client/queries';
import { useConfirmedFirst } from '../../client/reauthWindow';
import { recordChangeRefresh } from '../../client/refresh';
import type { AttachmentView } from '../../client/schemas';
import { Button, SectionHeading } from '../../components/ui';
import { Dialog } from '../../components/Dialog';
import { VaultIpcError, isVaultIpcError } from '../../client/errors';
import { fileSize } from '../../format';

const ATTACHMENT_REAUTH_REASON = 'Confirm your passphrase to write this file in plain form.';

// Raster images only: an SVG is a document and is not shown as a picture here.
const PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

type Preview = { name: string; kind: 'text'; text: string } | { name: string; kind: 'picture'; url: string } | { name: string; kind: 'none' };

function decodePreview(name: string, base64: string, mime: string | null): Preview {
  if (mime !== null && PICTURE_TYPES.includes(mime)) return { name, kind: 'picture', url: `data:${mime};base64,${base64}` };
  if (mime !== null && (mime.startsWith('text/') || mime === 'application/json')) {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    return { name, kind: 'text', text: new TextDecoder().decode(bytes) };
  }
  return { name, kind: 'none' };
}

const baseName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

/**
 * A file that could not be read says so in plain words, with its name, in place of the core's
 * technical text ("internal error: io: No such file or directory").
 */
export function unreadableFile(error: unknown, path: string): unknown {
  if (!isVaultIpcError(error)) return error;
  const said = `${error.message} ${error.payload.technical ?? ''}`;
  const name = `“${baseName(path)}”`;
  let message: string | null = null;
  if (/no such file|not found/i.test(said)) message = `${name} could not be found. It may have been moved, renamed or deleted.`;
  else if (error.code === 'PERMISSION_DENIED' || /permission denied/i.test(said))
    message = `${name} could not be read: this account is not allowed to open it.`;
  else if (error.code === 'INTERNAL' && /\bio:/.test(said)) message = `${name} could not be read.`;
  // A code of the interface's own, so that the sentence is shown as it is written here.
  return message === null ? error : new VaultIpcError({ ...error.payload, code: 'FILE_UNREADABLE', message });
}

// Sync carries an item's fields but never its files, so where a vault has other devices an item
// says that what it shows here is only this device's part.
const STAY_HERE = 'Attachments stay on the device that added them: files added on another device of this vault are not here';

export function Attachments({ recordId, attachments }: { recordId: string; attachments: AttachmentView[] }) {
  const client = useQueryClient();
  const otherDevices = (useStatusQuery().data?.deviceCount ?? 1) > 1;
  const [confirming, setConfirming] = useState<AttachmentView | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  // The list's rows count the files too.
  const refreshRecord = () => recordChangeRefresh(client);
  const add = useVaultMutation(
    (id: string, path: string) =>
      vaultApi.addAttachment(id, path).catch((e: unknown) => {
        throw unreadableFile(e, path);
      }),
    {
      successMessage: 'Attachment encrypted and stored.',
      onSuccess: refreshRecord,
    },
  );
  const exportFile = useVaultMutation(vaultApi.exportAttachment, {
    successMessage: 'Attachment written to disk in plain form.',
  });
  const remove = useVaultMutation(vaultApi.deleteAttachment, {
    successMessage: 'Attachment deleted.',
    onSuccess: refreshRecord,
  });

  const onAdd = async () => {
    const path = await chooseFile('Choose a file to attach');
    if (path) add.run(recordId, path);
  };
  const settings = useSettingsQuery().data;
  const confirmedFirst = useConfirmedFirst();
  // As the readable export: the passphrase, when the core will want it, before the save dialog.
  const onExport = (a: AttachmentView) =>
    confirmedFirst(settings?.reauthForExport !== false, ATTACHMENT_REAUTH_REASON, async () => {
      const path = chosenPath(await bridge.saveDialog({ defaultPath: a.displayName }));
      if (path) exportFile.run(a.id, path);
    });
  const previewOf = useVaultMutation(
    async (a: AttachmentView) => {
      const [content, mime] = await vaultApi.previewAttachment(a.id);
      return decodePreview(a.displayName, content, mime ?? a.mimeType);
    },
    { onSuccess: (p) => setPreview(p) },
  );

  return (
    <section className="attachments">
      <div className="section-row">
        <SectionHeading title="Attachments" level={3} />
        <Button size="small" onClick={() => void onAdd()}>
          Add file
        </Button>
      </div>
      {attachments.length === 0 ? (
        otherDevices ? (
          <p className="hint">{`No attachments on this device. ${STAY_HERE}.`}</p>
        ) : (
          <p className="hint">No attachments.</p>
        )
      ) : (
        <ul className="attachment-list">
          {attachments.map((a) => (
            <li key={a.id} className="attachment-row">
              <div>
                <div className="row-label">{a.displayName}</div>
                <div className="hint">{`${fileSize(a.sizeBytes)} · ${a.mimeType ?? 'unknown type'}`}</div>
              </div>
              <div className="row-actions">
                <Button size="small" onClick={() => previewOf.run(a)}>
                  Preview
                </Button>
                <Button size="small" onClick={() => onExport(a)}>
                  Export
                </Button>
                <Button size="small" variant="ghost" onClick={() => setConfirming(a)}>
                  Delete
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {otherDevices && attachments.length > 0 ? <p className="hint">{`${STAY_HERE}, and these do not reach the others.`}</p> : null}
      <Dialog
        open={confirming !== null}
        onClose={() => setConfirming(null)}
        title="Delete this attachment?"
        description="The encrypted file is removed from this item. It cannot be undone."
      >
        <div className="dialog-actions">
          <Button onClick={() => setConfirming(null)}>Cancel</Button>
          <Button
            variant="danger"
            onClick={() => {
              if (confirming) remove.run(confirming.id);
              setConfirming(null);
            }}
          >
            Delete
          </Button>
        </div>
      </Dialog>
      <Dialog open={preview !== null} onClose={() => setPreview(null)} title={preview?.name ?? ''} wide>
        {preview?.kind === 'text' ? <pre className="mono preview-text">{preview.text}</pre> : null}
        {preview?.kind === 'picture' ? <img className="preview-picture" src={preview.url} alt={preview.name} /> : null}
        {preview?.kind === 'none' ? <p className="hint">No preview for this type of file. Export it to open it.</p> : null}
        <div className="dialog-actions">
          <Button onClick={() => setPreview(null)}>Close</Button>
        </div>
      </Dialog>
    </section>
  );
}
