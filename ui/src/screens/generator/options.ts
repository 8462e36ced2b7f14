import type { PassphraseOptions, PasswordOptions } from '../../client/api';

export type GeneratorTab = 'password' | 'passphrase' | 'pin' | 'username' | 'codes';

export const BOUNDS = {
  passwordLength: [8, 128],
  words: [3, 12],
  pinDigits: [4, 12],
  codes: [4, 24],
} as const;

export const DEFAULT_PASSWORD: PasswordOptions = {
  length: 24,
  upper: true,
  lower: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: false,
  requireEach: true,
  avoidRepeats: false,
};

export const DEFAULT_PASSPHRASE: PassphraseOptions = {
  wordCount: 6,
  separator: '-',
  capitalize: false,
  includeNumber: false,
  includeSymbol: false,
};

export const SEPARATORS = [
  { value: '-', label: 'Hyphen  -' },
  { value: '.', label: 'Full stop  .' },
  { value: ' ', label: 'Space' },
  { value: '_', label: 'Underscore  _' },
];

export const PASSWORD_BOXES: [keyof Omit<PasswordOptions, 'length'>, string][] = [
  ['upper', 'Uppercase A–Z'],
  ['lower', 'Lowercase a–z'],
  ['digits', 'Digits 0–9'],
  ['symbols', 'Symbols'],
  ['excludeAmbiguous', 'Exclude look-alike characters'],
  ['requireEach', 'Require every selected type'],
  ['avoidRepeats', 'Avoid repeated characters'],
];

/** A slider's value kept inside its bounds, in whole steps. */
export function clampStep(value: number, [min, max]: readonly [number, number]): number {
  if (!Number.isFinite(value)) return min;
  return Math.min(max, Math.max(min, Math.round(value)));
}
