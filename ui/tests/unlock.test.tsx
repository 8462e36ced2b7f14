import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { createQueryClient } from '../src/client/queryClient';
import type { VaultStatus } from '../src/client/schemas';
import { localDateTime } from '../src/format';
import { Unlock } from '../src/screens/Unlock';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { expectPassphraseRule } from './passphrases';
import { renderApp } from './render';

function renderUnlock(s: VaultStatus) {
  const client = createQueryClient();
  const view = render(
    <QueryClientProvider client={client}>
      <Unlock status={s} />
    </QueryClientProvider>,
  );
  const rerender = (next: VaultStatus) =>
    view.rerender(
      <QueryClientProvider client={client}>
        <Unlock status={next} />
      </QueryClientProvider>,
    );
  return { client, rerender };
}

const submitButton = () => screen.getByRole('button', { name: /^(Wait \d+s|Unlock|Unlocking…)$/ });
const field = () => screen.getByLabelText('Passphrase') as HTMLInputElement;
const tick = () => act(() => vi.advanceTimersByTime(1000));
const fakeTimers = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });

async function submit(passphrase: string) {
  fireEvent.change(field(), { target: { value: passphrase } });
  await act(async () => {
    fireEvent.submit(field());
  });
}

describe('countdown', () => {
  it('counts the status delay down one step a second, with the controls disabled', () => {
    fakeTimers();
    renderUnlock(status({ unlockDelaySeconds: 5, osUnlockEnabled: true }));
    const os = screen.getByRole('button', { name: 'Unlock with this computer’s credential store' }) as HTMLButtonElement;
    for (const n of [5, 4, 3, 2, 1]) {
      expect(submitButton().textContent).toBe(`Wait ${n}s`);
      expect(field().disabled && os.disabled).toBe(true);
      tick();
    }
    expect(submitButton().textContent).toBe('Unlock');
    expect(field().disabled || os.disabled).toBe(false);
    expect((submitButton() as HTMLButtonElement).disabled).toBe(true); // empty field
  });

  it('starts again when the status names a new delay', () => {
    fakeTimers();
    const view = renderUnlock(status({ unlockDelaySeconds: 2 }));
    tick();
    tick();
    expect(submitButton().textContent).toBe('Unlock');
    view.rerender(status({ unlockDelaySeconds: 4 }));
    expect(submitButton().textContent).toBe('Wait 4s');
  });
});

describe('unlocking', () => {
  it('takes the wait from the error action, shows the message and empties the field', async () => {
    fakeTimers();
    fake.on('vault_unlock', () => {
      throw error('INVALID_PASSPHRASE', 'incorrect passphrase', { action: 'Wait 12s before the next attempt.' });
    });
    renderUnlock(status());
    await submit('wrong horse');
    expect(screen.getByRole('alert').textContent).toBe('That passphrase is not correct. Check it (and Caps Lock) and try again.');
    expect(submitButton().textContent).toBe('Wait 12s');
    expect(field().value).toBe('');
    tick();
    expect(submitButton().textContent).toBe('Wait 11s');
  });

  it('leaves the countdown alone when the action names no wait, and falls back for plain failures', async () => {
    fakeTimers();
    let rejection: unknown = error('VAULT_CORRUPT', 'vault data is corrupt', { action: 'Restore from a backup.' });
    fake.on('vault_unlock', () => {
      throw rejection;
    });
    renderUnlock(status());
    await submit('whatever1');
    expect(screen.getByRole('alert').textContent).toBe('The vault’s data is damaged. Restore it from a backup.');
    expect(submitButton().textContent).toBe('Unlock');
    rejection = { not: 'an error object' };
    await submit('whatever2');
    expect(screen.getByRole('alert').textContent).toBe(
      'The program gave an unexpected answer. Try again; if it keeps happening, restart the program.',
    );
  });

  it('unlocks and reads the status again', async () => {
    fake.on('vault_unlock', () => status({ state: 'unlocked' }));
    const { client } = renderUnlock(status());
    const refresh = vi.spyOn(client, 'invalidateQueries');
    await submit('correct horse');
    expect(fake.callsOf('vault_unlock')).toEqual([{ request: { passphrase: 'correct horse' } }]);
    expect(refresh).toHaveBeenCalledWith({ queryKey: ['status'] });
    expect(field().value).toBe('');
  });

  it('shows the system unlock failure under the field', async () => {
    fake.on('os_unlock_try', () => {
      throw error('NOT_CONFIGURED', 'feature not configured: OS unlock is not enabled', { technical: 'OS unlock is not enabled' });
    });
    renderUnlock(status({ osUnlockEnabled: true }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Unlock with this computer’s credential store' }));
    });
    expect(screen.getByRole('alert').textContent).toBe('System unlock is not set up for this vault. Unlock with the passphrase.');
  });
});

