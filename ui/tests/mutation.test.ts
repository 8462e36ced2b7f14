import { describe, expect, it, vi } from 'vitest';
import { vaultApi } from '../src/client/api';
import { runAction } from '../src/client/mutation';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error } from './fixtures';

// What the toast says for RECORD_NOT_FOUND: a sentence, not the core's "record not found".
const GONE = 'That is no longer in the vault; it may have been deleted, here or on another device.';
const toasts = () => vaultStore.getState().toasts.map(({ tone, message }) => ({ tone, message }));

describe('mutation helper', () => {
  it('shows the success message, then calls onSuccess with the result and the arguments', async () => {
    fake.on('folder_create', ({ name }) => ({
      id: 'f1', parentFolderId: null, name, icon: null, sortOrder: 0, recordCount: 0,
    }));
    const onSuccess = vi.fn(() => expect(toasts()).toEqual([{ tone: 'good', message: 'Folder created.' }]));
    await runAction((n: string) => vaultApi.createFolder(n), { successMessage: 'Folder created.', onSuccess }, ['Work']);
    expect(onSuccess).toHaveBeenCalledWith(expect.objectContaining({ id: 'f1', name: 'Work' }), ['Work']);
  });

  it.each([
    ['warning', 'warn'],
    ['error', 'bad'],
    ['critical', 'bad'],
    ['info', 'bad'],
  ])('toasts a failure of severity %s in the %s tone and calls the screen handler after', async (severity, tone) => {
    fake.on('record_trash', () => {
      throw error('RECORD_NOT_FOUND', 'record not found', { severity });
    });
    const onError = vi.fn(() => expect(toasts()).toHaveLength(1));
    await runAction((id: string) => vaultApi.trashRecord(id, true), {}, ['r1'], { onError });
    expect(toasts()).toEqual([{ tone, message: GONE }]);
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ code: 'RECORD_NOT_FOUND' }));
  });

  it('leaves a failure without an error object to the screen', async () => {
    const onError = vi.fn();
    const failure = new Error('Title is required.');
    await runAction(() => Promise.reject(failure), {}, [], { onError });
    expect(toasts()).toEqual([]);
    expect(onError).toHaveBeenCalledWith(failure);
  });

  it('asks for the passphrase on REAUTH_REQUIRED and repeats the same action once confirmed', async () => {
    let open = false;
    fake.on('export_plaintext', () => {
      if (!open) throw error('REAUTH_REQUIRED', 'reauthentication required', { action: 'Confirm your passphrase to export.' });
      return 4;
    });
    const onSuccess = vi.fn();
    const args: [string, string] = ['json', '/tmp/out.json'];
    await runAction((f: string, p: string) => vaultApi.exportPlaintext(f, p), { successMessage: 'Exported.', onSuccess }, args);
    const prompt = vaultStore.getState().reauthPrompt;
    expect(prompt?.reason).toBe('Confirm your passphrase to export.');
    expect(toasts()).toEqual([]);
    expect(onSuccess).not.toHaveBeenCalled();

    open = true;
    await prompt!.resume();
    expect(fake.callsOf('export_plaintext')).toEqual([
      { format: 'json', destPath: '/tmp/out.json', includeHighRisk: false },
      { format: 'json', destPath: '/tmp/out.json', includeHighRisk: false },
    ]);
    expect(toasts()).toEqual([{ tone: 'good', message: 'Exported.' }]);
    expect(onSuccess).toHaveBeenCalledWith(4, args);
  });

  it('uses the default reason and toasts a failed repeat', async () => {
    let calls = 0;
    fake.on('record_purge', () => {
      calls += 1;
      throw calls === 1 ? error('REAUTH_REQUIRED', 'reauthentication required') : error('RECORD_NOT_FOUND', 'record not found');
    });
    await runAction((id: string) => vaultApi.purgeRecord(id), { successMessage: 'Deleted.' }, ['r1']);
    const prompt = vaultStore.getState().reauthPrompt!;
    expect(prompt.reason).toBe('Confirm your passphrase to continue.');
    await prompt.resume();
    expect(toasts()).toEqual([{ tone: 'bad', message: GONE }]);
  });
});
