// The bridge of the shipped program: the globals the shell injects (documented in bridge.ts).
import type { Bridge, OpenDialogOptions, SaveDialogOptions, Unlisten } from './bridge-types';

interface ShellGlobals {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  dialog: {
    open(options: OpenDialogOptions): Promise<unknown>;
    save(options: SaveDialogOptions): Promise<unknown>;
  };
  openUrl(url: string): Promise<void>;
}

function shell(): ShellGlobals {
  const qf = (window as unknown as { qf?: ShellGlobals }).qf;
  if (!qf) throw 'The application shell is not available.';
  return qf;
}

export const bridgeImpl: Bridge = {
  invoke: (command, args) => {
    try {
      return shell().invoke(command, args);
    } catch (e) {
      return Promise.reject(e);
    }
  },
  listen: (event, handler) => shell().listen(event, handler),
  openDialog: async (options) => shell().dialog.open(options),
  saveDialog: async (options) => shell().dialog.save(options),
  openUrl: async (url) => shell().openUrl(url),
};
