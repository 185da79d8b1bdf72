import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils';
import App, { FEED_LIMIT } from '../src/App.vue';
import { setLocale } from '../src/i18n.js';
import { deferred, installFakeShell, removeFakeShell } from './fake-shell.js';

// Event times are written in the machine's zone; pin it so the expected texts are fixed.
process.env.TZ = 'UTC';

enableAutoUnmount(afterEach);

function statusReply(overrides = {}) {
  return {
    running: false,
    protected_paths: ['/etc/hosts', '/home/u/.ssh'],
    process_telemetry: false,
    event_count: 7,
    data_dir: '/home/u/.corvast-edr',
    ...overrides,
  };
}

function record(n, overrides = {}) {
  return {
    severity: 'CRITICAL',
    event_type: 'FILE_ACCESS',
    action: 'DETECTED',
    timestamp: '2026-01-05T09:07:03Z',
    path: `/home/u/.ssh/file-${n}`,
    label: 'MODIFY',
    ...overrides,
  };
}

// Mounts App against a fake shell. Failures of the page's calls go to Vue's error report;
// here that report is collected so a test can see which failure ended an action.
async function mountApp(handlers = {}, Component = App) {
  const errors = [];
  const shell = installFakeShell({
    get_status: () => statusReply(),
    get_recent_events: () => [],
    start_monitoring: () => null,
    stop_monitoring: () => null,
    add_protected_path: () => null,
    remove_protected_path: () => null,
    ...handlers,
  });
  const wrapper = mount(Component, {
    attachTo: document.body,
    global: { config: { errorHandler: (error) => errors.push(error) } },
  });
  await flushPromises();
  return { wrapper, shell, errors };
}

const toggle = (w) => w.get('.header-actions .btn');
const feedItems = (w) => w.findAll('.event-list .event-item');
const statusValues = (w) => w.findAll('.status-value').map((s) => s.text());

beforeEach(() => {
  localStorage.clear();
  setLocale('ja');
  localStorage.clear();
});

afterEach(() => {
  removeFakeShell();
});

describe('first render, before any reply', () => {
  it('shows the stopped state, zero counts, the bare data-folder label and the empty feed', async () => {
    const { wrapper } = await mountApp({ get_status: () => deferred().promise });

    expect(wrapper.get('.badge').classes()).toEqual(['badge', 'badge-off']);
    expect(wrapper.get('.badge').text()).toBe('停止中');
    expect(toggle(wrapper).classes()).toEqual(['btn', 'btn-primary']);
    expect(toggle(wrapper).text()).toBe('監視を開始');
    expect(toggle(wrapper).attributes('disabled')).toBeUndefined();
    expect(statusValues(wrapper)).toEqual(['0', '0']);
    expect(wrapper.get('.data-dir').element.textContent).toBe('データフォルダ: ');
    expect(wrapper.get('.feed-count').element.textContent).toBe('0件表示中');
    expect(wrapper.get('.empty-state').text()).toBe('まだイベントはありません。監視を開始してください。');
    expect(wrapper.find('.event-list').exists()).toBe(false);
    expect(wrapper.findAll('.path-item')).toHaveLength(0);
  });

  it('lays out the screen with its fixed texts and the logo', async () => {
    const { wrapper } = await mountApp({ get_status: () => deferred().promise });

    expect(wrapper.get('.app-layout > header.app-header > .brand > svg').attributes()).toMatchObject({
      width: '30',
      height: '30',
      viewBox: '0 0 1024 1024',
    });
    const [shield, monogram] = wrapper.findAll('.brand svg path');
    expect(shield.attributes('d')).toBe(
      'M512 36 L892 182 V468 C892 712 726 892 512 992 C298 892 132 712 132 468 V182 Z',
    );
    expect(shield.attributes('style')).toContain('var(--cv-brand)');
    expect(monogram.attributes('d')).not.toMatch(/z/i); // open polyline
    expect(monogram.attributes()).toMatchObject({
      fill: 'none',
      stroke: '#06100a',
      'stroke-width': '88',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
    });

    expect(wrapper.get('.brand-title').text()).toBe('VARNEK EDR');
    expect(wrapper.get('.brand-subtitle').text()).toBe('ファイルアクセス監視・改ざん検知');
    const select = wrapper.get('select.lang-select');
    expect(select.attributes('aria-label')).toBe('言語');
    expect(select.findAll('option').map((o) => [o.element.value, o.text()])).toEqual([
      ['ja', '日本語'],
      ['en', 'English'],
    ]);
    expect(wrapper.get('.disclaimer').element.innerHTML).toContain('本製品は<strong>検知・警告</strong>');
    expect(wrapper.findAll('main.content > .grid-2 > section.panel')).toHaveLength(2);
    expect(wrapper.findAll('.panel-header h2').map((h) => h.text())).toEqual([
      '状態',
      '保護対象パス',
      'リアルタイムアラート',
    ]);
    expect(wrapper.findAll('.status-label').map((s) => s.text())).toEqual([
      '記録済みイベント数',
      '保護対象パス数',
    ]);
    expect(wrapper.get('.path-input-row input.input').attributes('placeholder')).toBe('/path/to/watch');
    expect(wrapper.get('.path-input-row .btn.btn-outline').text()).toBe('追加');
    expect(wrapper.find('main.content > section.panel.feed-panel').exists()).toBe(true);
  });
});

