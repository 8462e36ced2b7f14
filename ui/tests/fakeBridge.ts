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

interface ListWindow {
  offset: number;
  count: number;
  anchorId?: string | null;
}

/** records_list as the core answers it: a handler's whole list is cut to the window asked for,
 *  with the number of all matches and where the anchor ranks. */
export function windowed(list: unknown, window: unknown): unknown {
  if (!window || !Array.isArray(list)) return list;
  const { offset, count, anchorId } = window as ListWindow;
  const at = anchorId ? list.findIndex((r: { id: string }) => r.id === anchorId) : -1;
  return { total: list.length, offset, items: list.slice(offset, offset + count), anchorIndex: at >= 0 ? at : null };
}

export const bridgeImpl: Bridge = {
  async invoke(command, args) {
    fake.calls.push({ command, args });
    const handler = handlers.get(command);
    if (!handler) throw `unknown command ${command}`;
    const result = await handler(args);
    return command === 'records_list' ? windowed(result, args.window) : result;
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
