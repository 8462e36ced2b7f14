import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Generator } from '../src/screens/generator/Generator';
import { BOUNDS, clampStep } from '../src/screens/generator/options';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error } from './fixtures';
import { renderScreen } from './harness';

describe('generator', () => {
  it.each([
    [BOUNDS.passwordLength, 7, 8],
    [BOUNDS.passwordLength, 129, 128],
    [BOUNDS.words, 2, 3],
    [BOUNDS.words, 12.4, 12],
    [BOUNDS.pinDigits, 3, 4],
    [BOUNDS.pinDigits, 13, 12],
    [BOUNDS.codes, 25, 24],
    [BOUNDS.codes, Number.NaN, 4],
  ] as const)('bounds %j keep %d at %d', (bounds, value, kept) => {
    expect(clampStep(value, bounds)).toBe(kept);
  });

  it('opens with a 24-character password, asks on every slider step and keeps the value when a request fails', async () => {
    fake.on('generate_password', (args) => {
      const o = args.options as { length: number; upper: boolean };
      if (!o.upper) throw error('INVALID_INPUT', 'no classes', { severity: 'warning' });
      return { value: 'x'.repeat(o.length), entropyBits: o.length * 6.5, strengthScore: 4 };
    });
    fake.on('estimate_strength', () => ({ score: 4, guessesLog10: 20, crackTimeDisplay: 'centuries', warning: null, suggestions: [] }));
    let used: string | null = null;
    renderScreen(<Generator onUse={(v) => (used = v)} />);
    expect(await screen.findByText('x'.repeat(24))).toBeTruthy();
    expect(screen.getByText('≈ 156 bits of entropy')).toBeTruthy();
    expect(fake.callsOf('generate_password')[0]).toEqual({
      options: { length: 24, upper: true, lower: true, digits: true, symbols: true, excludeAmbiguous: false, requireEach: true, avoidRepeats: false },
    });

    const slider = screen.getByLabelText('Length');
    for (let n = 25; n <= 30; n += 1) fireEvent.change(slider, { target: { value: String(n) } });
    expect(await screen.findByText('x'.repeat(30))).toBeTruthy();
    expect(fake.callsOf('generate_password').slice(1).map((a) => (a.options as { length: number }).length)).toEqual([25, 26, 27, 28, 29, 30]);

    fireEvent.click(screen.getByLabelText('Uppercase A–Z'));
    expect(await screen.findByText('Could not generate a value with those options.')).toBeTruthy();
    expect(screen.getByTestId('generated-value').textContent).toBe('x'.repeat(30));
    fireEvent.click(screen.getByRole('button', { name: 'Use this value' }));
    expect(used).toBe('x'.repeat(30));
  });

  it('clears the password and says why when every character set is unticked', async () => {
    fake.on('generate_password', (args) => {
      const o = args.options as { upper: boolean; lower: boolean; digits: boolean; symbols: boolean };
      if (!(o.upper || o.lower || o.digits || o.symbols)) throw error('INVALID_INPUT', 'invalid input: select at least one character category', { severity: 'warning' });
      return { value: 'Strong-Old-Password-123!', entropyBits: 150, strengthScore: 4 };
    });
    fake.on('estimate_strength', () => ({ score: 4, guessesLog10: 20, crackTimeDisplay: 'centuries', warning: null, suggestions: [] }));
    renderScreen(<Generator onUse={() => {}} />);
    expect(await screen.findByText('Strong-Old-Password-123!')).toBeTruthy();
    for (const set of ['Uppercase A–Z', 'Lowercase a–z', 'Digits 0–9', 'Symbols']) fireEvent.click(screen.getByLabelText(set));
    expect(await screen.findByText('Choose at least one character set (uppercase, lowercase, digits or symbols) to generate a password.')).toBeTruthy();
    expect(screen.getByTestId('generated-value').textContent).toBe('');
    expect(screen.queryByText(/Very strong/)).toBeNull();
    expect((screen.getByRole('button', { name: 'Use this value' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('Digits 0–9'));
    expect(await screen.findByText('Strong-Old-Password-123!')).toBeTruthy();
    expect(screen.queryByRole('status', { name: /character set/ })).toBeNull();
  });

  it('sends a single blank for the Space separator and offers no "Use this value" on its own', async () => {
    fake.on('generate_password', () => ({ value: 'p', entropyBits: 1, strengthScore: 0 }));
    fake.on('estimate_strength', () => ({ score: 0, guessesLog10: 1, crackTimeDisplay: 'instant', warning: null, suggestions: [] }));
    fake.on('generate_passphrase', () => ({ value: 'a b c', entropyBits: 30, strengthScore: 2 }));
    renderScreen(<Generator />);
    fireEvent.click(await screen.findByRole('tab', { name: 'Passphrase' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Separator' }));
    fireEvent.click(screen.getByRole('button', { name: 'Space' }));
    await waitFor(() => expect(fake.callsOf('generate_passphrase').at(-1)).toMatchObject({ options: { separator: ' ', wordCount: 6 } }));
    expect(screen.queryByRole('button', { name: 'Use this value' })).toBeNull();
  });

  it('copies a generated value through the core, which clears it after the vault’s delay', async () => {
    fake.on('generate_password', () => ({ value: 'Vq9!mT3#rZ8&kW2@', entropyBits: 100, strengthScore: 4 }));
    fake.on('estimate_strength', () => ({ score: 4, guessesLog10: 20, crackTimeDisplay: 'centuries', warning: null, suggestions: [] }));
    fake.on('generated_copy', () => 30);
    renderScreen(<Generator />);
    expect(await screen.findByText('Vq9!mT3#rZ8&kW2@')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await waitFor(() => expect(vaultStore.getState().toasts.map((t) => t.message)).toContain('Copied. Clipboard clears in 30 seconds.'));
    expect(fake.callsOf('generated_copy')).toEqual([{ text: 'Vq9!mT3#rZ8&kW2@' }]);
  });
});
