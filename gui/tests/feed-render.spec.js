import { afterEach, expect, it, vi } from 'vitest';
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils';
import App from '../src/App.vue';
import { installFakeShell, removeFakeShell } from './fake-shell.js';

// Counts the feed rows that a render builds, by passing Vue's element constructors through.
const built = vi.hoisted(() => ({ rows: 0 }));
vi.mock('vue', async (importOriginal) => {
  const vue = await importOriginal();
  const counting =
    (make) =>
    (type, props, ...rest) => {
      if (type === 'li' && String(props?.class ?? '').includes('event-item')) built.rows += 1;
      return make(type, props, ...rest);
    };
  return {
    ...vue,
    createElementVNode: counting(vue.createElementVNode),
    createElementBlock: counting(vue.createElementBlock),
  };
});

enableAutoUnmount(afterEach);
afterEach(() => removeFakeShell());

function record(n) {
  return {
    severity: n % 2 ? 'CRITICAL' : 'WARNING',
    event_type: 'FILE_ACCESS',
    action: 'DETECTED',
    timestamp: '2026-01-05T09:07:03Z',
    path: `/home/u/.ssh/file-${n}`,
    label: 'MODIFY',
  };
}

it('typing in the path input builds no feed row again', async () => {
  const shell = installFakeShell({
    get_status: () => ({
      running: true,
      protected_paths: ['/etc/hosts'],
      process_telemetry: false,
      event_count: 200,
      data_dir: '/home/u/.corvast-edr',
    }),
    get_recent_events: () => Array.from({ length: 200 }, (_, i) => record(200 - i)),
  });
  const wrapper = mount(App, { attachTo: document.body });
  await flushPromises();
  expect(wrapper.findAll('.event-item')).toHaveLength(200);
  expect(built.rows).toBeGreaterThanOrEqual(200); // the counter sees the rows being built

  built.rows = 0;
  const input = wrapper.get('input.input');
  for (const text of ['/', '/s', '/sr', '/srv', '/srv/']) await input.setValue(text);
  expect(input.element.value).toBe('/srv/');
  expect(built.rows).toBe(0);

  // A live event shifts every row by one place (rows are keyed by position): all are built.
  shell.emit('edr-event', record(201));
  await flushPromises();
  expect(built.rows).toBe(200);
  expect(wrapper.get('.event-item .event-path').text()).toBe('/home/u/.ssh/file-201');
});
