// The record list: only the rows in view are built; the list box takes the arrow keys.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useRecordsQuery } from '../../client/queries';
import type { RecordSummary } from '../../client/schemas';
import { Badge, EmptyState } from '../../components/ui';
import { useVaultStore, vaultStore } from '../../store';
import {
  arrowTarget,
  counted,
  DEFAULT_VIEWPORT,
  emptyListText,
  ROW_HEIGHT,
  rowWindow,
  scrollFor,
  secondLine,
} from './listWindow';

function Row({ record, selected }: { record: RecordSummary; selected: boolean }) {
  const select = () => vaultStore.getState().selectRecord(record.id);
  return (
    <div
      id={`record-${record.id}`}
      role="option"
      aria-selected={selected}
      tabIndex={-1}
      className={selected ? 'record-row record-row-selected' : 'record-row'}
      style={{ height: ROW_HEIGHT }}
      onClick={select}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          e.stopPropagation();
          select();
        }
      }}
    >
      <div className="record-row-text">
        <div className="record-row-title">
          {record.title}
          {record.favourite ? (
            <span aria-label="Favourite" className="record-row-star">
              {' ★'}
            </span>
          ) : null}
        </div>
        <div className="record-row-sub">{secondLine(record.subtitle, record.recordType)}</div>
      </div>
      <div className="record-row-badges">
        {record.hasTotp ? <Badge tone="accent">2FA</Badge> : null}
        {record.attachmentCount > 0 ? <Badge>{counted(record.attachmentCount, 'file')}</Badge> : null}
        {record.archived ? <Badge tone="warn">Archived</Badge> : null}
        {record.trashed ? <Badge tone="bad">Trash</Badge> : null}
      </div>
    </div>
  );
}

export function RecordList() {
  const filter = useVaultStore((s) => s.filter);
  const selectedId = useVaultStore((s) => s.selectedRecordId);
  const list = useRecordsQuery(filter);
  const area = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(DEFAULT_VIEWPORT);
  const [offset, setOffset] = useState(0);

  useLayoutEffect(() => {
    const node = area.current;
    if (!node || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (node.clientHeight > 0) setHeight(node.clientHeight);
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, []);

  const records = list.data ?? [];
  const selectedIndex = records.findIndex((r) => r.id === selectedId);

  // A record chosen elsewhere (a health finding, a new item) is brought into view once; the user's
  // own scrolling is left alone after that.
  const broughtIntoView = useRef<string | null>(null);
  useEffect(() => {
    if (selectedIndex < 0 || broughtIntoView.current === selectedId) return;
    broughtIntoView.current = selectedId;
    const top = selectedIndex * ROW_HEIGHT;
    const node = area.current;
    const view = node ? node.scrollTop : offset;
    if (top >= view && top + ROW_HEIGHT <= view + height) return;
    const next = scrollFor(selectedIndex, height);
    if (node) node.scrollTop = next;
    setOffset(next);
  }, [selectedId, selectedIndex, height, offset]);

  if (list.isPending) return <div className="record-list-state">Loading…</div>;
  if (records.length === 0) {
    return (
      <div className="record-list-state">
        <EmptyState title="No items here" text={emptyListText(filter.query ?? null, filter.scope)} />
      </div>
    );
  }

  const { first, count } = rowWindow(offset, height, records.length);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const index = arrowTarget(selectedIndex, e.key, records.length);
    const target = records[index];
    if (!target) return;
    broughtIntoView.current = target.id;
    vaultStore.getState().selectRecord(target.id);
    const next = scrollFor(index, height);
    if (area.current) area.current.scrollTop = next;
    setOffset(next);
  };

  return (
    <div
      ref={area}
      role="listbox"
      aria-label="Records"
      tabIndex={0}
      aria-activedescendant={selectedIndex >= 0 ? `record-${selectedId}` : undefined}
      className="record-list"
      onScroll={(e) => setOffset(e.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
    >
      <div style={{ height: records.length * ROW_HEIGHT, position: 'relative' }}>
        <div style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>
          {records.slice(first, first + count).map((r) => (
            <Row key={r.id} record={r} selected={r.id === selectedId} />
          ))}
        </div>
      </div>
    </div>
  );
}
