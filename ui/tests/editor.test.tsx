import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { RecordDraft } from '../src/client/api';
import { alwaysSensitive, FIELD_TYPES, filterTemplates, RECORD_TYPES, TEMPLATES } from '../src/screens/editor/catalog';
import { buildDraft, draftIsValid, entriesFromTemplate, newEntry } from '../src/screens/editor/draft';
import { NewRecordScreen } from '../src/screens/editor/NewRecord';
import { NOT_LOADED, RecordEditor } from '../src/screens/editor/RecordEditor';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error } from './fixtures';
import { field, renderScreen, summary } from './harness';

const ACCEPTED_RECORDS = RECORD_TYPES.map(([t]) => t);
const ACCEPTED_FIELDS = FIELD_TYPES.map(([t]) => t);

function draft(over: Partial<RecordDraft> = {}): RecordDraft {
  return { recordType: 'login', title: 'Bank', folderId: null, favourite: false, fields: [], tagIds: [], ...over };
}
const plain = (value: string, n = 1) =>
  Array.from({ length: n }, (_, i) => ({ id: null, fieldType: 'text', label: '', value, isSensitive: false, sortOrder: i }));

describe('draft checks', () => {
  it.each([
    ['a plain draft', draft(), true],
    ['a title of blanks', draft({ title: '   ' }), false],
    ['a 500-character title', draft({ title: 'x'.repeat(500) }), true],
    ['a 501-character title', draft({ title: 'x'.repeat(501) }), false],
    ['200 fields', draft({ fields: plain('v', 200) }), true],
    ['201 fields', draft({ fields: plain('v', 201) }), false],
    ['a 100,000-character value', draft({ fields: plain('x'.repeat(100_000)) }), true],
    ['a 100,001-character value', draft({ fields: plain('x'.repeat(100_001)) }), false],
    ['a 100,000-unit value of astral characters', draft({ fields: plain('😀'.repeat(50_000)) }), true],
    ['a 201-character label', draft({ fields: [{ ...plain('v')[0]!, label: 'l'.repeat(201) }] }), false],
    ['an unknown record type', draft({ recordType: 'spaceship' }), false],
    ['an unknown field type', draft({ fields: [{ ...plain('v')[0]!, fieldType: 'hologram' }] }), false],
  ])('%s', (_name, d, valid) => {
    expect(draftIsValid(d)).toBe(valid);
  });

  it('sends a new login with its five labelled fields, drops entries with neither label nor value and renumbers', () => {
    const entries = [...entriesFromTemplate('login'), newEntry(), { ...newEntry(), value: 'kept' }];
    const d = buildDraft({ recordType: 'login', title: '  Bank ', folderId: null, favourite: false, tagIds: [], entries });
    expect(d.title).toBe('Bank');
    expect(d.fields.map((f) => [f.label, f.fieldType, f.isSensitive, f.sortOrder])).toEqual([
      ['Username', 'username', false, 0],
      ['Password', 'password', true, 1],
      ['Website', 'url', false, 2],
      ['One-time password', 'totp_secret', true, 3],
      ['Notes', 'multiline', false, 4],
      ['', 'text', false, 5],
    ]);
  });

  it('offers all twenty templates, each a draft the checks pass, its secret fields sensitive', () => {
    expect(TEMPLATES).toHaveLength(20);
    expect(new Set(TEMPLATES.map((t) => t.kind))).toEqual(new Set(ACCEPTED_RECORDS.filter((k) => k !== 'photo')));
    for (const t of TEMPLATES) {
      expect(ACCEPTED_RECORDS).toContain(t.kind);
      for (const f of t.fields) expect(ACCEPTED_FIELDS).toContain(f.fieldType);
      const entries = entriesFromTemplate(t.kind).map((e) => ({ ...e, value: 'v' }));
      expect(draftIsValid(buildDraft({ recordType: t.kind, title: 't', folderId: null, favourite: false, tagIds: [], entries }))).toBe(true);
    }
    const card = TEMPLATES.find((t) => t.kind === 'payment_card')!;
    expect(card.fields.filter((f) => f.label === 'CVV' || f.label === 'PIN').map((f) => [f.fieldType, f.sensitive])).toEqual([
      ['cvv', true],
      ['pin', true],
    ]);
    expect(ACCEPTED_FIELDS.filter(alwaysSensitive)).toEqual([
      'concealed', 'password', 'totp_secret', 'private_key', 'recovery_phrase', 'pin', 'cvv',
    ]);
    // A template field of a secret type is sent sensitive.
    const wallet = entriesFromTemplate('crypto_recovery').map((e) => ({ ...e, value: 'v' }));
    const sent = buildDraft({ recordType: 'crypto_recovery', title: 't', folderId: null, favourite: false, tagIds: [], entries: wallet });
    expect(sent.fields.filter((f) => f.isSensitive).map((f) => f.fieldType)).toEqual(['recovery_phrase']);
  });

  it('filters the picker by label, description or kind', () => {
    expect(filterTemplates(' SSH ').map((t) => t.label)).toEqual(['SSH key', 'Server']);
    expect(filterTemplates('zzz')).toEqual([]);
    expect(filterTemplates('')).toHaveLength(TEMPLATES.length);
  });
});

