// The unlocked vault: header, sidebar, the route's screen, shortcuts and the dialogs.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { vaultApi } from '../client/api';
import { afterLock } from '../client/lock';
import { useVaultMutation } from '../client/mutation';
import { prefetchRecordWindow, useFoldersQuery, useStatusQuery, useSyncStatusQuery, useTagsQuery } from '../client/queries';
import type { FolderView, SyncStatus } from '../client/schemas';
import { Badge, Button } from '../components/ui';
import { HealthScreen } from '../screens/health/HealthScreen';
import { SecurityLogScreen } from '../screens/security-log/SecurityLogScreen';
import { NewRecordScreen } from '../screens/editor/NewRecord';
import { GeneratorScreen } from '../screens/generator/Generator';
import { RecordsScreen } from '../screens/records/RecordsScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { SyncScreen } from '../screens/sync/SyncScreen';
import { defaultFilter, useVaultStore, vaultStore } from '../store';
import { RECORD_LIST_ID } from '../screens/records/listWindow';
import { folderTree } from '../folders';
import { flatNodes, GroupingList } from './Groupings';
import { NewFolderDialog } from './NewFolderDialog';
import { ReauthDialog } from './ReauthDialog';

const SEARCH_ID = 'global-search';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The modifier the shortcuts are read with on this platform, as its keyboard labels it. */
export function shortcutLabel(key: string, platform = navigator.platform || navigator.userAgent): string {
  return /Mac|iPhone|iPad/i.test(platform) ? `⌘${key}` : `Ctrl+${key}`;
}

export function syncBadge(sync: SyncStatus | undefined): { tone: 'warn' | 'neutral'; text: string } {
  if (!sync?.enabled) return { tone: 'neutral', text: 'Sync off' };
  if (sync.unresolvedConflicts > 0) return { tone: 'warn', text: plural(sync.unresolvedConflicts, 'conflict') };
  return { tone: 'neutral', text: sync.pendingPush > 0 ? `Sync on · ${sync.pendingPush} queued` : 'Sync on' };
}

function useLockAction() {
  const client = useQueryClient();
  return useVaultMutation(() => vaultApi.lock(), { onSuccess: () => afterLock(client) });
}

function Header({ onLock, navOpen, onToggleNav }: { onLock: () => void; navOpen: boolean; onToggleNav: () => void }) {
  const navigate = useNavigate();
  const client = useQueryClient();
  const { pathname } = useLocation();
  const query = useVaultStore((s) => s.filter.query);
  const status = useStatusQuery();
  const sync = useSyncStatusQuery();
  const badge = syncBadge(sync.data);
  const devices = status.data?.deviceCount ?? 1;
  return (
    <header className="header">
      {/* The first stop of the Tab key: straight to the list, past the header and the sidebar. */}
      <button
        type="button"
        className="skip-link"
        onClick={() => {
          if (pathname !== '/') navigate('/');
          // The list is there once the records screen shows.
          setTimeout(() => document.getElementById(RECORD_LIST_ID)?.focus());
        }}
      >
        Skip to the items
      </button>
      {/* Shown only where the window is too narrow for the sidebar beside the list and the record. */}
      <button
        type="button"
        className="icon-btn sidebar-toggle"
        aria-label={navOpen ? 'Hide navigation' : 'Show navigation'}
        aria-expanded={navOpen}
        aria-controls="vault-navigation"
        onClick={onToggleNav}
      >
        ☰
      </button>
      <div className="brand">
        <span className="brand-name">Quillfern Vault</span>
        <Badge tone="good">Unlocked</Badge>
      </div>
      <div className="search">
        <label htmlFor={SEARCH_ID} className="visually-hidden">
          Search items
        </label>
        <input
          id={SEARCH_ID}
          type="search"
          className="input search-input"
          placeholder={`Search  (${shortcutLabel('F')})`}
          autoComplete="off"
          spellCheck={false}
          value={query ?? ''}
          onChange={(e) => {
            const store = vaultStore.getState();
            const filter = { ...store.filter, query: e.target.value === '' ? null : e.target.value };
            if (pathname === '/') prefetchRecordWindow(client, filter);
            store.setFilter({ query: filter.query });
            // A search is shown by the record list, so typing elsewhere goes there.
            if (pathname !== '/') navigate('/');
          }}
          onKeyDown={(e) => {
            // Down moves into the results and Enter opens the first: both select the first result
            // and leave the keyboard in the list, where the arrow keys go on from there.
            if (e.key !== 'ArrowDown' && e.key !== 'Enter') return;
            const list = document.getElementById(RECORD_LIST_ID);
            if (!list) return;
            e.preventDefault();
            list.focus();
            list.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true }));
            // Enter opens it as Enter in the list does (it counts as used), once the list shows
            // it selected.
            if (e.key === 'Enter') setTimeout(() => list.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
          }}
        />
      </div>
      <div className="header-badges">
        <Badge tone={badge.tone}>{badge.text}</Badge>
        <Badge>{plural(devices, 'device')}</Badge>
      </div>
      <Button variant="primary" size="small" onClick={() => navigate('/records/new')}>
        Add item
      </Button>
      <Button size="small" className="pre" onClick={onLock}>
        {`Lock  (${shortcutLabel('L')})`}
      </Button>
    </header>
  );
}

