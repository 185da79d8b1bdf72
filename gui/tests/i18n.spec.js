import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The stored language is read once, when the module loads: each case loads a fresh copy.
async function loadI18n(stored) {
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem('locale', stored);
  vi.resetModules();
  return import('../src/i18n.js');
}

const TEXTS = [
  ['app.title', 'VARNEK EDR', 'VARNEK EDR'],
  ['app.subtitle', 'ファイルアクセス監視・改ざん検知', 'File Access Monitoring & Tamper Detection'],
  ['header.stop', '監視を停止', 'Stop Monitoring'],
  ['header.start', '監視を開始', 'Start Monitoring'],
  [
    'disclaimer.html',
    '本製品は<strong>検知・警告</strong>を行うエージェントです。カーネルレベルでのアクセス遮断(ブロック)は行いません。保護対象パスへの変更・削除・改名を検知して記録します。改ざん検知(エージェント停止の検知)もベストエフォートであり、強制終了自体を防ぐものではありません。',
    'This product is a <strong>detection and alerting</strong> agent. It does not block access at the kernel level. It detects and records changes, deletions, and renames to protected paths. Tamper detection (detecting when the agent itself is stopped) is also best-effort and does not prevent forced termination.',
  ],
  ['status.title', '状態', 'Status'],
  ['status.running', '監視中', 'Monitoring'],
  ['status.stopped', '停止中', 'Stopped'],
  ['status.events_count', '記録済みイベント数', 'Recorded Events'],
  ['status.paths_count', '保護対象パス数', 'Protected Paths'],
  ['status.data_dir', 'データフォルダ:', 'Data folder:'],
  ['paths.title', '保護対象パス', 'Protected Paths'],
  ['paths.placeholder', '/path/to/watch', '/path/to/watch'],
  ['paths.add', '追加', 'Add'],
  ['alerts.title', 'リアルタイムアラート', 'Real-Time Alerts'],
  ['alerts.count_suffix', '件表示中', ' events shown'],
  ['alerts.empty', 'まだイベントはありません。監視を開始してください。', 'No events yet. Start monitoring to see file system activity.'],
  ['lang.label', '言語', 'Language'],
];

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('texts', () => {
  let i18n;
  beforeEach(async () => {
    i18n = await loadI18n();
  });

  it('both dictionaries hold the same 18 keys in the same order, with these exact texts', () => {
    expect(Object.keys(i18n.MESSAGES)).toEqual(['ja', 'en']);
    const keys = TEXTS.map(([key]) => key);
    expect(Object.keys(i18n.MESSAGES.ja)).toEqual(keys);
    expect(Object.keys(i18n.MESSAGES.en)).toEqual(keys);
    for (const [key, ja, en] of TEXTS) {
      expect(i18n.MESSAGES.ja[key], key).toBe(ja);
      expect(i18n.MESSAGES.en[key], key).toBe(en);
    }
  });

  it('offers Japanese, then English, each under its own name', () => {
    expect(i18n.LANGUAGES).toEqual([
      { code: 'ja', name: '日本語' },
      { code: 'en', name: 'English' },
    ]);
  });

  it.each([
    ['ja', 'status.running', '監視中'],
    ['en', 'status.running', 'Monitoring'],
    ['fr', 'status.running', 'Monitoring'],
    ['ja', 'no.such_key', 'no.such_key'],
    ['fr', 'no.such_key', 'no.such_key'],
  ])('t in locale %s for %s gives %j', (code, key, text) => {
    i18n.setLocale(code);
    expect(i18n.t(key)).toBe(text);
  });

  it('falls back to English for an empty entry, and to the key when English is empty too', () => {
    i18n.MESSAGES.ja['alerts.title'] = '';
    expect(i18n.t('alerts.title')).toBe('Real-Time Alerts');
    i18n.MESSAGES.en['alerts.title'] = '';
    expect(i18n.t('alerts.title')).toBe('alerts.title');
  });

  it('setLocale stores the code unchecked and getLocale reads it back', () => {
    i18n.setLocale('en');
    expect(i18n.getLocale()).toBe('en');
    expect(i18n.i18nState.locale).toBe('en');
    expect(localStorage.getItem('locale')).toBe('en');
    i18n.setLocale('xx');
    expect(i18n.getLocale()).toBe('xx');
    expect(localStorage.getItem('locale')).toBe('xx');
  });
});

describe('the language at load', () => {
  it.each([
    [undefined, 'ja'],
    ['', 'ja'],
    ['ja', 'ja'],
    ['en', 'en'],
    ['fr', 'fr'],
  ])('stored %j starts as %j', async (stored, locale) => {
    const i18n = await loadI18n(stored);
    expect(i18n.getLocale()).toBe(locale);
  });

  it('is read from storage once, at load', async () => {
    const i18n = await loadI18n('en');
    localStorage.setItem('locale', 'ja');
    expect(i18n.getLocale()).toBe('en');
    expect(i18n.t('paths.add')).toBe('Add');
  });

  it('comes up in Japanese when storage refuses access, and a switch still applies', async () => {
    const refused = () => {
      throw new DOMException('The operation is insecure.', 'SecurityError');
    };
    vi.stubGlobal('localStorage', { getItem: refused, setItem: refused, clear() {} });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.resetModules();
    const i18n = await import('../src/i18n.js');
    expect(i18n.getLocale()).toBe('ja');
    i18n.setLocale('en');
    expect(i18n.t('paths.add')).toBe('Add');
    expect(logged).toHaveBeenCalledTimes(2);
  });
});