describe('failed attempts and recovery', () => {
  it.each([
    [0, null],
    [1, '1 failed attempt since the last successful unlock.'],
    [2, '2 failed attempts since the last successful unlock.'],
  ])('with %i failures reads %s', (n, text) => {
    renderUnlock(status({ failedUnlockAttempts: n }));
    expect(screen.queryByText(/failed attempt/)?.textContent ?? null).toBe(text);
  });

  it('counts the new vault passphrase as the core does', async () => {
    fake.dialogAnswer = '/home/u/recovery.qfrec';
    renderUnlock(status());
    fireEvent.click(screen.getByRole('button', { name: 'Use a recovery package' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Choose' }));
    });
    fireEvent.change(screen.getByLabelText('Recovery passphrase'), { target: { value: 'package pass' } });
    expectPassphraseRule({
      inside: () => document.body, label: 'New vault passphrase', confirmLabel: 'Confirm new vault passphrase',
      button: 'Recover access', minimum: 8,
    });
  });

  it('enables "Recover access" only with a file, a recovery passphrase and 8 new characters', async () => {
    fake.dialogAnswer = '/home/u/recovery.qfrec';
    fake.on('recovery_unlock', () => status({ state: 'unlocked' }));
    renderUnlock(status());
    fireEvent.click(screen.getByRole('button', { name: 'Use a recovery package' }));
    const recover = () => screen.getByRole('button', { name: 'Recover access' }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Choose' }));
    });
    expect((screen.getByLabelText('Recovery package file') as HTMLInputElement).value).toBe('/home/u/recovery.qfrec');
    fireEvent.change(screen.getByLabelText('Recovery passphrase'), { target: { value: 'package pass' } });
    fireEvent.change(screen.getByLabelText('New vault passphrase'), { target: { value: '1234567' } });
    fireEvent.change(screen.getByLabelText('Confirm new vault passphrase'), { target: { value: '1234567' } });
    expect(recover().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('New vault passphrase'), { target: { value: '12345678' } });
    expect(screen.getByRole('alert').textContent).toBe('Passphrases do not match.');
    expect(recover().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Confirm new vault passphrase'), { target: { value: '12345678' } });
    expect(recover().disabled).toBe(false);
    await act(async () => {
      fireEvent.click(recover());
    });
    expect(fake.callsOf('recovery_unlock')).toEqual([
      { packagePath: '/home/u/recovery.qfrec', recoveryPassphrase: 'package pass', newPassphrase: '12345678' },
    ]);
    expect(screen.getByRole('button', { name: 'Hide recovery' })).toBeTruthy();
  });
});

describe('emergency package', () => {
  const IDENTITY = '{"v":1,"public_exchange_b64":"k","secret":{}}';
  const NEW = 'after the owner';

  async function fillIn() {
    fake.dialogAnswer = '/home/u/quillfern-emergency-package.json';
    renderUnlock(status());
    fireEvent.click(screen.getByRole('button', { name: 'Open with an emergency package' }));
    const open = () => screen.getByRole('button', { name: 'Open the vault' }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Choose the package' }));
    });
    fireEvent.change(screen.getByLabelText('New vault passphrase'), { target: { value: NEW } });
    fireEvent.change(screen.getByLabelText('Confirm new vault passphrase'), { target: { value: NEW } });
    expect(open().disabled).toBe(true); // no identity file yet
    await act(async () => {
      fireEvent.change(screen.getByLabelText('Identity file to read'), {
        target: { files: [new File([IDENTITY], 'me.json', { type: 'application/json' })] },
      });
    });
    expect((screen.getByLabelText('Identity file') as HTMLInputElement).value).toBe('me.json');
    expect(open().disabled).toBe(false);
    await act(async () => {
      fireEvent.click(open());
    });
  }

  it('opens the vault with the package, the identity file\'s text and the new passphrase', async () => {
    fake.on('emergency_unlock', () => status({ state: 'unlocked' }));
    await fillIn();
    expect(fake.callsOf('emergency_unlock')).toEqual([
      { packagePath: '/home/u/quillfern-emergency-package.json', recipientIdentityJson: IDENTITY, newPassphrase: NEW },
    ]);
    // The recovery panel is not the one open.
    expect(screen.queryByLabelText('Recovery passphrase')).toBeNull();
  });

  it.each([
    ['another identity', error('PERMISSION_DENIED', 'denied', { technical: 'package is not addressed to this identity' }),
      'Identity file', /sealed for another identity/],
    ['no identity file', error('IMPORT_MALFORMED', 'bad', { technical: 'recipient identity' }),
      'Identity file', /not a recipient identity/],
    ['a damaged package', error('IMPORT_MALFORMED', 'bad', { technical: 'emergency package' }),
      'Emergency package file', /not an emergency package, or it was damaged/],
    ['another vault', error('RESTORE_CONFLICT', 'conflict'), 'Emergency package file', /made for another vault/],
  ])('says %s beside the file it concerns', async (_case, failure, label, sentence) => {
    fake.on('emergency_unlock', () => {
      throw failure;
    });
    await fillIn();
    const described = screen.getByLabelText(label).getAttribute('aria-describedby') ?? '';
    const beside = described.split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
    expect(beside).toMatch(sentence);
  });
});

