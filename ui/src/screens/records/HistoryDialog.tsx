import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { Button } from '../../components/ui';
import { Dialog } from '../../components/Dialog';
import { localDateTime } from '../../format';
import { recordChangeRefresh } from './refresh';

type Revision = Awaited<ReturnType<typeof vaultApi.listRevisions>>[number];

export function HistoryDialog({ recordId, open, onClose }: { recordId: string; open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const [revisions, setRevisions] = useState<Revision[]>([]);
  useEffect(() => {
    if (!open) return;
    let current = true;
    setRevisions([]);
    vaultApi.listRevisions(recordId).then(
      (list) => current && setRevisions(list),
      () => current && setRevisions([]),
    );
    return () => {
      current = false;
    };
  }, [open, recordId]);
  const restore = useVaultMutation(vaultApi.restoreRevision, {
    successMessage: 'Earlier version restored.',
    onSuccess: async () => {
      onClose();
      await recordChangeRefresh(client);
    },
  });
  return (
    <Dialog open={open} onClose={onClose} title="Version history">
      {revisions.length === 0 ? (
        <p className="hint">No earlier versions recorded yet.</p>
      ) : (
        <ul className="revision-list">
          {revisions.map((r) => (
            <li key={r.id} className="revision-row">
              <div>
                <div className="row-label">{`Version ${r.revisionNumber}`}</div>
                <div className="hint">{`${localDateTime(r.createdAt)} · ${r.changeType}`}</div>
              </div>
              <Button size="small" onClick={() => restore.run(recordId, r.revisionNumber)}>
                Restore
              </Button>
            </li>
          ))}
        </ul>
      )}
      <p className="hint">Restoring an earlier version is itself recorded, so nothing is lost.</p>
    </Dialog>
  );
}
