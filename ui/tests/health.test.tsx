import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { renderApp, serveStatus } from './render';

function serveShell() {
  serveStatus(() => status({ state: 'unlocked', displayName: 'Home' }));
  fake.on('folders_list', () => []);
  fake.on('tags_list', () => []);
  fake.on('sync_status', () => ({
    enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
  }));
}

const finding = (id: string, findingType: string, severity: string, recordIds: string[]) => ({
  id, findingType, severity, summary: `summary of ${id}`, recordIds, detectedAt: '2026-01-02T03:04:05Z', dismissedAt: null,
});

const tenRecords = Array.from({ length: 10 }, (_, i) => `rec-${i}`);

function report(findings: ReturnType<typeof finding>[], breached = 0) {
  return {
    generatedAt: '2026-03-04T05:06:07Z', totalLogins: 12, weak: 0, reused: 2, duplicates: 1, old: 3, breached,
    score: 71, findings,
  };
}

const tile = (label: string) => screen.getByText(label).closest('.health-tile') as HTMLElement;
const toastTexts = () => vaultStore.getState().toasts.map((t) => t.message);

describe('health screen', () => {
  it('shows the score, the tiles in their tones and each finding with at most 8 record buttons', async () => {
    serveShell();
    fake.on('health_analyze', () =>
      report([finding('f1', 'reused_password', 'high', tenRecords), finding('f2', 'future_kind', 'low', ['rec-x'])]),
    );
    renderApp('/health');
    expect(await screen.findByText('71')).toBeTruthy();
    expect(screen.getByText('out of 100', { exact: false })).toBeTruthy();
    expect(within(tile('Credentials')).getByText('12')).toBeTruthy();
    expect(tile('Weak').className).toContain('tone-good');
    expect(tile('Reused groups').className).toContain('tone-bad');
    expect(tile('Duplicates').className).toContain('tone-warn');
    expect(screen.getByText(`Last checked ${new Date('2026-03-04T05:06:07Z').toLocaleString()}`)).toBeTruthy();

    const [first, second] = screen.getAllByRole('listitem').filter((li) => li.className === 'health-finding');
    expect(within(first!).getByText('Reused passwords')).toBeTruthy();
    expect(within(first!).getByText('high').className).toContain('tone-bad');
    expect(within(first!).getAllByRole('button', { name: 'Open item' })).toHaveLength(8);
    expect(within(first!).getByText('+2 more')).toBeTruthy();
    expect(within(second!).getByText('future_kind')).toBeTruthy();
    expect(within(second!).getByText('low').className).toContain('tone-neutral');
    expect(within(second!).queryByText(/more$/)).toBeNull();

    fireEvent.click(within(first!).getAllByRole('button', { name: 'Open item' })[3]!);
    expect(vaultStore.getState().selectedRecordId).toBe('rec-3');
    // The record opens in the list, with a filter that shows it.
    expect(await screen.findByText('No items here')).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Security health' })).toBeNull();
  });

  it('names each finding’s records and opens one in the list with the filter cleared', async () => {
    serveShell();
    const bank = { id: 'rec-1', recordType: 'login', title: 'Bank', subtitle: 'alice', favourite: false, folderId: null,
      tagIds: [], archived: false, trashed: false, hasTotp: false, attachmentCount: 0,
      createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' };
    fake.on('records_list', (args) => ((args.filter as { query: string | null }).query === null ? [bank] : []));
    fake.on('record_get', () => ({ summary: bank, fields: [], attachments: [], revision: 1, accessedAt: null }));
    fake.on('settings_get', () => {
      throw error('VAULT_LOCKED', 'locked');
    });
    fake.on('health_analyze', () => report([finding('f1', 'weak_password', 'high', ['rec-1'])]));
    vaultStore.getState().setFilter({ query: 'nothing like it', favouritesOnly: true });
    renderApp('/health');
    fireEvent.click(await screen.findByRole('button', { name: 'Open Bank' }));
    const detail = await screen.findByRole('heading', { name: 'Bank' });
    expect(detail.className).toBe('detail-title');
    expect(vaultStore.getState().filter).toMatchObject({ query: null, favouritesOnly: false, scope: 'active' });
    expect(await screen.findByRole('option', { name: /Bank/ })).toBeTruthy();
  });

  it('dismisses a finding and reads the report again; a failed dismissal leaves the finding', async () => {
    serveShell();
    let dismissed = false;
    fake.on('health_analyze', () => report(dismissed ? [] : [finding('f1', 'weak_password', 'medium', ['r1'])]));
    fake.on('health_dismiss', () => {
      throw error('NOT_FOUND', 'finding not found');
    });
    renderApp('/health');
    fireEvent.click(await screen.findByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(toastTexts()).toContain('Finding not found.'));
    expect(screen.getByText('Weak passwords')).toBeTruthy();

    fake.on('health_dismiss', () => {
      dismissed = true;
      return null;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(await screen.findByText('Nothing to address')).toBeTruthy();
    expect(fake.callsOf('health_dismiss').at(-1)).toEqual({ findingId: 'f1' });
    expect(toastTexts()).toContain('Finding dismissed.');
  });

  it('runs the local breach check on the chosen folder and shows the report read afterwards', async () => {
    serveShell();
    let analyses = 0;
    fake.on('health_analyze', () => {
      analyses += 1;
      return analyses > 1 ? report([finding('b1', 'breached_password', 'critical', ['r1', 'r2'])], 2) : report([]);
    });
    // The check's own answer gives only the count the card says; the list is the report read again.
    fake.on('breach_check_local', () => report([finding('other', 'old_password', 'low', [])], 2));
    renderApp('/health');
    await screen.findByText('Nothing to address');
    expect(screen.queryByRole('button', { name: 'Run local check' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Choose dataset folder' }));
    await Promise.resolve();
    expect(screen.queryByRole('button', { name: 'Run local check' })).toBeNull(); // cancelled

    fake.dialogAnswer = '/data/<hibp> ranges';
    fireEvent.click(screen.getByRole('button', { name: 'Choose dataset folder' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Run local check' }));
    expect(screen.getByText('/data/<hibp> ranges')).toBeTruthy();
    expect(await screen.findByText('Passwords found in a breach dataset')).toBeTruthy();
    expect(screen.queryByText('Old passwords')).toBeNull();
    expect(fake.callsOf('breach_check_local')).toEqual([{ datasetDir: '/data/<hibp> ranges' }]);
    expect(toastTexts()).toContain('Local breach check complete.');
    expect(screen.getByText('2 passwords found in the breach dataset. Change them first: the findings below name the items.')).toBeTruthy();
    expect(within(tile('Breached')).getByText('2')).toBeTruthy();
    expect(tile('Breached').className).toContain('tone-bad');
  });

  it('shows no score and the empty findings after a failed report, and tries again on request', async () => {
    serveShell();
    fake.on('health_analyze', () => {
      throw error('VAULT_LOCKED', 'vault is locked');
    });
    renderApp('/health');
    expect(await screen.findByText('Nothing to address')).toBeTruthy();
    expect(screen.queryByText(/out of 100/)).toBeNull();
    fake.on('health_analyze', () => report([]));
    fireEvent.click(screen.getByRole('button', { name: 'Re-run check' }));
    expect(await screen.findByText('71')).toBeTruthy();
  });
});

const event = (seq: number, extra: Record<string, unknown> = {}) => ({
  id: `e${seq}`, seq, eventType: 'record_create', severity: 'info', summary: `event ${seq}`, detail: null,
  recordId: null, createdAt: '2026-03-04T05:06:07Z', ...extra,
});

describe('security log', () => {
  it('pages by 50: Older is enabled on a full page, Newer on every page after the first', async () => {
    // The clock stands still, so the first page is still fresh when the test comes back to it
    // however slowly the machine renders.
    vi.useFakeTimers({ toFake: ['Date'] });
    serveShell();
    // Exactly 50 events: the second page is empty.
    const log = Array.from({ length: 50 }, (_, i) => event(50 - i));
    fake.on('audit_list', ({ limit, offset }) => log.slice(offset as number, (offset as number) + (limit as number)));
    renderApp('/audit');
    expect(await screen.findByText('event 50')).toBeTruthy();
    expect(screen.getByText('Page 1')).toBeTruthy();
    const newer = screen.getByRole('button', { name: 'Newer' }) as HTMLButtonElement;
    const older = screen.getByRole('button', { name: 'Older' }) as HTMLButtonElement;
    expect(newer.disabled).toBe(true);
    expect(older.disabled).toBe(false);

    fireEvent.click(older);
    expect(await screen.findByText('No entries on this page')).toBeTruthy();
    expect(screen.getByText('Page 2')).toBeTruthy();
    expect(older.disabled).toBe(true);
    expect(newer.disabled).toBe(false);
    expect(fake.callsOf('audit_list')).toEqual([{ limit: 50, offset: 0 }, { limit: 50, offset: 50 }]);

    fireEvent.click(newer);
    expect(await screen.findByText('event 1')).toBeTruthy();
    expect(fake.callsOf('audit_list')).toHaveLength(2); // the first page is still fresh
  });

  it('shows an event line without its code, a detail that is no object as text, and the severity tone', async () => {
    serveShell();
    fake.on('audit_list', () => [event(7, { severity: 'error', eventType: 'unlock_failed', detail: '<b>{"n": 1}</b>' })]);
    renderApp('/audit');
    expect(await screen.findByText('error')).toBeTruthy();
    expect(screen.getByText('error').className).toContain('tone-bad');
    expect(screen.getByText(`#7 · ${new Date('2026-03-04T05:06:07Z').toLocaleString()}`)).toBeTruthy();
    expect(screen.queryByText(/unlock_failed/)).toBeNull();
    expect(screen.getByText('<b>{"n": 1}</b>')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Older' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('says each entry in words and names the item it concerns by its title', async () => {
    serveShell();
    const entries = [
      event(9, { eventType: 'field_revealed', summary: 'Sensitive value revealed', recordId: 'r1', detail: '{"fieldType":"totp_secret"}' }),
      event(8, { eventType: 'field_copied', summary: 'Sensitive value copied', recordId: 'r1', detail: '{"fieldType":"password"}' }),
      event(7, { eventType: 'record_purged', summary: 'Record permanently deleted', recordId: 'gone' }),
      event(6, { eventType: 'unlock_success', summary: 'Vault unlocked', detail: '{"method":"os_credential"}' }),
      event(5, { eventType: 'record_created', summary: 'Record created', recordId: 'r1', detail: '{"recordType":"login"}' }),
      event(4, { eventType: 'import_completed', summary: 'Import completed', detail: '{"failed":0,"format":"bitwarden_json","imported":3,"replaced":0,"skipped":1}' }),
      event(3, { eventType: 'conflict_resolved', summary: 'Sync conflict resolved', recordId: 'r1', detail: '{"resolution":"keep_both"}' }),
      event(2, { eventType: 'attachment_added', summary: 'Attachment added', recordId: 'r1', detail: '{"sizeBytes":2048}' }),
    ];
    fake.on('audit_list', () => entries);
    fake.on('records_list', ({ filter }) => ((filter as { scope: string }).scope === 'all' ? [{
      id: 'r1', recordType: 'login', title: 'Bank', subtitle: null, favourite: false, folderId: null, tagIds: [], archived: true,
      trashed: false, hasTotp: true, attachmentCount: 0, createdAt: 'x', updatedAt: 'x',
    }] : []));
    renderApp('/audit');
    const entry = async (seq: number) => (await screen.findByText(new RegExp(`^#${seq} · `))).closest('li') as HTMLElement;
    const said = async (seq: number) => {
      const li = await entry(seq);
      await waitFor(() => expect(li.textContent).toMatch(/Item: /));
      return li.textContent;
    };
    // A one-time code on the item is read again at every renewal, and the log says so.
    expect(await said(9)).toContain('One-time code shown');
    expect(await said(9)).toContain('Recorded again each time the code on the item renews.');
    expect(await said(9)).toContain('Item: “Bank”');
    expect(await said(8)).toContain('Sensitive value copied');
    expect(await said(8)).toContain('Field: Password');
    expect(await said(7)).toContain('Item: one no longer in this vault');
    expect((await entry(6)).textContent).toContain('Unlocked with this computer’s credential store');
    expect(await said(5)).toContain('Kind: Login');
    expect((await entry(4)).textContent).toContain('Format: bitwarden json · 3 imported · 0 replaced · 1 skipped · 0 failed');
    expect(await said(3)).toContain('Kept both versions');
    expect(await said(2)).toContain('Size: 2 KB');
    // No code of an event type and no raw detail is on the screen.
    const log = document.querySelector('.log-events') as HTMLElement;
    expect(log.textContent).not.toMatch(/field_revealed|totp_secret|[{}]/);
  });

  it('shows both verification outcomes and keeps the last one after a failure', async () => {
    serveShell();
    fake.on('audit_list', () => []);
    fake.on('audit_verify', () => ({ ok: true, eventsChecked: 12, firstBrokenSeq: null }));
    renderApp('/audit');
    const verify = await screen.findByRole('button', { name: 'Verify log integrity' });
    fireEvent.click(verify);
    const intact = await screen.findByText('Chain intact · 12 events');
    expect(intact.className).toContain('tone-good');

    fake.on('audit_verify', () => ({ ok: false, eventsChecked: 12, firstBrokenSeq: 7 }));
    fireEvent.click(verify);
    const broken = await screen.findByText('Chain broken at event 7');
    expect(broken.className).toContain('tone-bad');

    fake.on('audit_verify', () => ({ ok: true, eventsChecked: 1, firstBrokenSeq: null }));
    fireEvent.click(verify);
    expect(await screen.findByText('Chain intact · 1 event')).toBeTruthy();
    fake.on('audit_verify', () => ({ ok: false, eventsChecked: 12, firstBrokenSeq: 7 }));
    fireEvent.click(verify);
    await screen.findByText('Chain broken at event 7');

    fake.on('audit_verify', () => {
      throw error('DATABASE', 'database error');
    });
    fireEvent.click(verify);
    await waitFor(() => expect(toastTexts()).toContain('Database error.'));
    expect(screen.getByText('Chain broken at event 7')).toBeTruthy();
  });
});
