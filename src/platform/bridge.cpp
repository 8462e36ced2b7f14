#include "src/platform/bridge.hpp"

#include <string>

#include "contracts/json_text.hpp"

namespace qf::shell::bridge {

std::string_view page_script() noexcept {
    return R"js((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const invoke = (command, args) =>
    post({ cmd: String(command), args: JSON.stringify(args === undefined ? {} : args) }).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
      throw reply.err;
    });
  const listeners = new Map();
  let next = 1;
  const listen = (event, callback) => {
    const id = next++;
    listeners.set(id, { event: String(event), callback });
    return Promise.resolve(() => { listeners.delete(id); });
  };
  const emit = (event, payload) => {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try { entry.callback(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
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

std::string emit_script(std::string_view event, std::string_view payload_json) {
    return "window.__qfEmit && window.__qfEmit(" + contracts::quote(event) + ", " +
           std::string(payload_json) + ");";
}

}  // namespace qf::shell::bridge
