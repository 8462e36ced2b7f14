// What the screens say in the places a new user stumbled over: counts in the singular, the names
// of record types, the sidebar's entries and which of them is current, and the hints that point
// somewhere (the Import & export tab, the editor, the re-authentication window).
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ImportPreview } from '../src/client/schemas';
import { ImportStep } from '../src/screens/first-run/AfterCreateSteps';
import { Generator, GeneratorScreen } from '../src/screens/generator/Generator';
import { RecordDetail } from '../src/screens/records/RecordDetail';
import { foundText } from '../src/screens/settings/previewRows';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { settings, status } from './fixtures';
import { renderScreen, summary } from './harness';
import { renderApp, serveStatus } from './render';

function serveShell() {
  serveStatus(() => status({ state: 'unlocked', displayName: 'Home' }));
  fake.on('folders_list', () => []);
  fake.on('tags_list', () => []);
  fake.on('records_list', () => []);
  fake.on('settings_get', () => settings());
  fake.on('rotation_status', () => null);
  fake.on('sync_status', () => ({
    enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
  }));
}

const current = () =>
  within(screen.getByRole('navigation', { name: 'Vault navigation' }))
    .getAllByRole('button')
    .filter((b) => b.getAttribute('aria-current') === 'page')
    .map((b) => b.textContent?.trim());

describe('the sidebar', () => {
  it('has an entry for payment cards, among the types', async () => {
    serveShell();
    renderApp();
    fireEvent.click(await screen.findByRole('button', { name: 'Payment cards' }));
    expect(vaultStore.getState().filter).toMatchObject({ recordType: 'payment_card', scope: 'active', folderId: null });
    expect(current()).toEqual(['Payment cards']);
  });

  it.each(['Trash', 'Archive', 'Favourites'])('marks only the screen shown as current after going from %s to Settings', async (entry) => {
    serveShell();
    renderApp();
    fireEvent.click(await screen.findByRole('button', { name: entry }));
    expect(current()).toEqual([entry]);
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await screen.findByRole('heading', { name: 'Locking' });
    expect(current()).toEqual(['Settings']);
    // Back on the list, the filter that still applies is current again.
    fireEvent.click(screen.getByRole('button', { name: 'Skip to the items' }));
    await waitFor(() => expect(current()).toEqual([entry]));
  });
});

describe('counts and names', () => {
  it('finds one item in the singular', () => {
    const row = { title: 'Bank', username: null, hasPassword: true, duplicateOf: null };
    const preview = (n: number, duplicates = 0) =>
      ({ token: 't', rows: Array.from({ length: n }, (_, i) => ({ ...row, duplicateOf: i < duplicates ? 'r1' : null })), warnings: [] }) as unknown as ImportPreview;
    expect(foundText(preview(1))).toBe('1 item found');
    expect(foundText(preview(2, 1))).toBe('2 items found, 1 already in this vault');
  });

  it.each([
    ['payment_card', 'Payment card'],
    ['secure_note', 'Secure note'],
    ['api_credential', 'API credential'],
    ['wifi_credential', 'Wi-Fi credential'],
    ['some_future_type', 'some future type'],
  ])('names the type %s on the record as the editor does: %s', async (recordType, label) => {
    fake.on('record_get', () => ({ summary: summary({ id: 'rx', recordType }), fields: [], attachments: [], revision: 1, accessedAt: null }));
    fake.on('settings_get', () => settings());
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    act(() => vaultStore.getState().selectRecord('rx'));
    renderScreen(<RecordDetail />);
    expect(await screen.findByText(label, { selector: '.badge' })).toBeTruthy();
  });
});

describe('hints that point somewhere', () => {
  it('sends the first run to the tab that imports', () => {
    renderScreen(<ImportStep onOpen={() => {}} />);
    expect(screen.getByText(/at any time from Settings → Import & export\.$/)).toBeTruthy();
  });

  it('promises nothing the generator cannot do, and does not repeat the heading of the editor’s dialog', async () => {
    fake.on('generate_password', () => ({ value: 'x'.repeat(24), entropyBits: 150, strengthScore: 4 }));
    fake.on('estimate_strength', () => ({ score: 4, guessesLog10: 20, crackTimeDisplay: 'centuries', warning: null, suggestions: [] }));
    const { unmount } = renderScreen(<GeneratorScreen />);
    expect(await screen.findByRole('heading', { name: 'Generator' })).toBeTruthy();
    expect(document.body.textContent).not.toContain('attach it to a record');
    unmount();
    renderScreen(<Generator onUse={() => {}} />);
    await screen.findByText('x'.repeat(24));
    expect(screen.queryByRole('heading', { name: 'Generator' })).toBeNull();
    expect(document.body.textContent).not.toContain('attach it to a record');
    expect(screen.getByText(/“Use this value” puts it into the field/)).toBeTruthy();
  });

  it('says beside both confirmations that one confirmation covers the next five minutes', async () => {
    serveShell();
    renderApp('/settings');
    await screen.findByRole('heading', { name: 'Confirmations' });
    for (const label of ['Ask for the passphrase before revealing a hidden value', 'Ask for the passphrase before exporting or permanently deleting']) {
      const row = screen.getByText(label).closest('.switch-row') as HTMLElement;
      expect(row.textContent).toContain('One confirmation covers the next 5 minutes');
    }
  });
});
