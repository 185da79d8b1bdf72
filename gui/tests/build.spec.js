// @vitest-environment node
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';

const root = fileURLToPath(new URL('..', import.meta.url));

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? listFiles(full) : [full];
  });
}

const THEME = [
  ['--cv-brand', '#19c37d'],
  ['--cv-brand-strong', '#3ddc97'],
  ['--cv-brand-soft', 'rgba(25, 195, 125, .14)'],
  ['--cv-accent', '#34d399'],
  ['--cv-on-brand', '#04120a'],
  ['--cv-bg', '#070807'],
  ['--cv-bg-sidebar', '#050605'],
  ['--cv-panel', '#0f1311'],
  ['--cv-panel-alt', '#141a16'],
  ['--cv-panel-raised', '#18201b'],
  ['--cv-border', '#222b25'],
  ['--cv-border-soft', '#19201b'],
  ['--cv-text', '#e8efe9'],
  ['--cv-text-secondary', '#9fada3'],
  ['--cv-text-muted', '#66736a'],
  ['--cv-success', '#22c55e'],
  ['--cv-success-soft', 'rgba(34, 197, 94, .14)'],
  ['--cv-warning', '#f59e0b'],
  ['--cv-warning-soft', 'rgba(245, 158, 11, .14)'],
  ['--cv-danger', '#ef4444'],
  ['--cv-danger-soft', 'rgba(239, 68, 68, .14)'],
  ['--cv-radius-sm', '6px'],
  ['--cv-radius-md', '10px'],
  ['--cv-radius-lg', '16px'],
  ['--cv-shadow-sm', '0 1px 2px rgba(0, 0, 0, .3)'],
  ['--cv-shadow-md', '0 4px 16px rgba(0, 0, 0, .35)'],
  ['--cv-shadow-brand', '0 4px 16px rgba(25, 195, 125, .25)'],
  [
    '--cv-font',
    '"Yu Gothic UI", "Yu Gothic", "Hiragino Kaku Gothic ProN", "Hiragino Sans", Meiryo, "Noto Sans JP", system-ui, -apple-system, sans-serif',
  ],
  ['--cv-font-mono', '"Cascadia Mono", Consolas, "SF Mono", monospace'],
];

const squeeze = (text) => text.replace(/,\s+/g, ',').trim();

describe('the page build', () => {
  let outDir;
  let files;
  let html;
  let css;
  let js;
  let jsName;
  let cssName;

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), 'varnek-gui-build-'));
    await build({ root, logLevel: 'silent', build: { outDir, emptyOutDir: true } });
    files = listFiles(outDir).map((f) => relative(outDir, f)).sort();
    jsName = files.find((f) => f.endsWith('.js'));
    cssName = files.find((f) => f.endsWith('.css'));
    html = readFileSync(join(outDir, 'index.html'), 'utf8');
    css = readFileSync(join(outDir, cssName), 'utf8');
    js = readFileSync(join(outDir, jsName), 'utf8');
  }, 60_000);

  afterAll(() => {
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it('writes exactly the document, one script and one style sheet', () => {
    expect(files).toHaveLength(3);
    expect(files).toContain('index.html');
    expect(jsName).toMatch(/^assets\/index-[A-Za-z0-9_-]{8}\.js$/);
    expect(cssName).toMatch(/^assets\/index-[A-Za-z0-9_-]{8}\.css$/);
  });

  it('writes the document in the expected order, naming the two files it was built with', () => {
    expect(html).toBe(
      [
        '<!DOCTYPE html>',
        '<html lang="ja">',
        '  <head>',
        '    <meta charset="UTF-8" />',
        '    <meta name="viewport" content="width=device-width, initial-scale=1.0" />',
        '    <title>VARNEK EDR</title>',
        '    <link rel="icon" href="/favicon.png" />',
        `    <script type="module" crossorigin src="/${jsName}"></script>`,
        `    <link rel="stylesheet" crossorigin href="/${cssName}">`,
        '  </head>',
        '  <body>',
        '    <div id="app"></div>',
        '  </body>',
        '</html>',
        '',
      ].join('\n'),
    );
  });

  it('ships the runtime-only Vue, with no preload helper', () => {
    expect(js).not.toContain('CDATA'); // the template compiler's HTML tokenizer
    expect(js).not.toContain('modulepreload');
    expect(js.split('__varnek_ipc__')).toHaveLength(2);
    expect(js).toContain('M512 36 L892 182 V468 C892 712 726 892 512 992 C298 892 132 712 132 468 V182 Z');
  });

  it('declares the theme variables on :root, in order and with their exact values', () => {
    const block = css.match(/:root\{([^}]*)\}/)[1];
    const declared = block.split(/;(?=--)/).map((d) => {
      const colon = d.indexOf(':');
      return [d.slice(0, colon), squeeze(d.slice(colon + 1))];
    });
    expect(declared).toEqual(THEME.map(([name, value]) => [name, squeeze(value)]));
  });

  it('puts the scoped component rules first, then the variables, then the global rules', () => {
    const rootAt = css.indexOf(':root{');
    expect(css).toMatch(/^\.app-layout\[data-v-[0-9a-f]+\]\{/);
    expect(css.lastIndexOf('[data-v-')).toBeLessThan(rootAt);
    const globals = css.slice(css.indexOf('}', rootAt) + 1);
    expect(globals).toMatch(/^\*\{box-sizing:border-box\}html,body\{/);
    expect(globals).toContain('::-webkit-scrollbar{width:10px;height:10px}');
    expect(globals).toContain('::-webkit-scrollbar-thumb:hover{background:var(--cv-panel-alt)}');
  });

  it('scopes every component rule and styles the inserted strong phrase', () => {
    const component = css.slice(0, css.indexOf(':root{'));
    for (const rule of component.split('}').filter(Boolean)) {
      expect(rule.split('{')[0]).toMatch(/\[data-v-[0-9a-f]+\]/);
    }
    expect(component).toMatch(/\.disclaimer\[data-v-[0-9a-f]+\] strong\{color:var\(--cv-warning\)\}/);
    expect(component).toMatch(/\.btn\[data-v-[0-9a-f]+\]:disabled\{opacity:\.6;cursor:not-allowed\}/);
    expect(component).toMatch(/\.btn-primary\[data-v-[0-9a-f]+\]:hover:not\(:disabled\)\{background:var\(--cv-brand-strong\)\}/);
    expect(css).not.toMatch(/@media|@font-face|@keyframes|animation|transition/);
  });
});
