/*
 * Injected into the web page, the script defines a frozen, non-writable `window.brimvellion` once
 * per document, and only when the WebKit message handler `brimvellion` exists. Each call posts
 * JSON with its kind, a random per-document `page` id and a numbered `call` id, and it keeps a
 * pending promise. The native side settles that promise through `__brimvellionIpc.reply`, and it
 * delivers events through `__brimvellionIpc.event` to callbacks stored by handler id. Call ids and
 * handler ids come from one counter. `listen` forgets its callback if registration fails, and it
 * returns an async function that unregisters it.
 */
#include "shell/bridge_script.h"

namespace brim::shell {

namespace {

// Kept in one piece so that the README's description and this text are easy to compare.
constexpr std::string_view kScript = R"js((() => {
  "use strict";
  if (window.brimvellion) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.brimvellion;
  if (!channel) return;
  // Tells this document's calls apart from those of the documents before and after it.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)),
                          (n) => n.toString(16).padStart(8, "0")).join("");
  let nextId = 1;
  const pending = new Map();
  const callbacks = new Map();

  function call(kind, fields) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify(Object.assign({ kind, page, call: id }, fields)));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  Object.defineProperty(window, "__brimvellionIpc", {
    value: Object.freeze({
      page,
      reply(id, ok, value) {
        const waiting = pending.get(id);
        if (!waiting) return;
        pending.delete(id);
        if (ok) waiting.resolve(value); else waiting.reject(value);
      },
      event(handlers, event, payload) {
        for (const handler of handlers) {
          const callback = callbacks.get(handler);
          if (!callback) continue;
          try {
            callback({ event, payload });
          } catch (error) {
            console.error(error);
          }
        }
      },
    }),
  });

  const api = {
    invoke(cmd, args) {
      return call("invoke", { cmd: String(cmd), args: args === undefined ? {} : args });
    },
    async listen(event, callback) {
      if (typeof callback !== "function") throw "listen needs a callback";
      const handler = nextId++;
      callbacks.set(handler, callback);
      try {
        await call("listen", { event: String(event), handler });
      } catch (error) {
        callbacks.delete(handler);
        throw error;
      }
      return async () => {
        callbacks.delete(handler);
        await call("unlisten", { event: String(event), handler });
      };
    },
    emit(event, payload) {
      return call("emit", { event: String(event), payload: payload === undefined ? null : payload });
    },
    convertFileSrc(path) {
      return "brimasset://localhost/" + encodeURIComponent(path);
    },
  };
  Object.defineProperty(window, "brimvellion", { value: Object.freeze(api) });
})();
)js";

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole program.
std::string_view bridge_script() { return kScript; }

}  // namespace brim::shell