describe('mount order', () => {
  it('asks for the status, then the last 200 events, then subscribes to edr-event', async () => {
    const { shell } = await mountApp();
    expect(shell.calls).toEqual([
      { cmd: 'get_status', args: {} },
      { cmd: 'get_recent_events', args: { limit: 200 } },
      { cmd: 'plugin:event|listen', args: { event: 'edr-event', target: { kind: 'Any' }, handler: 1 } },
    ]);
    expect(FEED_LIMIT).toBe(200);
  });

  it('waits for each step before the next', async () => {
    const status = deferred();
    const recent = deferred();
    const { shell } = await mountApp({
      get_status: () => status.promise,
      get_recent_events: () => recent.promise,
    });
    expect(shell.names()).toEqual(['get_status']);
    status.resolve(statusReply());
    await flushPromises();
    expect(shell.names()).toEqual(['get_status', 'get_recent_events']);
    recent.resolve([]);
    await flushPromises();
    expect(shell.names()).toEqual(['get_status', 'get_recent_events', 'plugin:event|listen']);
  });

  it.each([
    ['get_status', ['get_status']],
    ['get_recent_events', ['get_status', 'get_recent_events']],
    // The bridge also drops the handler that the shell never took.
    ['plugin:event|listen', ['get_status', 'get_recent_events', 'plugin:event|listen', 'uncallback']],
  ])('a failing %s ends the hook there', async (failing, expectedCalls) => {
    const { wrapper, shell, errors } = await mountApp({
      [failing]: () => {
        throw `${failing} failed`;
      },
    });
    expect(shell.names()).toEqual(expectedCalls);
    expect(errors).toEqual([`${failing} failed`]);
    expect(shell.listeners.size).toBe(0);
    expect(wrapper.vm.unsubscribe).toBeNull();
    // The page stays usable with what it had reached.
    expect(wrapper.get('.empty-state').exists()).toBe(true);
    expect(statusValues(wrapper)).toEqual(failing === 'get_status' ? ['0', '0'] : ['7', '2']);
  });

  it('shows the status reply and the recent events once they arrive', async () => {
    const { wrapper } = await mountApp({
      get_status: () => statusReply({ running: true }),
      get_recent_events: () => [record(2), record(1, { severity: 'WARNING' })],
    });
    expect(wrapper.get('.badge').classes()).toEqual(['badge', 'badge-on']);
    expect(wrapper.get('.badge').text()).toBe('監視中');
    expect(toggle(wrapper).classes()).toEqual(['btn', 'btn-danger']);
    expect(toggle(wrapper).text()).toBe('監視を停止');
    expect(statusValues(wrapper)).toEqual(['7', '2']);
    expect(wrapper.get('.data-dir').text()).toBe('データフォルダ: /home/u/.corvast-edr');
    expect(wrapper.findAll('.path-item').map((li) => li.get('.path-text').text())).toEqual([
      '/etc/hosts',
      '/home/u/.ssh',
    ]);
    expect(wrapper.findAll('.btn-remove').map((b) => b.text())).toEqual(['×', '×']);
    expect(feedItems(wrapper).map((li) => li.get('.event-path').text())).toEqual([
      '/home/u/.ssh/file-2',
      '/home/u/.ssh/file-1',
    ]);
    expect(wrapper.get('.feed-count').text()).toBe('2件表示中');
  });

  it('writes the data folder in pieces that each end at a folder separator', async () => {
    for (const [folder, pieces] of [
      ['/home/u/.corvast-edr', ['/', 'home/', 'u/', '.corvast-edr']],
      ['C:\\Users\\u\\.corvast-edr', ['C:\\', 'Users\\', 'u\\', '.corvast-edr']],
      ['relative', ['relative']],
    ]) {
      const { wrapper } = await mountApp({ get_status: () => statusReply({ data_dir: folder }) });
      expect(wrapper.findAll('.data-dir-part').map((part) => part.text())).toEqual(pieces);
      expect(wrapper.get('.data-dir').element.textContent).toBe(`データフォルダ: ${folder}`);
      wrapper.unmount();
    }
  });

  it('an event sent before the subscription is taken reaches neither feed nor counter', async () => {
    const held = deferred();
    const { wrapper, shell } = await mountApp({
      'plugin:event|listen': (args) => held.promise.then(() => shell.builtins['plugin:event|listen'](args)),
    });
    shell.emit('edr-event', record(1)); // the shell holds no listener yet
    held.resolve();
    await flushPromises();
    expect(wrapper.find('.event-list').exists()).toBe(false);
    expect(statusValues(wrapper)[0]).toBe('7');

    shell.emit('edr-event', record(2));
    await flushPromises();
    expect(feedItems(wrapper)).toHaveLength(1);
    expect(statusValues(wrapper)[0]).toBe('8');
  });

  it('ends the subscription on unmount without waiting for it', async () => {
    const { wrapper, shell } = await mountApp();
    shell.calls.length = 0;
    wrapper.unmount();
    expect(shell.calls).toEqual([
      { cmd: 'uncallback', args: 1 },
      { cmd: 'plugin:event|unlisten', args: { event: 'edr-event', eventId: 100 } },
    ]);
  });

  it('ends a subscription that is confirmed only after the screen is gone', async () => {
    const confirm = deferred();
    const { wrapper, shell } = await mountApp({
      'plugin:event|listen': (args) => confirm.promise.then(() => shell.builtins['plugin:event|listen'](args)),
    });
    wrapper.unmount();
    confirm.resolve();
    await flushPromises();
    expect(shell.names().slice(-2)).toEqual(['uncallback', 'plugin:event|unlisten']);
    expect(shell.listeners.size).toBe(0);
  });
});

