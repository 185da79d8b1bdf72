// The page's only door to the shell. The shell defines window.__varnek_ipc__ before any
// page script runs; nothing else in the page touches it.

function transport() {
  const ipc = globalThis.window?.__varnek_ipc__;
  if (!ipc) {
    throw new Error('the shell bridge is not available');
  }
  return ipc;
}

// Calls a command; resolves with its decoded reply or rejects with its error text.
export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(transport().invoke(cmd, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes `handler` to `event` from any target. Resolves with a stop function once the
// shell has confirmed the subscription.
export async function listen(event, handler) {
  const ipc = transport();
  const handlerId = ipc.callback(handler);
  let eventId;
  try {
    eventId = await ipc.invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handlerId,
    });
  } catch (error) {
    // The shell never took the handler; do not leave it registered in the page.
    ipc.uncallback(handlerId);
    throw error;
  }
  return () => {
    ipc.uncallback(handlerId);
    return ipc.invoke('plugin:event|unlisten', { event, eventId });
  };
}