const editedRecord = () => ({
  summary: summary({ id: 'rx', title: 'Codes', recordType: 'recovery_codes', favourite: true }),
  fields: [
    field('f1', 'text', 'Service', 'Mail', false, 0),
    field('f2', 'concealed', 'Recovery codes', null, true, 1),
    field('f3', 'multiline', 'Notes', 'line one\nline two', false, 2),
  ],
  attachments: [],
  revision: 3,
  accessedAt: null,
});

describe('editing a record', () => {
  it('asks for the passphrase when a hidden value cannot be read and refuses to save until it is loaded', async () => {
    let reauthed = false;
    fake.on('field_reveal', () => {
      if (!reauthed) throw error('REAUTH_REQUIRED', 'Confirm it is you', { action: 'Confirm your passphrase to reveal.' });
      return 'AAAA-1111\nBBBB-2222';
    });
    fake.on('reauth', () => (reauthed = true));
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('record_update', (args) => ({ ...editedRecord(), fields: (args.draft as RecordDraft).fields }));
    let done = 0;
    renderScreen(<RecordEditor record={editedRecord()} onDone={() => void (done += 1)} onCancel={() => {}} />);
    const prompt = await screen.findByRole('dialog');
    expect(within(prompt).getByText('Confirm your passphrase to reveal.')).toBeTruthy();
    fireEvent.keyDown(within(prompt).getByLabelText('Passphrase'), { key: 'Escape' });

    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByRole('alert')).toBeTruthy();
    expect(screen.getAllByText(NOT_LOADED).length).toBeGreaterThan(0);
    expect(fake.callsOf('record_update')).toHaveLength(0);

    // The refused save asked again; this time the passphrase is given.
    const again = await screen.findByRole('dialog');
    fireEvent.change(within(again).getByLabelText('Passphrase'), { target: { value: 'pw' } });
    fireEvent.submit(within(again).getByLabelText('Passphrase'));
    await waitFor(() => expect(screen.queryAllByText(NOT_LOADED)).toHaveLength(0));

    // The hidden multi-line value stays masked; nothing in the form shows it.
    expect(screen.queryByDisplayValue(/AAAA/)).toBeNull();
    expect(screen.getAllByText('••••••••••••')).toHaveLength(1);

    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(done).toBe(1));
    const sent = fake.callsOf('record_update')[0]!.draft as RecordDraft;
    expect(sent.favourite).toBe(true);
    expect(sent.fields.map((f) => [f.id, f.value, f.isSensitive])).toEqual([
      ['f1', 'Mail', false],
      ['f2', 'AAAA-1111\nBBBB-2222', true],
      ['f3', 'line one\nline two', false],
    ]);
    expect(screen.getByText('Saved.')).toBeTruthy();
  });

  it('keeps line breaks of a shown hidden value and asks before discarding a toggled field', async () => {
    fake.on('field_reveal', () => 'k1\nk2');
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    let cancelled = 0;
    renderScreen(<RecordEditor record={editedRecord()} onDone={() => {}} onCancel={() => void (cancelled += 1)} />);
    await waitFor(() => expect(fake.callsOf('field_reveal')).toHaveLength(1));
    fireEvent.click(await screen.findByRole('button', { name: 'Show' }));
    const shown = (await screen.findByDisplayValue(/k1/)) as HTMLTextAreaElement;
    expect(shown.tagName).toBe('TEXTAREA');
    expect(shown.value).toBe('k1\nk2');

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    const ask = await screen.findByRole('dialog', { name: 'Discard changes?' });
    expect(cancelled).toBe(0);
    fireEvent.click(within(ask).getByRole('button', { name: 'Discard' }));
    expect(cancelled).toBe(1);
  });

  it('holds the page back from closing only while there are unsaved edits', async () => {
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('record_create', () => ({ summary: summary({ id: 'n1' }), fields: [], attachments: [], revision: 1, accessedAt: null }));
    let done = 0;
    renderScreen(<RecordEditor presetType="custom" onDone={() => void (done += 1)} onCancel={() => {}} />);
    const leaving = () => !window.dispatchEvent(new Event('beforeunload', { cancelable: true }));
    expect(leaving()).toBe(false);
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Bank' } });
    await waitFor(() => expect(leaving()).toBe(true));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(done).toBe(1));
    await waitFor(() => expect(leaving()).toBe(false));
  });
});