describe('live events', () => {
  it('puts the payload first and raises the recorded-events count', async () => {
    const { wrapper, shell } = await mountApp({ get_recent_events: () => [record(1)] });
    shell.emit('edr-event', record(2, { label: 'CREATE' }));
    await flushPromises();
    expect(feedItems(wrapper).map((li) => li.get('.event-label').text())).toEqual(['CREATE', 'MODIFY']);
    expect(statusValues(wrapper)[0]).toBe('8');
    expect(wrapper.get('.feed-count').text()).toBe('2件表示中');
  });

  it('caps the feed at 200 while the counter keeps rising', async () => {
    const recent = Array.from({ length: 200 }, (_, i) => record(200 - i));
    const { wrapper, shell } = await mountApp({
      get_status: () => statusReply({ event_count: 200 }),
      get_recent_events: () => recent,
    });
    expect(feedItems(wrapper)).toHaveLength(200);

    for (const n of [201, 202, 203]) shell.emit('edr-event', record(n));
    await flushPromises();

    const items = feedItems(wrapper);
    expect(items).toHaveLength(200);
    expect(items[0].get('.event-path').text()).toBe('/home/u/.ssh/file-203');
    expect(items[199].get('.event-path').text()).toBe('/home/u/.ssh/file-4');
    expect(wrapper.get('.feed-count').text()).toBe('200件表示中');
    expect(statusValues(wrapper)[0]).toBe('203');
  });

  it('reads an entry\'s time once, when it enters the feed, and again only on a language change', async () => {
    const reads = new Map();
    // A record that counts how often the page reads its timestamp.
    const counted = (n) => {
      const entry = record(n);
      const { timestamp } = entry;
      Object.defineProperty(entry, 'timestamp', {
        enumerable: true,
        get() {
          reads.set(n, (reads.get(n) ?? 0) + 1);
          return timestamp;
        },
      });
      return entry;
    };
    const recent = Array.from({ length: 200 }, (_, i) => counted(200 - i));
    const { wrapper, shell } = await mountApp({ get_recent_events: () => recent });
    const readsOf = (numbers) => numbers.map((n) => reads.get(n) ?? 0);
    const all = Array.from({ length: 200 }, (_, i) => i + 1);
    expect(readsOf(all)).toEqual(all.map(() => 1));

    const input = wrapper.get('input.input');
    for (const text of ['/', '/s', '/sr', '/srv']) await input.setValue(text);
    expect(readsOf(all)).toEqual(all.map(() => 1));

    for (const n of [201, 202, 203]) shell.emit('edr-event', counted(n));
    await flushPromises();
    expect(readsOf([201, 202, 203, 4, 100, 200])).toEqual([1, 1, 1, 1, 1, 1]);
    expect(feedItems(wrapper)[0].get('.event-time').text()).toBe('2026/1/5 9:07:03');

    setLocale('en');
    await flushPromises();
    const shown = Array.from({ length: 200 }, (_, i) => 203 - i);
    expect(readsOf(shown)).toEqual(shown.map(() => 2));
    expect(feedItems(wrapper).map((li) => li.get('.event-time').text())).toEqual(
      shown.map(() => '1/5/2026, 9:07:03 AM'),
    );
  });

  it('a burst of events handed over at once keeps the newest 200 and counts every one', async () => {
    const recent = Array.from({ length: 200 }, (_, i) => record(200 - i));
    const { wrapper, shell } = await mountApp({
      get_status: () => statusReply({ event_count: 200 }),
      get_recent_events: () => recent,
    });
    for (let n = 201; n <= 1200; n++) shell.emit('edr-event', record(n));
    await flushPromises();
    const paths = feedItems(wrapper).map((li) => li.get('.event-path').text());
    expect(paths).toEqual(Array.from({ length: 200 }, (_, i) => `/home/u/.ssh/file-${1200 - i}`));
    expect(statusValues(wrapper)[0]).toBe((1200).toLocaleString());
    expect(wrapper.get('.feed-count').text()).toBe('200件表示中');
  });

  it('one entry reads the number directly followed by the suffix, in both languages', async () => {
    const { wrapper, shell } = await mountApp();
    shell.emit('edr-event', record(1));
    await flushPromises();
    expect(wrapper.get('.feed-count').element.textContent).toBe('1件表示中');
    setLocale('en');
    await flushPromises();
    expect(wrapper.get('.feed-count').element.textContent).toBe('1 events shown');
  });

  it.each([
    ['CRITICAL', 'sev-critical'],
    ['WARNING', 'sev-warning'],
    ['INFO', 'sev-info'],
    ['DEBUG', 'sev-info'],
    ['critical', 'sev-info'],
    ['', 'sev-info'],
    [undefined, 'sev-info'],
  ])('severity %j is shown as received and styled %s', async (severity, cls) => {
    const { wrapper, shell } = await mountApp();
    shell.emit('edr-event', record(1, { severity }));
    await flushPromises();
    const item = feedItems(wrapper)[0];
    expect(item.classes()).toEqual(['event-item', cls]);
    expect(item.get('.event-severity').text()).toBe(severity ?? '');
  });

  it('a record without a path, or with an empty one, has no path element', async () => {
    const noPath = record(1);
    delete noPath.path;
    const { wrapper } = await mountApp({
      get_recent_events: () => [noPath, record(2, { path: '' }), record(3)],
    });
    expect(feedItems(wrapper).map((li) => li.find('.event-path').exists())).toEqual([false, false, true]);
    expect(feedItems(wrapper)[0].findAll('span').map((s) => s.classes()[0])).toEqual([
      'event-severity',
      'event-label',
      'event-time',
    ]);
  });

  it.each([
    ['2026-12-14T06:30:00.482913700+00:00', '2026/12/14 6:30:00', '12/14/2026, 6:30:00 AM'],
    ['2026-12-14T06:30:00.482913+00:00', '2026/12/14 6:30:00', '12/14/2026, 6:30:00 AM'],
    ['2026-12-14T18:30:00.250+00:00', '2026/12/14 18:30:00', '12/14/2026, 6:30:00 PM'],
    ['2026-12-14T06:30:00+00:00', '2026/12/14 6:30:00', '12/14/2026, 6:30:00 AM'],
    ['2026-12-14T15:30:00+09:00', '2026/12/14 6:30:00', '12/14/2026, 6:30:00 AM'],
    ['not a time', 'Invalid Date', 'Invalid Date'],
  ])('writes time %j in the local zone as %j, or %j in English', async (timestamp, ja, en) => {
    const { wrapper } = await mountApp({ get_recent_events: () => [record(1, { timestamp })] });
    expect(wrapper.get('.event-time').text()).toBe(ja);
    setLocale('en');
    await flushPromises();
    expect(wrapper.get('.event-time').text()).toBe(en);
  });

  it('shows the raw timestamp when formatting fails', async () => {
    const fail = () => {
      throw new RangeError('no formatter');
    };
    vi.spyOn(Date.prototype, 'toLocaleString').mockImplementation(fail);
    vi.spyOn(Intl.DateTimeFormat.prototype, 'format', 'get').mockReturnValue(fail);
    try {
      const { wrapper } = await mountApp({ get_recent_events: () => [record(1)] });
      expect(wrapper.get('.event-time').text()).toBe('2026-01-05T09:07:03Z');
    } finally {
      vi.restoreAllMocks();
    }
  });

  it('shows markup from the back end as text, never as elements', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const { wrapper, shell } = await mountApp({
      get_status: () => statusReply({ protected_paths: [evil], data_dir: evil }),
    });
    shell.emit('edr-event', record(1, { path: evil, label: evil, severity: evil, timestamp: evil }));
    await flushPromises();

    expect(wrapper.find('img').exists()).toBe(false);
    const item = feedItems(wrapper)[0];
    expect(item.get('.event-path').text()).toBe(evil);
    expect(item.get('.event-label').text()).toBe(evil);
    expect(item.get('.event-severity').text()).toBe(evil);
    expect(wrapper.get('.path-text').text()).toBe(evil);
    expect(wrapper.get('.data-dir').text()).toBe(`データフォルダ: ${evil}`);
    expect(document.querySelectorAll('img')).toHaveLength(0);
  });

  it('shows a feed entry that is not an object as an information entry with its JSON text', async () => {
    const { wrapper } = await mountApp({
      get_recent_events: () => [null, 42, 'plain text', [1, 2], true, record(1)],
    });
    const items = feedItems(wrapper);
    expect(items).toHaveLength(6);
    expect(items.map((li) => li.get('.event-label').text())).toEqual([
      'null',
      '42',
      '"plain text"',
      '[1,2]',
      'true',
      'MODIFY',
    ]);
    for (const li of items.slice(0, 5)) {
      expect(li.classes()).toEqual(['event-item', 'sev-info']);
      expect(li.get('.event-severity').text()).toBe('');
      expect(li.find('.event-path').exists()).toBe(false);
      expect(li.get('.event-time').text()).toBe('Invalid Date');
    }
    expect(wrapper.get('.feed-count').text()).toBe('6件表示中');
  });

  it('a later status reply replaces a count raised by live events', async () => {
    const { wrapper, shell } = await mountApp();
    shell.emit('edr-event', record(1));
    await flushPromises();
    expect(statusValues(wrapper)[0]).toBe('8');
    shell.handlers.get_status = () => statusReply({ event_count: 12 });
    await toggle(wrapper).trigger('click');
    await flushPromises();
    expect(statusValues(wrapper)[0]).toBe('12');
  });

  it('groups the recorded-events count by the default locale; the path count is plain', async () => {
    const paths = Array.from({ length: 1234 }, (_, i) => `/p/${i}`);
    const { wrapper } = await mountApp({
      get_status: () => statusReply({ event_count: 1234567, protected_paths: paths }),
    });
    expect(statusValues(wrapper)).toEqual([(1234567).toLocaleString(), '1234']);
    expect(statusValues(wrapper)[0]).not.toBe('1234567');
  });
});

