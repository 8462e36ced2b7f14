// A bridge the unit tests drive: per-command handlers, a call log, events and dialog answers.
import type { Bridge } from '../src/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

const handlers = new Map<string, Handler>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();

export const fake = {
  calls: [] as Call[],
  dialogAnswer: null as unknown,
  /** The open and save dialogs asked for, with their options. */
  dialogs: [] as { kind: 'open' | 'save'; options: unknown }[],
  /** The handler's return value resolves the call; a thrown value rejects it as is. */
  on(command: string, handler: Handler) {
    handlers.set(command, handler);
  },
  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  },
  emit(event: string, payload: unknown = null) {
    listeners.get(event)?.forEach((fn) => fn(payload));
  },
  listenerCount(event: string): number {
    return listeners.get(event)?.size ?? 0;
  },
  reset() {
    handlers.clear();
    listeners.clear();
    this.calls = [];
    this.dialogAnswer = null;
    this.dialogs = [];
  },
};

export const bridgeImpl: Bridge = {
  async invoke(command, args) {
    fake.calls.push({ command, args });
    const handler = handlers.get(command);
    if (!handler) throw `unknown command ${command}`;
    return handler(args);
  },
  listen(event, handler) {
    const set = listeners.get(event) ?? new Set();
    set.add(handler);
    listeners.set(event, set);
    return () => set.delete(handler);
  },
  openDialog: async (options) => {
    fake.dialogs.push({ kind: 'open', options });
    return fake.dialogAnswer;
  },
  saveDialog: async (options) => {
    fake.dialogs.push({ kind: 'save', options });
    return fake.dialogAnswer;
  },
  openUrl: async () => {},
};
