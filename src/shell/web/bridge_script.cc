/*
 * Holds the two halves of the command bridge as raw JavaScript text and hands each out unchanged.
 * A call starts in the page's half, which numbers it, keeps its resolve and reject in a map and
 * dispatches a "brimvellion:call" event; the channel half checks that event, adds the document's
 * token and posts it to the native side. The native side's reply and event scripts call into the
 * channel half, which re-dispatches them as "brimvellion:reply" and "brimvellion:event" for the
 * page's half to settle the waiting promise or run the callbacks.
 */
#include "shell/web/bridge_script.h"

namespace brim::shell {

namespace {

// Kept in one piece so that the README's description and this text are easy to compare.
// The page's half: what the front-end sees. It holds the calls waiting for their replies and the
// listener callbacks; it never sees the message channel.
constexpr std::string_view kScript = R"js((() => {
  "use strict";
  if (window.brimvellion) return;
  // Taken before any script of the page runs, so that the page cannot swap them underneath.
  const doc = document;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const BridgeEvent = CustomEvent;
  let nextId = 1;
  const pending = new Map();
  const callbacks = new Map();

  // The arguments travel as one JSON text apart from the envelope, so that the native side can
  // answer a call even when it refuses its arguments.
  function call(kind, body) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = stringify(body);
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      doc.dispatchEvent(new BridgeEvent("brimvellion:call",
                                        { detail: stringify({ kind, call: id, body: text }) }));
    });
  }

  function read(event) {
    if (typeof event.detail !== "string") return null;
    try {
      return parse(event.detail);
    } catch (error) {
      return null;
    }
  }

  doc.addEventListener("brimvellion:reply", (event) => {
    const message = read(event);
    if (!message) return;
    const waiting = pending.get(message.call);
    if (!waiting) return;
    pending.delete(message.call);
    if (message.ok === true) waiting.resolve(message.value); else waiting.reject(message.value);
  });

  doc.addEventListener("brimvellion:event", (event) => {
    const message = read(event);
    if (!message || !Array.isArray(message.handlers)) return;
    for (const handler of message.handlers) {
      const callback = callbacks.get(handler);
      if (!callback) continue;
      try {
        callback({ event: message.event, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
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

// The channel's half, in its own script world: posts each call with this document's token and
// hands the native side's replies and events to the page's half.
constexpr std::string_view kChannelScript = R"js((() => {
  "use strict";
  if (window.__brimvellionIpc) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.brimvellion;
  if (!channel) return;
  const doc = document;
  // Tells this document's calls apart from those of the documents before and after it.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)),
                          (n) => n.toString(16).padStart(8, "0")).join("");

  function deliver(type, message) {
    doc.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(message) }));
  }

  doc.addEventListener("brimvellion:call", (event) => {
    if (typeof event.detail !== "string") return;
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (!message || typeof message.kind !== "string" || !Number.isSafeInteger(message.call) ||
        message.call < 0 || typeof message.body !== "string") {
      return;
    }
    try {
      channel.postMessage(JSON.stringify(
          { kind: message.kind, page, call: message.call, body: message.body }));
    } catch (error) {
      deliver("brimvellion:reply", { call: message.call, ok: false, value: String(error) });
    }
  });

  Object.defineProperty(window, "__brimvellionIpc", {
    value: Object.freeze({
      page,
      reply(call, ok, value) {
        deliver("brimvellion:reply", { call, ok, value });
      },
      event(handlers, event, payload) {
        deliver("brimvellion:event", { handlers, event, payload });
      },
    }),
  });
})();
)js";

}  // namespace

// The page's half returns early if window.brimvellion already exists, so a second injection keeps
// the first one's state. Call ids and listener handlers come from one counter, so no two share a
// number. listen stores its callback before the native side confirms and drops it if that call is
// rejected; the function it resolves to drops the callback locally before asking the native side
// to unlisten. A reply for an unknown call is ignored, and a throwing callback is logged so the
// others still run.
std::string_view bridge_script() { return kScript; }

// The channel half does nothing when the message handler is absent. Its token is 128 random bits
// written as 32 hexadecimal digits. A call event is dropped unless its detail parses with a string
// kind, a non-negative safe-integer call and a string body, the shapes read_page_envelope
// requires; if postMessage throws, the half rejects the call itself with the error's text.
std::string_view bridge_channel_script() { return kChannelScript; }

}  // namespace brim::shell