describe('tags typed into the editor', () => {
  it('picks a known tag whatever its case, creates an unknown one on save (once, also after a failed save) and takes one off', async () => {
    fake.on('folders_list', () => []);
    const tags = [{ id: 't1', name: 'Work', recordCount: 4 }, { id: 't2', name: 'old', recordCount: 1 }];
    fake.on('tags_list', () => tags);
    fake.on('tag_create', (args) => {
      const made = { id: `t${tags.length + 1}`, name: String(args.name).trim(), recordCount: 0 };
      tags.push(made);
      return made;
    });
    let refuse = true;
    fake.on('record_create', () => {
      if (refuse) throw error('STORAGE_FULL', 'storage full');
      return { summary: summary({ id: 'n9' }), fields: [], attachments: [], revision: 1, accessedAt: null };
    });
    renderScreen(<RecordEditor presetType="custom" onDone={() => {}} onCancel={() => {}} />);
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Router' } });
    const entry = await screen.findByLabelText('Tags');
    // The vault's tags have arrived once Down offers them.
    await waitFor(() => {
      fireEvent.keyDown(entry, { key: 'ArrowDown' });
      expect(screen.getAllByRole('option')).toHaveLength(2);
    });
    fireEvent.keyDown(entry, { key: 'Escape' });
    for (const typed of ['  work ', 'Home network', 'home NETWORK', 'old']) {
      fireEvent.change(entry, { target: { value: typed } });
      fireEvent.keyDown(entry, { key: 'Enter' });
      expect((entry as HTMLInputElement).value).toBe('');
    }
    fireEvent.change(entry, { target: { value: 'x'.repeat(61) } });
    expect(screen.getByRole('alert').textContent).toBe('Use at most 60 characters.');
    fireEvent.keyDown(entry, { key: 'Enter' });
    fireEvent.change(entry, { target: { value: '' } });
    const chips = () => within(screen.getByRole('list', { name: 'Tags of this item' })).getAllByRole('listitem').map((li) => li.textContent);
    expect(chips()).toEqual(['Work×', 'old×', 'Home network×']);
    fireEvent.click(screen.getByRole('button', { name: 'Remove tag old' }));
    expect(chips()).toEqual(['Work×', 'Home network×']);
    expect(fake.callsOf('tag_create')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(fake.callsOf('record_create')).toHaveLength(1));
    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(fake.callsOf('record_create')).toHaveLength(2));
    expect(fake.callsOf('tag_create')).toEqual([{ name: 'Home network' }]);
    expect(fake.callsOf('record_create').map((c) => (c.draft as RecordDraft).tagIds)).toEqual([['t1', 't3'], ['t1', 't3']]);
  });
});

