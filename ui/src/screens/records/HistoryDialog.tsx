// The earlier versions of a record: each named by the change that made it, its content shown on
// request (hidden values only when revealed, and forgotten again), and restorable.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import type { RevisionContentView, RevisionView } from '../../client/schemas';
import { Button } from '../../components/ui';
import { Dialog } from '../../components/Dialog';
import { localDateTime, MASK } from '../../format';
import { recordChangeRefresh } from '../../client/refresh';
import { REVEAL_SECONDS, useRevealed } from './reveal';

/** The change kinds the core records, in words. */
export const CHANGE_WORDS: Readonly<Record<string, string>> = {
  create: 'Created',
  update: 'Edited',
  revision_restore: 'Restored from an earlier version',
};
export const changeWords = (changeType: string) => CHANGE_WORDS[changeType] ?? 'Changed';

/** What a version's line says: the change that made it, and when. A stored version carries the
 *  time and kind of the change that replaced it, so the change that made a version is the one the
 *  version before it carries; the first one carries its own creation. Where the version before
 *  says nothing of it (it is the creation, whose first edit stores nothing, or it is no longer
 *  kept), the version was made by an edit at a time not recorded: the line names the edit and
 *  says until when the version was current. */
export function versionLines(revisions: RevisionView[]): Map<string, string> {
  const oldestFirst = [...revisions].sort((a, b) => a.revisionNumber - b.revisionNumber);
  const lines = new Map<string, string>();
  oldestFirst.forEach((r, i) => {
    const before = i > 0 ? oldestFirst[i - 1] : undefined;
    if (r.changeType === 'create') lines.set(r.id, `${changeWords('create')} · ${localDateTime(r.createdAt)}`);
    else if (before && before.changeType !== 'create')
      lines.set(r.id, `${changeWords(before.changeType)} · ${localDateTime(before.createdAt)}`);
    else lines.set(r.id, `${changeWords('update')} · current until ${localDateTime(r.createdAt)}`);
  });
  return lines;
}

function VersionContent({
  recordId,
  content,
  revealed,
  onReveal,
  onHide,
}: {
  recordId: string;
  content: RevisionContentView;
  revealed: Record<string, string>;
  onReveal: (fieldId: string) => void;
  onHide: (fieldId: string) => void;
}) {
  const key = (fieldId: string) => `${recordId}/${content.revisionNumber}/${fieldId}`;
  return (
    <div className="revision-content" aria-label={`Contents of version ${content.revisionNumber}`} role="group">
      <div className="row-label">{content.title}</div>
      {content.fields.length === 0 ? <p className="hint">No fields.</p> : null}
      {content.fields.map((f) => {
        const hidden = f.isSensitive || f.value === null;
        const shown = revealed[key(f.id)];
        return (
          <div key={f.id} className="field-row">
            <div className="field-row-label">{f.label !== '' ? f.label : f.fieldType}</div>
            <div className="field-row-value">
              {hidden ? <span className="mono pre">{shown ?? MASK}</span> : <span className="pre">{f.value}</span>}
            </div>
            {hidden ? (
              <div className="row-actions">
                <Button size="small" aria-pressed={shown !== undefined} onClick={() => (shown !== undefined ? onHide(f.id) : onReveal(f.id))}>
                  {shown !== undefined ? 'Shown' : 'Reveal'}
                </Button>
              </div>
            ) : null}
            {shown !== undefined ? <p className="hint">{`Hides again in ${REVEAL_SECONDS} seconds.`}</p> : null}
          </div>
        );
      })}
    </div>
  );
}

function VersionList({ recordId, onClose }: { recordId: string; onClose: () => void }) {
  const client = useQueryClient();
  const [revisions, setRevisions] = useState<RevisionView[]>([]);
  const [contents, setContents] = useState<Record<number, RevisionContentView>>({});
  const [shown, setShown] = useState<number | null>(null);
  // Revealed values go with the list: closing the dialog forgets them.
  const { values, remember, forget } = useRevealed(recordId);
  useEffect(() => {
    let current = true;
    vaultApi.listRevisions(recordId).then(
      (list) => current && setRevisions(list),
      () => current && setRevisions([]),
    );
    return () => {
      current = false;
    };
  }, [recordId]);
  const restore = useVaultMutation(vaultApi.restoreRevision, {
    successMessage: 'Earlier version restored.',
    onSuccess: async () => {
      onClose();
      await recordChangeRefresh(client);
    },
  });
  const load = useVaultMutation(vaultApi.getRevision, {
    onSuccess: (content) => setContents((c) => ({ ...c, [content.revisionNumber]: content })),
  });
  const reveal = useVaultMutation(vaultApi.revealRevisionField, {
    onSuccess: (value, [id, number, fieldId]) => remember(`${id}/${number}/${fieldId}`, value),
  });
  const toggle = (n: number) => {
    if (shown === n) {
      setShown(null);
      return;
    }
    setShown(n);
    if (!contents[n]) load.run(recordId, n);
  };
  const lines = versionLines(revisions);
  return (
    <>
      {revisions.length === 0 ? (
        <p className="hint">No earlier versions recorded yet.</p>
      ) : (
        <ul className="revision-list">
          {revisions.map((r) => (
            <li key={r.id} className="revision-item">
              <div className="revision-row">
                <div>
                  <div className="row-label">{`Version ${r.revisionNumber}`}</div>
                  <div className="hint">{lines.get(r.id)}</div>
                </div>
                <div className="row-actions">
                  <Button size="small" aria-expanded={shown === r.revisionNumber} onClick={() => toggle(r.revisionNumber)}>
                    {shown === r.revisionNumber ? 'Hide contents' : 'Show contents'}
                  </Button>
                  <Button size="small" onClick={() => restore.run(recordId, r.revisionNumber)}>
                    Restore
                  </Button>
                </div>
              </div>
              {shown === r.revisionNumber && contents[r.revisionNumber] ? (
                <VersionContent
                  recordId={recordId}
                  content={contents[r.revisionNumber]}
                  revealed={values}
                  onReveal={(fieldId) => reveal.run(recordId, r.revisionNumber, fieldId)}
                  onHide={(fieldId) => forget(`${recordId}/${r.revisionNumber}/${fieldId}`)}
                />
              ) : null}
            </li>
          ))}
        </ul>
      )}
      <p className="hint">Restoring an earlier version is itself recorded, so nothing is lost.</p>
      <div className="dialog-actions">
        <Button onClick={onClose}>Close</Button>
      </div>
    </>
  );
}

export function HistoryDialog({ recordId, open, onClose }: { recordId: string; open: boolean; onClose: () => void }) {
  return (
    <Dialog open={open} onClose={onClose} title="Version history" wide fixedSize>
      <VersionList recordId={recordId} onClose={onClose} />
    </Dialog>
  );
}
