import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The page ships as exactly three files: index.html, one script and one style sheet.
export default defineConfig({
  plugins: [vue()],
  // Templates are compiled at build time, so the page carries Vue's runtime only.
  resolve: {
    alias: [{ find: /^vue$/, replacement: 'vue/dist/vue.runtime.esm-bundler.js' }],
  },
  // "/favicon.png" is only a link; the shell answers it with the page itself.
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One entry chunk and no dynamic imports: nothing to preload.
    modulePreload: false,
    cssCodeSplit: false,
    // An older target keeps the theme's rgba() colours as written instead of rounding them
    // into #rrggbbaa; nothing else in the sheet changes.
    cssTarget: 'chrome61',
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.spec.js'],
  },
});
