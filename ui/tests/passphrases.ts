// Passphrases as the core counts their characters, in Unicode scalar values: neither the UTF-16
// code units a string's length counts nor what a reader takes for one character agree with it.
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { expect } from 'vitest';
import { fake } from './fakeBridge';

const KEY = '\u{1F511}';
const FAMILY = '\u{1F469}\u200D\u{1F469}\u200D\u{1F467}\u200D\u{1F466}';
const FLAG = '\u{1F1F3}\u{1F1FF}';
const ACCENTED = 'e\u0301';

/** Each passphrase with the number of characters the core counts in it. */
export const PASSPHRASES: [text: string, characters: number][] = [
  ['seven77', 7],
  ['eight888', 8],
  [KEY.repeat(4), 4], // eight UTF-16 units
  [KEY.repeat(8), 8],
  [FAMILY, 7], // one family to a reader, eleven UTF-16 units
  [`${FAMILY}x`, 8],
  [FLAG.repeat(4), 8], // four flags to a reader
  [ACCENTED.repeat(4), 8], // four accented letters to a reader, each a letter and a combining mark
  ['eleven char', 11],
  ['twelve chars', 12],
  [KEY.repeat(6), 6], // twelve UTF-16 units
  [KEY.repeat(11), 11],
  [KEY.repeat(12), 12],
  [ACCENTED.repeat(6), 12],
];

/** Types each passphrase into a screen's passphrase and confirmation fields: its button lets
 *  through exactly those of `minimum` characters or more, the shortfall names the rule for the
 *  others, and a confirmation that differs holds the button whatever the length. */
export function expectPassphraseRule({
  inside,
  label,
  confirmLabel,
  button,
  minimum,
}: {
  inside: () => HTMLElement;
  label: string;
  confirmLabel: string;
  button: string;
  minimum: number;
}) {
  const fill = (field: string, value: string) =>
    fireEvent.change(within(inside()).getByLabelText(field), { target: { value } });
  const submit = () => within(inside()).getByRole('button', { name: button }) as HTMLButtonElement;
  const shortfall = `Use at least ${minimum} characters.`;
  const seen = PASSPHRASES.map(([text]) => {
    fill(label, text);
    fill(confirmLabel, text);
    return [text, submit().disabled, within(inside()).queryByText(shortfall) !== null];
  });
  expect(seen).toEqual(PASSPHRASES.map(([text, characters]) => [text, characters < minimum, characters < minimum]));

  fill(label, 'correct horse battery');
  fill(confirmLabel, 'correct horse batter');
  expect(within(inside()).getByText('Passphrases do not match.')).toBeTruthy();
  expect(submit().disabled).toBe(true);
}

const WEAK_QUESTION = 'This passphrase is among the easiest to guess. Use it anyway?';

/** A passphrase the estimate rates lowest: the button asks first; "Choose another" sends nothing,
 *  "Use it anyway" sends `command` with it. */
export async function expectWeakPassphraseAsked({
  inside,
  label,
  confirmLabel,
  button,
  command,
}: {
  inside: () => HTMLElement;
  label: string;
  confirmLabel: string;
  button: string;
  command: string;
}) {
  fake.on('estimate_strength', (args) => ({
    score: args.password === 'password' ? 0 : 3, guessesLog10: 1, crackTimeDisplay: 'instant', warning: null, suggestions: [],
  }));
  const fill = (field: string, value: string) =>
    fireEvent.change(within(inside()).getByLabelText(field), { target: { value } });
  const submit = () => act(async () => fireEvent.click(within(inside()).getByRole('button', { name: button })));
  fill(label, 'password');
  fill(confirmLabel, 'password');
  await submit();
  await screen.findByText(WEAK_QUESTION);
  fireEvent.click(screen.getByRole('button', { name: 'Choose another' }));
  await waitFor(() => expect(screen.queryByText(WEAK_QUESTION)).toBeNull());
  expect(fake.callsOf(command)).toEqual([]);
  await submit();
  await screen.findByText(WEAK_QUESTION);
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Use it anyway' })));
  await waitFor(() => expect(fake.callsOf(command)).toHaveLength(1));
}
