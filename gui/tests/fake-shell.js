// A stand-in for the shell's window.__varnek_ipc__ (the real one exists only inside the
// desktop window). Commands are answered by per-command handlers; a handler may return a
// value, throw (the call rejects with that error), or return a promise it settles later.

export function installFakeShell(handlers = {}) {
  const calls = [];
  const callbacks = new Map();
  const listeners = new Map(); // eventId -> { event, handler }
  let nextCallback = 1;
  let nextEventId = 100;

  const builtins = {
    'plugin:event|listen': ({ event, handler }) => {
      const eventId = nextEventId++;
      listeners.set(eventId, { event, handler });
      return eventId;
    },
    'plugin:event|unlisten': ({ eventId }) => {
      listeners.delete(eventId);
      return null;
    },
  };

  const ipc = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers[cmd] ?? builtins[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    callback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    uncallback(id) {
      calls.push({ cmd: 'uncallback', args: id });
      callbacks.delete(id);
    },
  };
  window.__varnek_ipc__ = ipc;

  return {
    ipc,
    calls,
    callbacks,
    listeners,
    handlers,
    builtins,
    names: () => calls.map((c) => c.cmd),
    // Delivers one emitted event the way the shell does: to every confirmed listener.
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event !== event) continue;
        const fn = callbacks.get(l.handler);
        if (fn) fn({ event, id, payload });
      }
    },
  };
}

export function removeFakeShell() {
  delete window.__varnek_ipc__;
}

// A promise with its settle functions, for holding a reply back.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