describe('which vault', () => {
  const original = '/home/u/.local/share/quillfern/vaults/vault-1a2b3c4d';
  const copy = '/home/u/.local/share/quillfern/vaults/restored-5e6f7a8b';
  const known = (path: string, lastOpenedAt: string | null = '2026-05-03T08:00:00Z') => ({
    vaultId: 'v1', path, createdAt: '2026-05-01T10:00:00Z', lastOpenedAt,
  });
  const times = `Created ${localDateTime('2026-05-01T10:00:00Z')} · last opened ${localDateTime('2026-05-03T08:00:00Z')}`;
  // Each option: the vault's folder, then when it was created and last opened on the line under it.
  const lines = (el: Element) => {
    const option = el.closest('.select-option') ?? el.querySelector('.select-option');
    return [option?.firstChild?.textContent, option?.querySelector('.select-option-detail')?.textContent];
  };
  const hints = () => screen.getAllByText((_, el) => el?.tagName === 'P' && el.classList.contains('vault-name')).map((p) => p.textContent);

  it.each([
    { name: 'one known vault', registry: () => [known(original)], shown: ['Vault: vault-1a2b3c4d', times] },
    {
      name: 'one never recorded open',
      registry: () => [known(original, null)],
      shown: ['Vault: vault-1a2b3c4d', `Created ${localDateTime('2026-05-01T10:00:00Z')}`],
    },
    {
      name: 'an unreadable registry',
      registry: () => { throw error('VAULT_CORRUPT', 'vault data is corrupt'); },
      shown: ['Vault: vault-1a2b3c4d'],
    },
  ])('names the vault it opens by its folder and offers no choice with $name', async ({ registry, shown }) => {
    fake.on('vault_bootstrap', () => [registry(), status({ vaultId: 'v1', vaultPath: original })]);
    fake.on('vault_status', () => status({ vaultId: 'v1', vaultPath: original }));
    renderApp();
    await screen.findByRole('heading', { name: 'Vault locked' });
    await waitFor(() => expect(hints()).toEqual(shown));
    expect(screen.queryByRole('button', { name: 'Vault to open' })).toBeNull();
  });

  it('chooses, from the keyboard, between a vault and its restored copy that share one id', async () => {
    let selected = original;
    fake.on('vault_bootstrap', () => [[known(original), known(copy)], status({ vaultId: 'v1', vaultPath: selected })]);
    fake.on('vault_status', () => status({ vaultId: 'v1', vaultPath: selected }));
    fake.on('vault_select', ({ path }) => {
      selected = path as string;
      return status({ vaultId: 'v1', vaultPath: selected });
    });
    renderApp();
    await screen.findByRole('heading', { name: 'Vault locked' });
    await waitFor(() => expect(hints()).toEqual(['Vault: vault-1a2b3c4d', times]));
    fireEvent.change(field(), { target: { value: 'typed for the first' } });

    const chooser = screen.getByRole('button', { name: 'Vault to open' });
    chooser.focus();
    fireEvent.keyDown(chooser, { key: 'ArrowDown' });
    const options = await screen.findAllByRole('option');
    expect(options.map(lines)).toEqual([['vault-1a2b3c4d', times], ['restored-5e6f7a8b', times]]);
    await waitFor(() => expect(lines(document.activeElement!)).toEqual(['vault-1a2b3c4d', times]));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(lines(document.activeElement!)).toEqual(['restored-5e6f7a8b', times]);
    await act(async () => fireEvent.click(document.activeElement!));

    expect(fake.callsOf('vault_select')).toEqual([{ path: copy }]);
    await waitFor(() => expect(hints()[0]).toBe('Vault: restored-5e6f7a8b'));
    // What was typed for one vault is not offered to the other.
    expect(field().value).toBe('');
  });
});
