#include "shell/scripts.hpp"

#include "shell/policy.hpp"

namespace shell {
namespace {

// Transport. Every call goes through the main frame's port, whose reply is the
// JSON text {"ok": result} or {"err": error}, so a rejection carries the back
// end's value itself (a plain string stays a plain string). Channels get an unguessable
// token from the back end when first passed to a command; the window's
// web-process extension then hands each message to receive(token, buffer), in
// order, and calls end(token) once the channel has ended. A channel made with
// { lend: true } lends each message's buffer to its handler only while the
// handler runs: the bridge keeps the buffers of the channel's last two messages,
// and the extension overwrites one of them with a later message of the same
// size, asked for with buffer(token, size), instead of making and clearing a new
// one. Two, because a channel's messages often take turns between two sizes (a
// whole picture, then a small change). Its handler must therefore keep nothing
// of a buffer past its return.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__veltoIpc')) return;
  const port = window.__veltoPost;
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const send = async (message) => {
    const text = JSON.stringify(message);
    const reply = JSON.parse(await new Promise((resolve) => port(text, resolve)));
    if (has(reply, 'err')) throw reply.err;
    return reply.ok;
  };

  const tokens = new WeakMap();
  const bindings = new WeakMap();
  const open = new Map();
  const lending = new WeakSet();
  const spares = new Map();
  const buffer = (token, size) => {
    const kept = spares.get(token) ?? [];
    const at = kept.findIndex((spare) => spare.byteLength === size);
    if (at < 0) return new ArrayBuffer(size);
    const [spare] = kept.splice(at, 1);
    return spare;
  };
  const receive = (token, data) => {
    const channel = open.get(token);
    if (channel === undefined) return false;
    try {
      channel.onmessage(data);
    } catch (e) {
      console.error(e);
    }
    if (lending.has(channel) && data.byteLength > 0) {
      const kept = spares.get(token) ?? [];
      if (!kept.includes(data)) kept.push(data);
      spares.set(token, kept.slice(-2));
    }
    return true;
  };
  const end = (token) => {
    spares.delete(token);
    return open.delete(token);
  };
  class Channel {
    constructor(onmessage, options = {}) {
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      if (options !== null && typeof options === 'object' && options.lend === true) lending.add(this);
    }
    get id() {
      return tokens.get(this) ?? null;
    }
    toJSON() {
      return { __veltoChannel: tokens.get(this) ?? null };
    }
  }
  const bind = (channel) => {
    let binding = bindings.get(channel);
    if (binding === undefined) {
      binding = send({ op: 'channel' }).then((token) => {
        tokens.set(channel, token);
        open.set(token, channel);
      });
      bindings.set(channel, binding);
    }
    return binding;
  };
  const channelsIn = (value, found, seen) => {
    if (value === null || typeof value !== 'object' || seen.has(value)) return found;
    seen.add(value);
    if (value instanceof Channel) {
      found.push(value);
    } else {
      for (const item of Object.values(value)) channelsIn(item, found, seen);
    }
    return found;
  };
  // Raw bytes (an ArrayBuffer or a view of one) travel as base64 under "raw",
  // so that the back end sees bytes rather than an object of numbered keys.
  const base64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const bytesOf = (value) => {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  };
  const invoke = async (cmd, args = {}) => {
    const bytes = bytesOf(args);
    if (bytes !== null) return send({ op: 'invoke', cmd: String(cmd), raw: base64(bytes) });
    await Promise.all(channelsIn(args, [], new Set()).map(bind));
    return send({ op: 'invoke', cmd: String(cmd), args });
  };

  const listeners = new Map();
  let nextListener = 1;
  const unlisten = (event, id) => {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  };
  const listen = async (event, handler) => {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => unlisten(String(event), id);
  };
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      for (const [id, listener] of listeners) {
        if (listener.event !== event) continue;
        try {
          listener.handler({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  };

  Object.defineProperty(window, '__veltoIpc', {
    value: Object.freeze({ invoke, listen, Channel, deliver, receive, end, buffer }),
  });
})();
)JS";

// Public page bridge object and the drag strips.
constexpr std::string_view kPageApi = R"JS((() => {
  'use strict';
  const ipc = window.__veltoIpc;
  if (ipc === undefined || Object.prototype.hasOwnProperty.call(window, 'velto')) return;
  const startDragging = () => ipc.invoke('plugin:window|start_dragging');
  const current = Object.freeze({
    setFullscreen: (value) => ipc.invoke('plugin:window|set_fullscreen', { value: value === true }),
    isFullscreen: () => ipc.invoke('plugin:window|is_fullscreen'),
    startDragging,
  });
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-velto-drag-region')) return;
    e.preventDefault();
    startDragging().catch(() => {});
  }, true);
  Object.defineProperty(window, 'velto', {
    value: Object.freeze({
      invoke: ipc.invoke,
      listen: ipc.listen,
      Channel: ipc.Channel,
      window: current,
    }),
    enumerable: true,
  });
})();
)JS";

}  // namespace

std::string_view bridge_script() {
    return kBridge;
}
std::string_view page_api_script() {
    return kPageApi;
}
std::string bridge_script_hash() {
    return hash_source(kBridge);
}
std::string page_api_script_hash() {
    return hash_source(kPageApi);
}

}  // namespace shell