const TYPE_ENTRIES: [string, string][] = [
  ['Logins', 'login'],
  ['Secure notes', 'secure_note'],
  ['Payment cards', 'payment_card'],
  ['Documents', 'document'],
  ['Identities', 'identity'],
  ['API keys', 'api_credential'],
  ['One-time passwords', 'totp'],
];

function Entry({
  label,
  count,
  current,
  onClick,
}: {
  label: string;
  count?: number;
  current: boolean;
  onClick: () => void;
}) {
  return (
    <li>
      <button
        type="button"
        className="nav-entry"
        aria-current={current ? 'page' : undefined}
        onClick={onClick}
      >
        <span className="nav-label">{label}</span>{' '}
        {count !== undefined ? <span className="nav-count">{count}</span> : null}
      </button>
    </li>
  );
}

function Sidebar({ onNewFolder, onChosen }: { onNewFolder: (parent: FolderView | null) => void; onChosen: () => void }) {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const filter = useVaultStore((s) => s.filter);
  const folders = useFoldersQuery();
  const tags = useTagsQuery();
  const onList = pathname === '/';
  const plainList =
    onList && !filter.favouritesOnly && filter.scope === 'active' && filter.folderId === null && filter.tagId === null;
  // The entries that stand for a filter are current only while the list shows it: on another
  // screen the entry of that screen is the one current, and only one entry ever is.
  const filterShown = (on: boolean) => onList && on;

  const show = (partial: Partial<typeof filter>, clearSelection = false) => {
    const store = vaultStore.getState();
    store.setFilter(partial);
    if (clearSelection) store.selectRecord(null);
    navigate('/');
  };
  const showType = (recordType: string | null) =>
    show(
      {
        recordType,
        favouritesOnly: defaultFilter.favouritesOnly,
        scope: defaultFilter.scope,
        folderId: null,
        tagId: null,
      },
      true,
    );
  const folderList = folders.data ?? [];
  const tagList = tags.data ?? [];

  return (
    <nav
      id="vault-navigation"
      className="sidebar"
      aria-label="Vault navigation"
      onClick={(e) => {
        if ((e.target as HTMLElement).closest('.nav-entry')) onChosen();
      }}
    >
      <h2 className="nav-heading">Items</h2>
      <ul>
        <Entry label="All items" current={plainList && filter.recordType === null} onClick={() => showType(null)} />
        {TYPE_ENTRIES.map(([label, type]) => (
          <Entry key={type} label={label} current={plainList && filter.recordType === type} onClick={() => showType(type)} />
        ))}
        <Entry
          label="Favourites"
          current={filterShown(filter.favouritesOnly)}
          onClick={() => show({ favouritesOnly: true, scope: 'active', recordType: null })}
        />
      </ul>

      <div className="nav-heading-row">
        <h2 className="nav-heading">Folders</h2>
        <button type="button" className="icon-btn" aria-label="New folder" onClick={() => onNewFolder(null)}>
          +
        </button>
      </div>
      {folderList.length === 0 ? (
        <p className="nav-empty">None yet</p>
      ) : (
        <GroupingList
          kind="folder"
          nodes={folderTree(folderList)}
          currentId={onList ? (filter.folderId ?? null) : null}
          onNewInside={onNewFolder}
          onShow={(f) => show({ folderId: f.id, recordType: null, scope: 'active', tagId: null })}
        />
      )}

      {tagList.length > 0 ? (
        <>
          <h2 className="nav-heading">Tags</h2>
          <GroupingList
            kind="tag"
            nodes={flatNodes(tagList)}
            currentId={onList ? (filter.tagId ?? null) : null}
            onShow={(t) => show({ tagId: t.id, folderId: null, recordType: null, scope: 'active' })}
          />
        </>
      ) : null}

      <h2 className="nav-heading">Vault</h2>
      <ul>
        <Entry label="Security health" current={pathname === '/health'} onClick={() => navigate('/health')} />
        <Entry
          label="Archive"
          current={filterShown(filter.scope === 'archived')}
          onClick={() => show({ scope: 'archived', recordType: null, folderId: null, tagId: null, favouritesOnly: false })}
        />
        <Entry
          label="Trash"
          current={filterShown(filter.scope === 'trashed')}
          onClick={() => show({ scope: 'trashed', recordType: null, folderId: null, tagId: null, favouritesOnly: false })}
        />
      </ul>

      <h2 className="nav-heading">More</h2>
      <ul>
        {(
          [
            ['Generator', '/generator'],
            ['Sync & devices', '/sync'],
            ['Security log', '/audit'],
            ['Settings', '/settings'],
          ] as const
        ).map(([label, route]) => (
          <Entry key={route} label={label} current={pathname === route} onClick={() => navigate(route)} />
        ))}
      </ul>
    </nav>
  );
}

