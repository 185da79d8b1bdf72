import { reactive } from 'vue';

// Both dictionaries hold the same keys in the same order.
export const MESSAGES = {
  ja: {
    'app.title': 'VARNEK EDR',
    'app.subtitle': 'ファイルアクセス監視・改ざん検知',
    'header.stop': '監視を停止',
    'header.start': '監視を開始',
    'disclaimer.html':
      '本製品は<strong>検知・警告</strong>を行うエージェントです。カーネルレベルでのアクセス遮断(ブロック)は行いません。保護対象パスへの変更・削除・改名を検知して記録します。改ざん検知(エージェント停止の検知)もベストエフォートであり、強制終了自体を防ぐものではありません。',
    'status.title': '状態',
    'status.running': '監視中',
    'status.stopped': '停止中',
    'status.events_count': '記録済みイベント数',
    'status.paths_count': '保護対象パス数',
    'status.data_dir': 'データフォルダ:',
    'paths.title': '保護対象パス',
    'paths.placeholder': '/path/to/watch',
    'paths.add': '追加',
    'alerts.title': 'リアルタイムアラート',
    'alerts.count_suffix': '件表示中',
    'alerts.empty': 'まだイベントはありません。監視を開始してください。',
    'lang.label': '言語',
  },
  en: {
    'app.title': 'VARNEK EDR',
    'app.subtitle': 'File Access Monitoring & Tamper Detection',
    'header.stop': 'Stop Monitoring',
    'header.start': 'Start Monitoring',
    'disclaimer.html':
      'This product is a <strong>detection and alerting</strong> agent. It does not block access at the kernel level. It detects and records changes, deletions, and renames to protected paths. Tamper detection (detecting when the agent itself is stopped) is also best-effort and does not prevent forced termination.',
    'status.title': 'Status',
    'status.running': 'Monitoring',
    'status.stopped': 'Stopped',
    'status.events_count': 'Recorded Events',
    'status.paths_count': 'Protected Paths',
    'status.data_dir': 'Data folder:',
    'paths.title': 'Protected Paths',
    'paths.placeholder': '/path/to/watch',
    'paths.add': 'Add',
    'alerts.title': 'Real-Time Alerts',
    'alerts.count_suffix': ' events shown',
    'alerts.empty': 'No events yet. Start monitoring to see file system activity.',
    'lang.label': 'Language',
  },
};

export const LANGUAGES = [
  { code: 'ja', name: '日本語' },
  { code: 'en', name: 'English' },
];

const STORAGE_KEY = 'locale';

// Storage can be refused (a web view with storage turned off); the page must still come up,
// in the default language, and a switch must still apply for this session.
function readStoredLocale() {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) || '';
  } catch (error) {
    console.error(error);
    return '';
  }
}

function storeLocale(code) {
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, code);
  } catch (error) {
    console.error(error);
  }
}

export const i18nState = reactive({ locale: readStoredLocale() || 'ja' });

export function t(key) {
  const own = MESSAGES[i18nState.locale]?.[key];
  if (own) return own;
  const english = MESSAGES.en[key];
  if (english) return english;
  return key;
}

export function setLocale(code) {
  i18nState.locale = code;
  storeLocale(code);
}

export function getLocale() {
  return i18nState.locale;
}