describe('start and stop', () => {
  it('disables the button while the call runs, then shows the refreshed status', async () => {
    const start = deferred();
    const { wrapper, shell } = await mountApp({ start_monitoring: () => start.promise });
    shell.calls.length = 0;
    shell.handlers.get_status = () => statusReply({ running: true });

    await toggle(wrapper).trigger('click');
    expect(shell.names()).toEqual(['start_monitoring']);
    expect(toggle(wrapper).attributes('disabled')).toBeDefined();

    start.resolve(null);
    await flushPromises();
    expect(shell.names()).toEqual(['start_monitoring', 'get_status']);
    expect(toggle(wrapper).attributes('disabled')).toBeUndefined();
    expect(toggle(wrapper).text()).toBe('監視を停止');
    expect(toggle(wrapper).classes()).toEqual(['btn', 'btn-danger']);
    expect(wrapper.get('.badge').text()).toBe('監視中');
  });

  it('stops when the last status said running, and the refresh shows stopped', async () => {
    const { wrapper, shell } = await mountApp({ get_status: () => statusReply({ running: true }) });
    shell.calls.length = 0;
    shell.handlers.get_status = () => statusReply({ running: false });

    await toggle(wrapper).trigger('click');
    await flushPromises();
    expect(shell.calls).toEqual([
      { cmd: 'stop_monitoring', args: {} },
      { cmd: 'get_status', args: {} },
    ]);
    expect(wrapper.get('.badge').text()).toBe('停止中');
    expect(toggle(wrapper).text()).toBe('監視を開始');
  });

  it('a failure keeps the text, re-enables the button and skips the refresh', async () => {
    const { wrapper, shell, errors } = await mountApp({
      start_monitoring: () => {
        throw 'failed to read /home/u/.corvast-edr/config.json';
      },
    });
    shell.calls.length = 0;

    await toggle(wrapper).trigger('click');
    await flushPromises();
    expect(shell.names()).toEqual(['start_monitoring']);
    expect(errors).toEqual(['failed to read /home/u/.corvast-edr/config.json']);
    expect(toggle(wrapper).text()).toBe('監視を開始');
    expect(toggle(wrapper).classes()).toEqual(['btn', 'btn-primary']);
    expect(toggle(wrapper).attributes('disabled')).toBeUndefined();
  });

  it('a failing refresh after a successful start still re-enables the button', async () => {
    const { wrapper, shell, errors } = await mountApp();
    shell.handlers.get_status = () => {
      throw 'status failed';
    };
    await toggle(wrapper).trigger('click');
    await flushPromises();
    expect(errors).toEqual(['status failed']);
    expect(toggle(wrapper).attributes('disabled')).toBeUndefined();
    expect(toggle(wrapper).text()).toBe('監視を開始');
  });
});

