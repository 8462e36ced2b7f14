/*
 * Builds the JavaScript text that links the page and the shell in both directions. Calls leave the
 * page as requests and come back as an envelope that settles a promise; events come in through a
 * script that calls the emitter the page script defined. The page script has to run first: until
 * then an event script does nothing, and its event is not held.
 */
#include "src/platform/bridge.hpp"

#include <string>

#include "contracts/json_text.hpp"
#include "src/platform/app_context.hpp"

namespace qf::shell::bridge {

// The reply is tested for having an "ok" key, not for its value, so {"ok": null} resolves to null.
// Events are handed to a snapshot of the listeners, and a throwing callback is rethrown from a
// timer, so the remaining ones still run. A held event reaches its callback before `listen`
// returns.
std::string page_script() {
    return "(() => {\n  'use strict';\n  const COMMAND_PATH = " + contracts::quote(std::string(ipc_origin) + "/") + ";\n" + R"js(
  // A command is a request to the shell's IPC origin: its arguments are the request's body and its
  // answer the response's, byte buffers that the shell wipes once they are passed on.
  const invoke = (command, args) =>
    fetch(COMMAND_PATH + encodeURIComponent(String(command)), {
      method: 'POST',
      body: JSON.stringify(args === undefined ? {} : args),
      cache: 'no-store',
    }).then((response) => response.text()).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
      throw reply.err;
    });
  const listeners = new Map();
  // An event nobody listened for yet, the last of each name, goes to the first listener for it:
  // a page started afresh by a lock hears of the lock once it listens.
  const held = new Map();
  let next = 1;
  const hand = (callback, payload) => {
    try { callback(payload); } catch (error) { setTimeout(() => { throw error; }); }
  };
  const listen = (event, callback) => {
    const id = next++;
    listeners.set(id, { event: String(event), callback });
    if (held.has(String(event))) {
      const payload = held.get(String(event));
      held.delete(String(event));
      hand(callback, payload);
    }
    return Promise.resolve(() => { listeners.delete(id); });
  };
  const emit = (event, payload) => {
    let heard = false;
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      heard = true;
      hand(entry.callback, payload);
    }
    if (!heard) held.set(event, payload);
  };
  const qf = Object.freeze({
    invoke,
    listen,
    dialog: Object.freeze({
      open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
      save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
      message: (message, options) => invoke('plugin:dialog|message', Object.assign({}, options || {}, { message })),
    }),
    openUrl: (url) => invoke('plugin:opener|open_url', { url }).then(() => undefined),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }).then(() => undefined),
  });
  Object.defineProperty(window, 'qf', { value: qf, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__qfEmit', { value: emit, enumerable: false, configurable: false, writable: false });
})();)js";
}

// The event name is quoted here, but the payload is pasted in as an expression, so it must already
// be complete JSON text.
std::string emit_script(std::string_view event, std::string_view payload_json) {
    return "window.__qfEmit && window.__qfEmit(" + contracts::quote(event) + ", " +
           std::string(payload_json) + ");";
}

}  // namespace qf::shell::bridge
