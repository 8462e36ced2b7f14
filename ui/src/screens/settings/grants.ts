// What the emergency-access tab says about a grant: its line, the time left before its package
// can be released, and which controls its state offers.
import type { EmergencyGrantView } from '../../client/schemas';
import { localDateTime } from '../../format';

export const DAY_SECONDS = 86_400;
export const PACKAGE_FILE_NAME = 'quillfern-emergency-package.json';

export const WAITING_PERIODS = [
  { value: '1', label: '1 day' },
  { value: '3', label: '3 days' },
  { value: '7', label: '7 days' },
  { value: '30', label: '30 days' },
];

export function grantLine(g: EmergencyGrantView): string {
  const days = Math.round(g.delaySeconds / DAY_SECONDS);
  return `${days} day wait · ${g.status}${g.availableAt ? ` · available ${localDateTime(g.availableAt)}` : ''}`;
}

/** Whole seconds until the package may be released, 0 once the wait is over; null without a request. */
export function secondsLeft(g: EmergencyGrantView, nowMs: number): number | null {
  if (g.status !== 'requested' || !g.availableAt) return null;
  const at = Date.parse(g.availableAt);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.ceil((at - nowMs) / 1000));
}

const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The remaining wait in its two largest units: "6 days 23 hours", "4 hours 5 minutes", "12 seconds". */
export function remainingText(seconds: number): string {
  const days = Math.floor(seconds / DAY_SECONDS);
  const hours = Math.floor((seconds % DAY_SECONDS) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return hours > 0 ? `${unit(days, 'day')} ${unit(hours, 'hour')}` : unit(days, 'day');
  if (hours > 0) return minutes > 0 ? `${unit(hours, 'hour')} ${unit(minutes, 'minute')}` : unit(hours, 'hour');
  if (minutes > 0) return unit(minutes, 'minute');
  return unit(seconds, 'second');
}

export const canCancel = (g: EmergencyGrantView) => g.status !== 'completed' && g.status !== 'cancelled';
export const canRequest = (g: EmergencyGrantView) => g.status === 'pending';