describe('tag suggestions', () => {
  it('offers the vault tags that hold the typed text, those that begin with it first, and takes one by keyboard or pointer', async () => {
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => [
      { id: 't1', name: 'Beta test', recordCount: 1 },
      { id: 't2', name: 'travel', recordCount: 2 },
      { id: 't3', name: 'Tax', recordCount: 3 },
      { id: 't4', name: 'home', recordCount: 0 },
    ]);
    renderScreen(<RecordEditor presetType="custom" onDone={() => {}} onCancel={() => {}} />);
    const entry = await screen.findByRole('combobox', { name: 'Tags' });
    const offered = () => within(screen.getByRole('listbox', { name: 'Tags of this vault' })).getAllByRole('option').map((o) => o.textContent);
    await waitFor(() => {
      fireEvent.change(entry, { target: { value: 't' } });
      expect(offered()).toEqual(['travel', 'Tax', 'Beta test']);
    });
    fireEvent.keyDown(entry, { key: 'ArrowDown' });
    fireEvent.keyDown(entry, { key: 'ArrowDown' });
    expect(entry.getAttribute('aria-activedescendant')).toBe(screen.getByRole('option', { name: 'Tax' }).id);
    fireEvent.keyDown(entry, { key: 'Enter' });
    const chips = () => within(screen.getByRole('list', { name: 'Tags of this item' })).getAllByRole('listitem').map((li) => li.textContent);
    expect(chips()).toEqual(['Tax×']);
    expect(screen.queryByRole('listbox', { name: 'Tags of this vault' })).toBeNull();

    fireEvent.change(entry, { target: { value: 'T' } });
    expect(offered()).toEqual(['travel', 'Beta test']);
    fireEvent.mouseDown(screen.getByRole('option', { name: 'Beta test' }));
    expect(chips()).toEqual(['Tax×', 'Beta test×']);

    fireEvent.change(entry, { target: { value: 'ho' } });
    fireEvent.keyDown(entry, { key: 'Escape' });
    expect(screen.queryByRole('listbox', { name: 'Tags of this vault' })).toBeNull();
    // With nothing highlighted, Enter takes the text as typed.
    fireEvent.change(entry, { target: { value: 'hol' } });
    fireEvent.keyDown(entry, { key: 'Enter' });
    expect(chips()).toEqual(['Tax×', 'Beta test×', 'hol×']);
  });
});