describe('adding and removing paths', () => {
  it('sends the trimmed path, empties the input on success, then refreshes', async () => {
    const add = deferred();
    const { wrapper, shell } = await mountApp({ add_protected_path: () => add.promise });
    shell.calls.length = 0;
    shell.handlers.get_status = () => statusReply({ protected_paths: ['/etc/hosts', '/home/u/.ssh', '/srv/data'] });

    const input = wrapper.get('input.input');
    await input.setValue(' \t/srv/data  ');
    await wrapper.get('.btn-outline').trigger('click');
    expect(shell.calls).toEqual([{ cmd: 'add_protected_path', args: { path: '/srv/data' } }]);
    expect(input.element.value).toBe(' \t/srv/data  '); // not yet: only success empties it

    add.resolve(null);
    await flushPromises();
    expect(input.element.value).toBe('');
    expect(shell.names()).toEqual(['add_protected_path', 'get_status']);
    expect(wrapper.findAll('.path-text').map((s) => s.text())).toEqual(['/etc/hosts', '/home/u/.ssh', '/srv/data']);
  });

  it('trims line breaks too', async () => {
    // A text field drops line breaks itself, so they are put straight into the bound state.
    const { wrapper, shell } = await mountApp();
    shell.calls.length = 0;
    await wrapper.setData({ newPath: '\r\n /srv/data\u00a0\n' });
    await wrapper.get('.btn-outline').trigger('click');
    await flushPromises();
    expect(shell.calls[0]).toEqual({ cmd: 'add_protected_path', args: { path: '/srv/data' } });
  });

  it('the Enter key adds too', async () => {
    const { wrapper, shell } = await mountApp();
    shell.calls.length = 0;
    const input = wrapper.get('input.input');
    await input.setValue('/srv/logs');
    await input.trigger('keyup', { key: 'Enter' });
    await flushPromises();
    expect(shell.calls[0]).toEqual({ cmd: 'add_protected_path', args: { path: '/srv/logs' } });
    expect(input.element.value).toBe('');
  });

  it('spaces only send nothing and keep the input as typed', async () => {
    const { wrapper, shell } = await mountApp();
    shell.calls.length = 0;
    const input = wrapper.get('input.input');
    await input.setValue('   ');
    await wrapper.get('.btn-outline').trigger('click');
    await input.trigger('keyup', { key: 'Enter' });
    await flushPromises();
    expect(shell.calls).toEqual([]);
    expect(input.element.value).toBe('   ');
  });

  it('a failed add keeps the text and does not refresh', async () => {
    const { wrapper, shell, errors } = await mountApp({
      add_protected_path: () => {
        throw 'failed to write /home/u/.corvast-edr/config.json';
      },
    });
    shell.calls.length = 0;
    const input = wrapper.get('input.input');
    await input.setValue('/srv/data');
    await wrapper.get('.btn-outline').trigger('click');
    await flushPromises();
    expect(shell.names()).toEqual(['add_protected_path']);
    expect(errors).toHaveLength(1);
    expect(input.element.value).toBe('/srv/data');
  });

  it('removes the entry exactly as listed, then refreshes', async () => {
    const odd = '  /home/u/with space  ';
    const { wrapper, shell } = await mountApp({
      get_status: () => statusReply({ protected_paths: ['/etc/hosts', odd] }),
    });
    shell.calls.length = 0;
    shell.handlers.get_status = () => statusReply({ protected_paths: ['/etc/hosts'] });

    await wrapper.findAll('.btn-remove')[1].trigger('click');
    await flushPromises();
    expect(shell.calls).toEqual([
      { cmd: 'remove_protected_path', args: { path: odd } },
      { cmd: 'get_status', args: {} },
    ]);
    expect(wrapper.findAll('.path-text').map((s) => s.text())).toEqual(['/etc/hosts']);
  });

  it('a failed remove leaves the list and does not refresh', async () => {
    const { wrapper, shell, errors } = await mountApp({
      remove_protected_path: () => {
        throw 'failed to read /home/u/.corvast-edr/config.json';
      },
    });
    shell.calls.length = 0;
    await wrapper.findAll('.btn-remove')[0].trigger('click');
    await flushPromises();
    expect(shell.names()).toEqual(['remove_protected_path']);
    expect(errors).toHaveLength(1);
    expect(wrapper.findAll('.path-text')).toHaveLength(2);
  });
});

