// The record list: only the rows in view are built, and only a few blocks around them are read
// from the core (the list of a large vault is never carried whole); the list box takes the arrow
// keys.
import { memo, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useRecordPositionQuery, useRecordWindowQuery, useStatusQuery } from '../../client/queries';
import type { RecordSummary } from '../../client/schemas';
import { Badge, EmptyState } from '../../components/ui';
import { counted } from '../../format';
import { useVaultStore, vaultStore } from '../../store';
import {
  DEFAULT_VIEWPORT,
  emptyListText,
  fetchWindow,
  isListKey,
  keyTarget,
  RECORD_LIST_ID,
  ROW_HEIGHT,
  rowWindow,
  scrollFor,
  secondLine,
} from './listWindow';

// A row is built again only when its record or its selection changes, not for every key typed in
// the search box while the list waits for the answer.
const Row = memo(function Row({ record, selected }: { record: RecordSummary; selected: boolean }) {
  const select = () => vaultStore.getState().selectRecord(record.id);
  return (
    <div
      id={`record-${record.id}`}
      role="option"
      aria-selected={selected}
      // Not focusable itself: a click focuses the list box, so the focus never goes away with a
      // row that scrolls out of the rows built.
      className={selected ? 'record-row record-row-selected' : 'record-row'}
      style={{ height: ROW_HEIGHT }}
      onClick={select}
    >
      <div className="record-row-text">
        {/* A title cut short with "…" is read whole from its tooltip. */}
        <div className="record-row-title" title={record.title}>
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
});

export function RecordList() {
  const filter = useVaultStore((s) => s.filter);
  const selectedId = useVaultStore((s) => s.selectedRecordId);
  const status = useStatusQuery().data;
  const awaitingSync = status !== undefined && !status.syncEnabled && status.deviceCount > 1;
  const area = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(DEFAULT_VIEWPORT);
  const [offset, setOffset] = useState(0);
  // An index the arrow keys moved to before its row was read: selected once it arrives.
  const [pendingIndex, setPendingIndex] = useState<number | null>(null);

  const wanted = rowWindow(offset, height, Number.POSITIVE_INFINITY);
  const part = fetchWindow(wanted.first, wanted.count);
  const list = useRecordWindowQuery(filter, part.offset, part.count);
  const data = list.data;
  const total = data?.total ?? 0;
  const showsRows = !list.isPending && data !== undefined && total > 0;

  // Measured from the moment the list box is there: while the first answer is on its way, or
  // while the list is empty, the screen shows a text in its place, and a height never measured
  // would put the rows the arrow keys move to below the part in view.
  useLayoutEffect(() => {
    const node = area.current;
    if (!node || typeof ResizeObserver === 'undefined') return;
    const measure = () => {
      if (node.clientHeight > 0) setHeight(node.clientHeight);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    return () => observer.disconnect();
  }, [showsRows]);
  const rowAt = (index: number): RecordSummary | undefined =>
    data && index >= data.offset ? data.items[index - data.offset] : undefined;

  const loadedAt = data && selectedId !== null ? data.items.findIndex((r) => r.id === selectedId) : -1;
  // A selected record outside the rows read is looked up in the whole list by the core.
  const position = useRecordPositionQuery(filter, selectedId, data !== undefined && !list.isPlaceholderData && loadedAt < 0);
  const selectedIndex =
    data && loadedAt >= 0 ? data.offset + loadedAt : loadedAt < 0 && typeof position.data === 'number' ? position.data : -1;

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

  const scrollTo = (next: number) => {
    if (area.current) area.current.scrollTop = next;
    setOffset(next);
  };
  // The arrow keys pass over records on the way to one: they show each, but only a record the
  // user stays with (a click, Enter) counts as used.
  const select = (target: RecordSummary, passing = false) => {
    broughtIntoView.current = target.id;
    if (passing) vaultStore.getState().showRecord(target.id);
    else vaultStore.getState().selectRecord(target.id);
  };

  // The detail shows only a record of the list: once the list of a new filter has arrived, a
  // selection it does not hold goes.
  const toCheck = useVaultStore((s) => s.selectionToCheck);
  const settled = data !== undefined && !list.isPlaceholderData;
  const found = selectedIndex >= 0;
  const missing = settled && loadedAt < 0 && position.isSuccess && position.data === null;
  useEffect(() => {
    if (!toCheck || selectedId === null) return;
    if (settled && found) vaultStore.getState().selectionKept();
    else if (missing) vaultStore.getState().selectRecord(null);
  }, [toCheck, selectedId, settled, found, missing]);

  // Enter pressed while a move waits: the record moved to is opened once it arrives.
  const openPending = useRef(false);
  // The new result may be shorter than the list the keys were pressed over.
  const pendingAt = pendingIndex !== null && settled ? Math.min(pendingIndex, total - 1) : -1;
  const pendingRow = pendingAt >= 0 ? rowAt(pendingAt) : undefined;
  useEffect(() => {
    if (!pendingRow) return;
    setPendingIndex(null);
    select(pendingRow, !openPending.current);
    openPending.current = false;
  }, [pendingRow]);
  // A new filter drops a move that was waiting for the old list.
  useEffect(() => {
    setPendingIndex(null);
    openPending.current = false;
  }, [filter]);

  if (list.isPending) return <div className="record-list-state">Loading…</div>;
  if (!data || total === 0) {
    return (
      <div className="record-list-state">
        <EmptyState title="No items here" text={emptyListText(filter.query ?? null, filter.scope, awaitingSync)} />
      </div>
    );
  }

  const { first, count } = rowWindow(offset, height, total);

  // While a new result is on its way the rows shown are the old one's: a key pressed then moves
  // within the new result once it is there, never to a record it may not hold.
  const stale = list.isPlaceholderData;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && (pendingIndex !== null || stale)) {
      e.preventDefault();
      if (pendingIndex !== null) openPending.current = true;
      return;
    }
    if (e.key === 'Enter' && selectedIndex >= 0 && selectedId !== null) {
      // Enter opens the record the arrow keys came to.
      e.preventDefault();
      vaultStore.getState().selectRecord(selectedId);
      return;
    }
    if (!isListKey(e.key)) return;
    // The list moves the selection itself; the browser's own scrolling would leave it behind.
    e.preventDefault();
    const from = pendingIndex ?? (stale ? -1 : selectedIndex);
    const index = keyTarget(from, e.key, total, Math.floor(height / ROW_HEIGHT) - 1);
    if (index < 0) return;
    const target = stale ? undefined : rowAt(index);
    if (target) {
      setPendingIndex(null);
      select(target, true);
    } else {
      setPendingIndex(index);
    }
    scrollTo(scrollFor(index, height));
  };

  const rows = [];
  for (let index = first; index < first + count; index += 1) {
    const record = rowAt(index);
    rows.push(
      record ? (
        <Row key={record.id} record={record} selected={record.id === selectedId} />
      ) : (
        // A row not read yet keeps its place until its part of the list arrives.
        <div key={`pending-${index}`} className="record-row record-row-pending" style={{ height: ROW_HEIGHT }} aria-hidden="true" />
      ),
    );
  }

  return (
    <div
      ref={area}
      id={RECORD_LIST_ID}
      role="listbox"
      aria-label="Records"
      tabIndex={0}
      aria-activedescendant={selectedIndex >= 0 ? `record-${selectedId}` : undefined}
      aria-busy={list.isPlaceholderData}
      className="record-list"
      onScroll={(e) => setOffset(e.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
    >
      <div style={{ height: total * ROW_HEIGHT, position: 'relative' }}>
        <div style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>{rows}</div>
      </div>
    </div>
  );
}
