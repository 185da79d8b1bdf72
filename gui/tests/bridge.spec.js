import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen } from '../src/bridge.js';
import { installFakeShell, removeFakeShell } from './fake-shell.js';

afterEach(removeFakeShell);

describe('invoke', () => {
  it('passes the command and its arguments and resolves with the reply', async () => {
    const shell = installFakeShell({ get_recent_events: ({ limit }) => [{ limit }] });
    await expect(invoke('get_recent_events', { limit: 200 })).resolves.toEqual([{ limit: 200 }]);
    expect(shell.calls).toEqual([{ cmd: 'get_recent_events', args: { limit: 200 } }]);
  });

  it('sends an empty argument object when none is given', async () => {
    const shell = installFakeShell({ get_status: () => null });
    await invoke('get_status');
    expect(shell.calls[0].args).toEqual({});
  });

  it("rejects with the command's error text", async () => {
    installFakeShell({
      start_monitoring: () => {
        throw 'failed to read /home/u/.corvast-edr/config.json';
      },
    });
    await expect(invoke('start_monitoring')).rejects.toBe(
      'failed to read /home/u/.corvast-edr/config.json',
    );
  });

  it('rejects, without throwing, when the shell bridge is missing', async () => {
    removeFakeShell();
    const call = invoke('get_status');
    await expect(call).rejects.toThrow('the shell bridge is not available');
  });
});

describe('listen', () => {
  it('registers the handler, then subscribes for any target with its id', async () => {
    const shell = installFakeShell();
    const seen = [];
    await listen('edr-event', (e) => seen.push(e));

    expect(shell.calls).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'edr-event', target: { kind: 'Any' }, handler: 1 } },
    ]);
    shell.emit('edr-event', { label: 'MODIFY' });
    shell.emit('other-event', { label: 'ignored' });
    expect(seen).toEqual([{ event: 'edr-event', id: 100, payload: { label: 'MODIFY' } }]);
  });

  it('stop forgets the handler in the page first, then unlistens with the event id', async () => {
    const shell = installFakeShell();
    const stop = await listen('edr-event', () => {});
    shell.calls.length = 0;

    await stop();
    expect(shell.calls).toEqual([
      { cmd: 'uncallback', args: 1 },
      { cmd: 'plugin:event|unlisten', args: { event: 'edr-event', eventId: 100 } },
    ]);
    expect(shell.callbacks.size).toBe(0);
    expect(shell.listeners.size).toBe(0);
  });

  it('a refused subscription rejects with the refusal and leaves no handler behind', async () => {
    const shell = installFakeShell({
      'plugin:event|listen': () => {
        throw 'Command plugin:event|listen not allowed by ACL';
      },
    });
    await expect(listen('edr-event', () => {})).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    expect(shell.callbacks.size).toBe(0);
  });
});