describe('new record', () => {
  it('picks a template with the keyboard, shows a refusal in the error line and creates the item', async () => {
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    let refuse = true;
    fake.on('record_create', (args) => {
      if (refuse) {
        throw error('INVALID_INPUT', 'invalid input: title must be 1-500 characters', {
          severity: 'warning', technical: 'title must be 1-500 characters',
        });
      }
      expect((args.draft as RecordDraft).title).toBe('Home');
      return { summary: summary({ id: 'new1' }), fields: [], attachments: [], revision: 1, accessedAt: null };
    });
    renderScreen(<NewRecordScreen />);
    const search = await screen.findByPlaceholderText('Search item types…');
    fireEvent.change(search, { target: { value: 'wi-fi' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(await screen.findByText('New item')).toBeTruthy();

    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Home' } });
    fireEvent.click(save);
    expect(await screen.findByRole('alert')).toBeTruthy();
    expect(screen.getAllByText('A title needs 1 to 500 characters.').length).toBeGreaterThan(0);

    refuse = false;
    fireEvent.click(save);
    await waitFor(() => expect(vaultStore.getState().selectedRecordId).toBe('new1'));
    const sent = fake.callsOf('record_create')[1]!.draft as RecordDraft;
    expect(sent.recordType).toBe('wifi_credential');
    expect(sent.fields.map((f) => f.label)).toEqual(['Network name', 'Password', 'Security type', 'Notes']);
  });

  it.each([
    ['server', 'server_credential'],
    ['secret', 'generic_secret'],
    ['SSH', 'ssh_key'],
    ['card', 'payment_card'],
    ['wi', 'wifi_credential'],
    ['note', 'secure_note'],
  ])('Enter after "%s" takes the best match, %s', async (typed, kind) => {
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('record_create', (args) => ({ summary: summary({ id: 'n2' }), fields: [], attachments: [], revision: 1, accessedAt: null, sent: args }));
    renderScreen(<NewRecordScreen />);
    const search = screen.getByPlaceholderText('Search item types…');
    fireEvent.change(search, { target: { value: typed } });
    fireEvent.keyDown(search, { key: 'Enter' });
    fireEvent.change(await screen.findByLabelText('Title'), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(fake.callsOf('record_create')).toHaveLength(1));
    expect((fake.callsOf('record_create')[0]!.draft as RecordDraft).recordType).toBe(kind);
  });

  it('shows the no-match text with the typed text', async () => {
    renderScreen(<NewRecordScreen />);
    act(() => {
      fireEvent.change(screen.getByPlaceholderText('Search item types…'), { target: { value: 'zzz' } });
    });
    expect(screen.getByText('No item types match “zzz”.')).toBeTruthy();
  });
});

describe('values a new user enters', () => {
  const KEY = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\r\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n';
  const created = () => ({ summary: summary({ id: 'n1' }), fields: [], attachments: [], revision: 1, accessedAt: null });

  it('keeps every byte of a multi-line value pasted into a hidden one-line field', async () => {
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('record_create', created);
    renderScreen(<RecordEditor presetType="generic_secret" onDone={() => {}} onCancel={() => {}} />);
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Deploy key' } });
    const secret = within(screen.getByRole('group', { name: 'Field 1' })).getByLabelText('Value') as HTMLInputElement;
    expect(secret.type).toBe('password');
    fireEvent.paste(secret, { clipboardData: { getData: () => KEY } });
    // Now multi-line, the value is shown masked and nowhere in clear.
    expect(screen.queryByDisplayValue(/OPENSSH/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(fake.callsOf('record_create')).toHaveLength(1));
    const sent = fake.callsOf('record_create')[0]!.draft as RecordDraft;
    expect(sent.fields[0]).toMatchObject({ fieldType: 'concealed', value: KEY, isSensitive: true });
  });

  it('checks a one-time password secret before saving and says what is wrong', async () => {
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('record_create', created);
    fake.on('totp_preview', (args) => {
      if (args.secret === 'JBSWY3DPEHPK3PXP') return { code: '123456', period: 30, secondsRemaining: 10 };
      throw error('INVALID_INPUT', 'invalid input: TOTP secret is not valid base32', { severity: 'warning', technical: 'TOTP secret is not valid base32' });
    });
    renderScreen(<RecordEditor presetType="totp" onDone={() => {}} onCancel={() => {}} />);
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Mail 2FA' } });
    const secret = within(screen.getByRole('group', { name: 'Field 3' })).getByLabelText('Value');
    fireEvent.change(secret, { target: { value: 'not a secret!!' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      '“Secret” is not a valid one-time password secret. Use the setup key the site shows: letters A–Z and digits 2–7.',
    );
    expect(fake.callsOf('record_create')).toHaveLength(0);

    fireEvent.change(secret, { target: { value: 'JBSWY3DPEHPK3PXP' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(fake.callsOf('record_create')).toHaveLength(1));
    expect(fake.callsOf('totp_preview').map((a) => a.secret)).toEqual(['not a secret!!', 'JBSWY3DPEHPK3PXP']);
  });
});
