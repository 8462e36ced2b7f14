// Bridge of the test build only (vite --mode testhost): the test host answers commands on
// POST /invoke with {"ok": result} or {"err": error} and sends core events over GET /events
// (server-sent events named after the core event). Dialogs and links go through /invoke under
// the shell's own names; the test host answers dialogs from what a test queued for it.
import type { Bridge, Unlisten } from './bridge-types';

let events: EventSource | null = null;

function eventSource(): EventSource {
  if (!events) events = new EventSource('/events');
  return events;
}

async function invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  const response = await fetch('/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: command, args }),
  });
  const body: unknown = await response.json();
  if (body && typeof body === 'object' && 'ok' in body) return (body as { ok: unknown }).ok;
  if (body && typeof body === 'object' && 'err' in body) throw (body as { err: unknown }).err;
  throw 'test host: malformed reply';
}

export const bridgeImpl: Bridge = {
  invoke,
  listen(event, handler): Unlisten {
    const source = eventSource();
    const onEvent = (e: MessageEvent) => {
      let payload: unknown = null;
      try {
        payload = e.data ? JSON.parse(e.data) : null;
      } catch {
        payload = e.data;
      }
      handler(payload);
    };
    source.addEventListener(event, onEvent as EventListener);
    return () => source.removeEventListener(event, onEvent as EventListener);
  },
  openDialog: (options) => invoke('plugin:dialog|open', { options }),
  saveDialog: (options) => invoke('plugin:dialog|save', { options }),
  openUrl: async (url) => {
    await invoke('plugin:opener|open_url', { url });
  },
};
