// The Import & export tab: another program's export read into a preview (every row, duplicates
// marked, the reader's notes) before anything is written, and readable exports, written only
// after the user has agreed to a file of secrets in the clear.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { bridge, chooseFile, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import type { ImportPreview, ImportResult } from '../../client/schemas';
import {
  Badge,
  Busy,
  Button,
  Card,
  CheckboxRow,
  Notice,
  SectionHeading,
  Select,
  type SelectOption,
} from '../../components/ui';
import { isWrongFormat } from '../../client/messages';
import { besideField } from '../../client/mutation';
import { useSettingsQuery } from '../../client/queries';
import { useConfirmedFirst } from '../../client/reauthWindow';
import { vaultStore } from '../../store';
import { useBusyAction } from './busyAction';
import { ConfirmDialog } from './ConfirmDialog';
import {
  duplicateCount,
  foundText,
  importButtonText,
  importedText,
  PREVIEW_HEIGHT,
  PREVIEW_ROW_HEIGHT,
  previewWindow,
} from './previewRows';

export const IMPORT_FORMATS: SelectOption[] = [
  { value: 'generic_csv', label: 'Generic CSV' },
  { value: 'bitwarden_json', label: 'Bitwarden (JSON)' },
  { value: 'quillfern_json', label: 'Quillfern export (JSON)' },
  { value: 'lastpass_csv', label: 'LastPass (CSV)' },
  { value: 'onepassword_csv', label: '1Password (CSV)' },
  { value: 'keepass_csv', label: 'KeePass (CSV)' },
  { value: 'dashlane_csv', label: 'Dashlane (CSV)' },
  { value: 'chrome_csv', label: 'Chrome / Edge (CSV)' },
  { value: 'firefox_csv', label: 'Firefox (CSV)' },
  { value: 'safari_csv', label: 'Safari (CSV)' },
];

export const DUPLICATE_CHOICES: SelectOption[] = [
  { value: 'skip', label: 'Skip them' },
  { value: 'import', label: 'Import anyway as separate items' },
  { value: 'replace', label: 'Replace the existing item' },
];

export const EXPORT_REAUTH_REASON = 'Confirm your passphrase to write a readable export.';

/** Said in the export dialog, for the CSV export, whose cells are written exactly as stored. */
export const CSV_FORMULA_NOTE =
  'Cells are written exactly as stored: a spreadsheet may run a cell that begins with =, +, -, @, a tab or a carriage return as a formula. Open the file in a text editor, or import it with formulas turned off.';

/**
 * What each export holds and what it does not, said before the file is written: none holds
 * everything the vault does, so nobody should delete the vault believing the file is a copy of it.
 */
export const EXPORTS = [
  {
    format: 'csv',
    label: 'CSV (logins)',
    fileName: 'quillfern-export.csv',
    holds:
      'The file holds logins only: title, web address, user name, password, one-time password and notes. Other kinds of item, further fields, folders, tags, attachments, history and devices are not in it.',
  },
  {
    format: 'json',
    label: 'JSON (everything)',
    fileName: 'quillfern-export.json',
    holds:
      'The file holds every item with its fields, folder, tags, favourite mark, archive and trash state and times, and imports back here as “Quillfern export (JSON)”. It does not hold attachments, the items’ history, devices and sync, shared items, emergency access, the security log or this vault’s settings. Keep the vault, or an encrypted backup, for those.',
  },
  {
    format: 'markdown',
    label: 'Markdown',
    fileName: 'quillfern-export.md',
    holds:
      'The file holds every item’s title, kind and fields, to be read, not imported. Folders, tags, favourite marks, archive and trash state, attachments, history and devices are not in it.',
  },
] as const;

type ExportChoice = (typeof EXPORTS)[number];

const invalidateRecords = (client: ReturnType<typeof useQueryClient>) =>
  Promise.all([
    client.invalidateQueries({ queryKey: queryKeys.allRecords }),
    client.invalidateQueries({ queryKey: queryKeys.allRecord }),
    client.invalidateQueries({ queryKey: queryKeys.folders }),
    client.invalidateQueries({ queryKey: queryKeys.tags }),
  ]);