describe('languages', () => {
  // The stored language is read once, when the script loads: load a fresh copy per case.
  async function freshApp(stored) {
    if (stored !== undefined) localStorage.setItem('locale', stored);
    vi.resetModules();
    const { default: FreshApp } = await import('../src/App.vue');
    const i18n = await import('../src/i18n.js');
    const mounted = await mountApp({ get_recent_events: () => [record(1)] }, FreshApp);
    return { ...mounted, i18n };
  }

  const select = (w) => w.get('select.lang-select').element;

  it.each([[undefined], ['']])('starts in Japanese with stored locale %j', async (stored) => {
    const { wrapper, i18n } = await freshApp(stored);
    expect(i18n.getLocale()).toBe('ja');
    expect(select(wrapper).value).toBe('ja');
    expect(toggle(wrapper).text()).toBe('監視を開始');
    expect(wrapper.get('.event-time').text()).toBe('2026/1/5 9:07:03');
  });

  it('starts in English when "en" is stored, and the select shows English', async () => {
    const { wrapper } = await freshApp('en');
    expect(select(wrapper).selectedIndex).toBe(1);
    expect(select(wrapper).value).toBe('en');
    expect(wrapper.get('.brand-subtitle').text()).toBe('File Access Monitoring & Tamper Detection');
    expect(toggle(wrapper).text()).toBe('Start Monitoring');
    expect(wrapper.get('.event-time').text()).toBe('1/5/2026, 9:07:03 AM');
  });

  it('switching re-renders texts and event times at once and stores the choice', async () => {
    document.documentElement.lang = 'ja';
    const { wrapper } = await freshApp();
    await wrapper.get('select.lang-select').setValue('en');

    expect(document.documentElement.lang).toBe('ja');

    expect(localStorage.getItem('locale')).toBe('en');
    expect(wrapper.get('.badge').text()).toBe('Stopped');
    expect(toggle(wrapper).text()).toBe('Start Monitoring');
    expect(wrapper.get('select.lang-select').attributes('aria-label')).toBe('Language');
    expect(wrapper.get('.data-dir').text()).toBe('Data folder: /home/u/.corvast-edr');
    expect(wrapper.get('.feed-count').text()).toBe('1 events shown');
    expect(wrapper.get('.event-time').text()).toBe('1/5/2026, 9:07:03 AM');
    expect(wrapper.get('.disclaimer').element.innerHTML).toContain(
      'a <strong>detection and alerting</strong> agent',
    );
    expect(wrapper.get('.disclaimer strong').text()).toBe('detection and alerting');
    // The option names stay in their own language.
    expect(wrapper.findAll('option').map((o) => o.text())).toEqual(['日本語', 'English']);

    await wrapper.get('select.lang-select').setValue('ja');
    expect(localStorage.getItem('locale')).toBe('ja');
    expect(wrapper.get('.event-time').text()).toBe('2026/1/5 9:07:03');
    expect(wrapper.get('.disclaimer strong').text()).toBe('検知・警告');
  });

  it('the choice survives a reload', async () => {
    const first = await freshApp();
    await first.wrapper.get('select.lang-select').setValue('en');
    first.wrapper.unmount();

    const again = await freshApp();
    expect(again.i18n.getLocale()).toBe('en');
    expect(toggle(again.wrapper).text()).toBe('Start Monitoring');
  });

  it('an unknown stored code shows English texts, "en-US" times and no selected option', async () => {
    const { wrapper } = await freshApp('fr');
    expect(select(wrapper).selectedIndex).toBe(-1);
    expect(wrapper.get('.brand-subtitle').text()).toBe('File Access Monitoring & Tamper Detection');
    expect(wrapper.get('.feed-count').text()).toBe('1 events shown');
    expect(wrapper.get('.event-time').text()).toBe('1/5/2026, 9:07:03 AM');
    expect(localStorage.getItem('locale')).toBe('fr');

    await wrapper.get('select.lang-select').setValue('ja');
    expect(localStorage.getItem('locale')).toBe('ja');
    expect(toggle(wrapper).text()).toBe('監視を開始');
  });
});
