// The selected record: fields with reveal, copy, codes and links; attachments; the actions.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { bridge } from '../../bridge';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { useFoldersQuery, useRecordQuery, useSettingsQuery, useTagsQuery } from '../../client/queries';
import type { FieldView, RecordView } from '../../client/schemas';
import { Badge, Button, EmptyState, Notice } from '../../components/ui';
import { Dialog } from '../../components/Dialog';
import { Menu } from '../../components/Menu';
import { ShareDialog } from '../sharing/ShareDialog';
import { useVaultStore, vaultStore } from '../../store';
import { RecordEditor } from '../editor/RecordEditor';
import { recordTypeLabel } from '../editor/catalog';
import { Attachments } from './Attachments';
import { HistoryDialog } from './HistoryDialog';
import { folderPath } from '../../folders';
import { copyToast, localDateTime, MASK } from '../../format';
import { recordChangeRefresh } from '../../client/refresh';
import { REVEAL_SECONDS, useRevealed } from './reveal';
import { TotpDisplay } from './TotpDisplay';


async function openLink(url: string) {
  try {
    await bridge.openUrl(url);
  } catch {
    vaultStore.getState().toast('Could not open that link.', 'warn');
  }
}

function FieldRow({
  recordId,
  field,
  revealed,
  onReveal,
  onHide,
  confirmLinks,
}: {
  recordId: string;
  field: FieldView;
  revealed: string | undefined;
  onReveal: () => void;
  onHide: () => void;
  confirmLinks: boolean;
}) {
  const [linkAsked, setLinkAsked] = useState(false);
  const copy = useVaultMutation(vaultApi.copyField, {
    onSuccess: (seconds) => {
      vaultStore.getState().noteUsed(recordId);
      vaultStore.getState().toast(copyToast(seconds), 'good');
    },
  });
  const isTotp = field.fieldType === 'totp_secret';
  const url = field.fieldType === 'url' && !field.isSensitive ? field.value : null;
  let value;
  if (isTotp) value = <TotpDisplay recordId={recordId} fieldId={field.id} />;
  else if (field.isSensitive) value = <span className="mono pre">{revealed ?? MASK}</span>;
  else value = <span className="pre">{field.value ?? ''}</span>;
  return (
    <div className="field-row">
      <div className="field-row-label">{field.label !== '' ? field.label : field.fieldType}</div>
      <div className="field-row-value">{value}</div>
      <div className="row-actions">
        {field.isSensitive && !isTotp ? (
          <Button size="small" aria-pressed={revealed !== undefined} onClick={revealed !== undefined ? onHide : onReveal}>
            {revealed !== undefined ? 'Shown' : 'Reveal'}
          </Button>
        ) : null}
        <Button size="small" onClick={() => copy.run(recordId, field.id)}>
          Copy
        </Button>
        {url ? (
          <Button size="small" onClick={() => (confirmLinks ? setLinkAsked(true) : void openLink(url))}>
            Open
          </Button>
        ) : null}
      </div>
      {revealed !== undefined ? <p className="hint">{`Hides again in ${REVEAL_SECONDS} seconds.`}</p> : null}
      {url ? (
        <Dialog open={linkAsked} onClose={() => setLinkAsked(false)} title="Open this link?" description="This opens your default browser.">
          <p className="mono break">{url}</p>
          <div className="dialog-actions">
            <Button onClick={() => setLinkAsked(false)}>Cancel</Button>
            <Button
              variant="primary"
              onClick={() => {
                setLinkAsked(false);
                void openLink(url);
              }}
            >
              Open
            </Button>
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}

function DeleteDialog({ open, onClose, onDelete }: { open: boolean; onClose: () => void; onDelete: () => void }) {
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Delete permanently?"
      description="This destroys the keys for this item. It cannot be undone."
    >
      <Notice tone="warn" title="What deletion does and does not do">
        The item’s encryption keys are destroyed, so the stored ciphertext becomes unreadable and a deletion marker is
        queued for other devices. Copies you exported earlier, and devices that have not synced yet, are not affected.
      </Notice>
      <div className="dialog-actions">
        <Button onClick={onClose}>Cancel</Button>
        <Button variant="danger" onClick={onDelete}>
          Delete permanently
        </Button>
      </div>
    </Dialog>
  );
}

function Shown({ record, onEdit }: { record: RecordView; onEdit: () => void }) {
  const client = useQueryClient();
  const id = record.summary.id;
  const s = record.summary;
  const { values, remember, forget } = useRevealed(id);
  const settings = useSettingsQuery();
  const folders = useFoldersQuery().data ?? [];
  const tags = useTagsQuery().data ?? [];
  const folder = s.folderId ? folderPath(folders, s.folderId) : null;
  const tagNames = s.tagIds.map((t) => tags.find((tag) => tag.id === t)?.name).filter((n) => n !== undefined);
  const confirmLinks = settings.data?.confirmExternalLinks ?? true;
  const [history, setHistory] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [sharing, setSharing] = useState(false);
  const refresh = () => recordChangeRefresh(client);
  const reveal = useVaultMutation(vaultApi.revealField, {
    onSuccess: (value, [, fieldId]) => remember(fieldId, value),
  });
  const favourite = useVaultMutation(vaultApi.setFavourite, { onSuccess: refresh });
  const archive = useVaultMutation(vaultApi.archiveRecord, { onSuccess: refresh });
  const trash = useVaultMutation(vaultApi.trashRecord, { onSuccess: refresh });
  const duplicate = useVaultMutation(vaultApi.duplicateRecord, {
    successMessage: 'Duplicated.',
    onSuccess: async (copy) => {
      vaultStore.getState().selectRecord(copy.summary.id);
      await refresh();
    },
  });
  const purge = useVaultMutation(vaultApi.purgeRecord, {
    successMessage: 'Permanently deleted.',
    onSuccess: async () => {
      vaultStore.getState().selectRecord(null);
      setDeleting(false);
      await refresh();
    },
  });

  return (
    <div className="record-detail">
      <div className="detail-head">
        <h1 className="detail-title">{s.title}</h1>
        <div className="row-actions">
          <Button size="small" aria-pressed={s.favourite} onClick={() => favourite.run(id, !s.favourite)}>
            {s.favourite ? '★ Favourite' : '☆ Favourite'}
          </Button>
          <Button size="small" variant="primary" onClick={onEdit}>
            Edit
          </Button>
          <Menu label="More actions" items={[{ label: 'Share…', onSelect: () => setSharing(true) }]} />
        </div>
      </div>
      <div className="detail-badges">
        <Badge>{recordTypeLabel(s.recordType)}</Badge>
        {s.archived ? <Badge tone="warn">Archived</Badge> : null}
        {s.trashed ? <Badge tone="bad">In trash</Badge> : null}
        <Badge>{`Updated ${localDateTime(s.updatedAt)}`}</Badge>
        {folder !== null ? <Badge>{`Folder: ${folder}`}</Badge> : null}
        {tagNames.map((name) => (
          <Badge key={name}>{`Tag: ${name}`}</Badge>
        ))}
      </div>
      <div className="field-rows">
        {record.fields.map((f) => (
          <FieldRow
            key={f.id}
            recordId={id}
            field={f}
            revealed={values[f.id]}
            onReveal={() => reveal.run(id, f.id)}
            onHide={() => forget(f.id)}
            confirmLinks={confirmLinks}
          />
        ))}
      </div>
      <Attachments recordId={id} attachments={record.attachments} />
      <div className="detail-actions row-actions">
        <Button onClick={() => setHistory(true)}>History</Button>
        <Button onClick={() => duplicate.run(id)}>Duplicate</Button>
        <Button onClick={() => archive.run(id, !s.archived)}>{s.archived ? 'Unarchive' : 'Archive'}</Button>
        {s.trashed ? (
          <>
            <Button onClick={() => trash.run(id, false)}>Restore</Button>
            <Button variant="danger" onClick={() => setDeleting(true)}>
              Delete permanently
            </Button>
          </>
        ) : (
          <Button variant="ghost" onClick={() => trash.run(id, true)}>
            Move to trash
          </Button>
        )}
      </div>
      <HistoryDialog recordId={id} open={history} onClose={() => setHistory(false)} />
      <ShareDialog recordId={id} title={s.title} open={sharing} onClose={() => setSharing(false)} />
      <DeleteDialog open={deleting} onClose={() => setDeleting(false)} onDelete={() => purge.run(id)} />
    </div>
  );
}

export function RecordDetail() {
  const client = useQueryClient();
  const selectedId = useVaultStore((s) => s.selectedRecordId);
  const record = useRecordQuery(selectedId);
  const [editing, setEditing] = useState<string | null>(null);
  if (selectedId === null) {
    return <EmptyState title="Nothing selected" text="Choose an item on the left, or create a new one." />;
  }
  if (!record.data || record.data.summary.id !== selectedId) return <div className="record-list-state">Loading…</div>;
  // Edit mode belongs to the record it was opened for: another selection leaves it.
  if (editing === selectedId) {
    return (
      <RecordEditor
        key={selectedId}
        record={record.data}
        onDone={async () => {
          setEditing(null);
          await recordChangeRefresh(client);
        }}
        onCancel={() => setEditing(null)}
      />
    );
  }
  return <Shown key={selectedId} record={record.data} onEdit={() => setEditing(selectedId)} />;
}
