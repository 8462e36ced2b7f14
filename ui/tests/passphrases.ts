// Passphrases as the core counts their characters, in Unicode scalar values: neither the UTF-16
// code units a string's length counts nor what a reader takes for one character agree with it.
import { fireEvent, within } from '@testing-library/react';
import { expect } from 'vitest';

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