function PreviewTable({ preview }: { preview: ImportPreview }) {
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(PREVIEW_HEIGHT);
  const rows = preview.rows;
  const { first, count } = previewWindow(scrollTop, height, rows.length);
  const after = rows.length - first - count;
  return (
    <div
      className="preview-scroll"
      style={{ maxHeight: PREVIEW_HEIGHT }}
      tabIndex={0}
      aria-label="Rows to import"
      onScroll={(e) => {
        setScrollTop(e.currentTarget.scrollTop);
        if (e.currentTarget.clientHeight > 0) setHeight(e.currentTarget.clientHeight);
      }}
    >
      <table className="preview-table" aria-rowcount={rows.length + 1}>
        <thead>
          <tr>
            <th scope="col">Title</th>
            <th scope="col">Username</th>
            <th scope="col">Has password</th>
            <th scope="col">Status</th>
          </tr>
        </thead>
        <tbody>
          {first > 0 ? <tr aria-hidden="true" style={{ height: first * PREVIEW_ROW_HEIGHT }} /> : null}
          {rows.slice(first, first + count).map((r) => (
            <tr key={r.index} aria-rowindex={r.index + 2} style={{ height: PREVIEW_ROW_HEIGHT }}>
              <td title={r.title}>{r.title}</td>
              <td title={r.username ?? undefined}>{r.username ?? '—'}</td>
              <td>{r.hasPassword ? 'Yes' : 'No'}</td>
              <td>{r.duplicateOf !== null ? <Badge tone="warn">Duplicate</Badge> : <Badge tone="good">New</Badge>}</td>
            </tr>
          ))}
          {after > 0 ? <tr aria-hidden="true" style={{ height: after * PREVIEW_ROW_HEIGHT }} /> : null}
        </tbody>
      </table>
    </div>
  );
}

