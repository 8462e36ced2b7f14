// The page's only way to the native core.
//
// The shell injects, at document start, a global `window.qf` with these members:
//
//   qf.invoke(command: string, args: object): Promise<any>
//       resolves with the command's JSON result (null for none); rejects with the
//       error object, or with a plain string when the arguments could not be read
//       or the command is unknown.
//   qf.listen(event: string, handler: (payload: any) => void): () => void
//       subscribes to a core event ("vault:locked"); returns the unsubscribe function
//       (a Promise of it is accepted too).
//   qf.dialog.open({ title?: string, multiple: false, directory: boolean }): Promise<string | null>
//   qf.dialog.save({ defaultPath?: string }): Promise<string | null>
//   qf.openUrl(url: string): Promise<void>
//
// Which implementation backs `bridge` is fixed at build time (see vite.config.ts):
// the shipped bundle contains the platform one only.
import { bridgeImpl } from '#bridge-impl';
import type { Bridge } from './bridge-types';

export type { Bridge, OpenDialogOptions, SaveDialogOptions, Unlisten } from './bridge-types';

export const bridge: Bridge = bridgeImpl;

/** A dialog answer that is not a text (cancelled, a list) means nothing was chosen. */
export function chosenPath(result: unknown): string | null {
  return typeof result === 'string' && result !== '' ? result : null;
}

export async function chooseFile(title: string): Promise<string | null> {
  return chosenPath(await bridge.openDialog({ title, multiple: false, directory: false }));
}

export async function chooseFolder(title: string): Promise<string | null> {
  return chosenPath(await bridge.openDialog({ title, multiple: false, directory: true }));
}
