// The "Recently used" group above the list: the few records last opened or copied from, while the
// setting "Show recently used items" is on and the list shows every item (no search, filter or
// other scope, where they would not belong).
import { useEffect, useState } from 'react';
import { useRecordQuery, useSettingsQuery } from '../../client/queries';
import type { ListFilter } from '../../client/api';
import { useVaultStore, vaultStore } from '../../store';
import { secondLine } from './listWindow';

export const showsEverything = (f: ListFilter) =>
  (f.query ?? '') === '' && f.recordType === null && f.folderId === null && f.tagId === null && !f.favouritesOnly && f.scope === 'active';

function RecentRow({ id, selected }: { id: string; selected: boolean }) {
  const record = useRecordQuery(id);
  const summary = record.data?.summary;
  // A record gone from the vault, or in the trash, leaves the group.
  if (!summary || summary.trashed) return null;
  return (
    <li>
      <button
        type="button"
        className={selected ? 'record-row recent-row record-row-selected' : 'record-row recent-row'}
        aria-current={selected ? 'true' : undefined}
        onClick={() => vaultStore.getState().selectRecord(id)}
      >
        <span className="record-row-text">
          <span className="record-row-title" title={summary.title}>
            {summary.title}
          </span>
          <span className="record-row-sub">{secondLine(summary.subtitle, summary.recordType)}</span>
        </span>
      </button>
    </li>
  );
}

export function RecentlyUsed() {
  const settings = useSettingsQuery();
  const filter = useVaultStore((s) => s.filter);
  const selectedId = useVaultStore((s) => s.selectedRecordId);
  const shown = settings.data?.showRecent === true && showsEverything(filter);
  // The group is taken as it stands when it comes into view (the list shown, or every item chosen
  // again), not on every record opened: a record clicked in the list would otherwise join the
  // group and push the list down under the pointer.
  const [ids, setIds] = useState(() => vaultStore.getState().recentIds);
  useEffect(() => {
    if (shown) setIds(vaultStore.getState().recentIds);
  }, [shown]);
  if (!shown || ids.length === 0) return null;
  return (
    <section className="recent-group" aria-labelledby="recent-heading">
      <h2 id="recent-heading" className="recent-heading">
        Recently used
      </h2>
      <ul className="recent-list">
        {ids.map((id) => (
          <RecentRow key={id} id={id} selected={id === selectedId} />
        ))}
      </ul>
    </section>
  );
}