/** Command or Control with l, f or n; the browser's own action for those keys is suppressed. */
function useShortcuts(onLock: () => void) {
  const navigate = useNavigate();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey)) return;
      if (e.key === 'l') onLock();
      else if (e.key === 'f') document.getElementById(SEARCH_ID)?.focus();
      else if (e.key === 'n') navigate('/records/new');
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigate, onLock]);
}

export function Shell() {
  const lock = useLockAction();
  const onLock = useCallback(() => lock.run(), [lock.run]);
  const [folderDialog, setFolderDialog] = useState(false);
  // The folder the new one goes inside, or none for a top-level folder; kept while the dialog closes.
  const [folderParent, setFolderParent] = useState<FolderView | null>(null);
  const [navOpen, setNavOpen] = useState(false);
  const { pathname } = useLocation();
  const main = useRef<HTMLElement>(null);
  const firstRoute = useRef(true);
  useShortcuts(onLock);

  useEffect(() => {
    if (firstRoute.current) {
      firstRoute.current = false;
      return;
    }
    // Every screen opens at its top; the region scrolls for all of them and would keep the place
    // of the screen before.
    if (main.current) main.current.scrollTop = 0;
    // A screen that focused a control of its own when it appeared (the type picker's filter) keeps it,
    // and so does the search box, which brings the list up while the user is still typing in it.
    const active = document.activeElement;
    if (active && active !== main.current && main.current?.contains(active)) return;
    if (active?.id === SEARCH_ID) return;
    main.current?.focus();
  }, [pathname]);

  return (
    <div className={navOpen ? 'shell shell-nav-open' : 'shell'}>
      <Header onLock={onLock} navOpen={navOpen} onToggleNav={() => setNavOpen(!navOpen)} />
      <div className="shell-body">
        <Sidebar
          onNewFolder={(parent) => {
            setFolderParent(parent);
            setFolderDialog(true);
          }}
          onChosen={() => setNavOpen(false)}
        />
        <main id="main-content" aria-label="Main content" tabIndex={-1} ref={main} className="main">
          <Routes>
            <Route path="/" element={<RecordsScreen />} />
            <Route path="/records/new" element={<NewRecordScreen />} />
            <Route path="/generator" element={<GeneratorScreen />} />
            <Route path="/health" element={<HealthScreen />} />
            <Route path="/audit" element={<SecurityLogScreen />} />
            <Route path="/sync" element={<SyncScreen />} />
            <Route path="/settings" element={<SettingsScreen />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </main>
      </div>
      <NewFolderDialog open={folderDialog} parent={folderParent} onClose={() => setFolderDialog(false)} />
      <ReauthDialog />
    </div>
  );
}