function ImportCard() {
  const client = useQueryClient();
  const [format, setFormat] = useState('generic_csv');
  const [dedupe, setDedupe] = useState('skip');
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [askReplace, setAskReplace] = useState(false);
  // A file that does not read in the chosen format is said beside the format.
  const [formatError, setFormatError] = useState<string | null>(null);
  const read = useBusyAction(vaultApi.importPreview, {
    onSuccess: (p) => {
      setResult(null);
      setPreview(p);
    },
  });
  const commit = useBusyAction(vaultApi.importCommit, {
    onSuccess: async (r) => {
      setPreview(null);
      setResult(r);
      vaultStore.getState().toast(importedText(r), r.failed > 0 ? 'warn' : 'good');
      await invalidateRecords(client);
    },
  });
  const busy = read.busy || commit.busy;
  const duplicates = preview ? duplicateCount(preview) : 0;

  const choose = async () => {
    const path = await chooseFile('Choose the export file');
    if (!path) return;
    // A new file starts afresh: the last import's outcome is not left standing under its answer.
    setFormatError(null);
    setResult(null);
    read.runWith(besideField(isWrongFormat, setFormatError), format, path);
  };
  // The core takes the import session out before it checks anything: after a failed commit the
  // preview cannot be used again, so it closes and the file is read anew.
  const write = () => preview && commit.runWith({ onError: () => setPreview(null) }, preview.token, dedupe, null);
  const start = () => (dedupe === 'replace' && duplicates > 0 ? setAskReplace(true) : write());

  return (
    <Card className="stack">
      <SectionHeading title="Import" hint="Files are parsed on this device. Nothing is uploaded, and the source file is not kept." />
      <div className="setting-row">
        <span className="row-label">Source format</span>
        <Select
          label="Import format"
          value={format}
          options={IMPORT_FORMATS}
          onChange={(next) => {
            setFormat(next);
            setFormatError(null);
          }}
        />
      </div>
      {formatError ? (
        <p role="alert" className="field-error">
          {formatError}
        </p>
      ) : null}
      <div className="action-row" aria-busy={read.busy}>
        <Button disabled={busy} onClick={() => void choose()}>
          Choose a file
        </Button>
        {read.busy ? <Busy>Reading the file…</Busy> : null}
      </div>
      {preview ? (
        <div className="panel stack-tight" aria-busy={commit.busy}>
          <p className="row-label">{foundText(preview)}</p>
          {preview.warnings.length > 0 ? (
            <Notice tone="warn" title="Read with notes">
              <ul className="plain-list">
                {preview.warnings.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            </Notice>
          ) : null}
          {preview.rows.length > 0 ? <PreviewTable preview={preview} /> : null}
          {duplicates > 0 ? (
            <div className="setting-row">
              <span className="row-label">For items already present</span>
              <Select label="Duplicate handling" value={dedupe} options={DUPLICATE_CHOICES} onChange={setDedupe} />
            </div>
          ) : null}
          <div className="action-row">
            <Button variant="primary" disabled={busy} onClick={start}>
              {importButtonText(preview, dedupe)}
            </Button>
            <Button disabled={busy} onClick={() => setPreview(null)}>
              Cancel
            </Button>
            {commit.busy ? <Busy>Importing…</Busy> : null}
          </div>
          <p className="hint">Afterwards, delete the source file securely — it holds your passwords in readable form.</p>
        </div>
      ) : null}
      {result ? (
        <div className="stack-tight" role="status">
          <p className="result-line">{importedText(result)}</p>
          {result.warnings.length > 0 ? (
            <ul className="plain-list hint">
              {result.warnings.map((w, i) => (
                <li key={i}>{w}</li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
      <ConfirmDialog
        open={askReplace && preview !== null}
        title={`Replace ${duplicates === 1 ? 'the existing item' : `${duplicates} existing items`}?`}
        confirmLabel="Replace and import"
        onClose={() => setAskReplace(false)}
        onConfirm={write}
      >
        <p>
          {duplicates === 1 ? 'The item already in this vault is' : `The ${duplicates} items already in this vault are`}{' '}
          overwritten with what the file holds for them. Their current contents are kept in each item’s history.
        </p>
      </ConfirmDialog>
    </Card>
  );
}

function ExportCard() {
  const [asking, setAsking] = useState<ExportChoice | null>(null);
  // Asked anew for every export: seeds and hidden fields are left out unless ticked this time.
  const [highRisk, setHighRisk] = useState(false);
  const [written, setWritten] = useState<string | null>(null);
  const exportFile = useBusyAction(vaultApi.exportPlaintext, {
    onSuccess: (n) => {
      const text = `Exported ${n} items in readable form.`;
      setWritten(text);
      vaultStore.getState().toast(text, 'warn');
    },
  });
  const settings = useSettingsQuery().data;
  const confirmedFirst = useConfirmedFirst();
  const start = (choice: ExportChoice, includeHighRisk: boolean) =>
    // The passphrase, when the core will want it, is asked before the save dialog, not after it.
    // Should the core still ask (the window closed meanwhile), the mutation helper asks and repeats.
    confirmedFirst(settings?.reauthForExport !== false || includeHighRisk, EXPORT_REAUTH_REASON, async () => {
      const path = chosenPath(await bridge.saveDialog({ defaultPath: choice.fileName }));
      if (path) exportFile.run(choice.format, path, includeHighRisk);
    });
  const ask = (choice: ExportChoice) => {
    setHighRisk(false);
    setAsking(choice);
  };
  return (
    <Card className="stack">
      <SectionHeading title="Export" />
      <Notice tone="warn" title="Readable exports are not protected">
        These files contain your passwords in plain text. Anyone who obtains the file can read them. For safekeeping,
        use an encrypted backup instead.
      </Notice>
      <div className="action-row" aria-busy={exportFile.busy}>
        {EXPORTS.map((choice) => (
          <Button key={choice.format} disabled={exportFile.busy} onClick={() => ask(choice)}>
            {choice.label}
          </Button>
        ))}
        {exportFile.busy ? <Busy>Writing the export…</Busy> : null}
      </div>
      {written && !exportFile.busy ? (
        <p className="result-line" role="status">
          {written}
        </p>
      ) : null}
      <ConfirmDialog
        open={asking !== null}
        title="Write your passwords in readable form?"
        confirmLabel="Choose location and export"
        onClose={() => setAsking(null)}
        onConfirm={() => asking && start(asking, highRisk)}
      >
        <p>
          The file will hold your passwords in plain text, unprotected. Anyone who obtains it can read them, and
          nothing in this app can take it back.
          {highRisk
            ? ' One-time-password seeds, card numbers, codes, PINs and other hidden fields are included.'
            : ' One-time-password seeds, card numbers, codes, PINs and other hidden fields are left out.'}
        </p>
        <CheckboxRow
          label="Include one-time-password seeds and hidden fields"
          checked={highRisk}
          onChange={setHighRisk}
        />
        {asking ? <p className="hint">{asking.holds}</p> : null}
        {highRisk ? <p className="hint">You may be asked for your passphrase before the file is written.</p> : null}
        {asking?.format === 'csv' ? <p className="hint">{CSV_FORMULA_NOTE}</p> : null}
      </ConfirmDialog>
    </Card>
  );
}

export function ImportExportTab() {
  return (
    <div className="stack">
      <ImportCard />
      <ExportCard />
    </div>
  );
}
