import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Shared script files, preloaded with the page: the component runtime with
// the icons, the catalogues with the request function, and the settings API.
function sharedChunk(id) {
  if (/node_modules[\\/](vue|@vue|vue-router|@lucide)[\\/]/.test(id)) return 'vendor'
  if (/node_modules[\\/](vue-i18n|@intlify)[\\/]/.test(id)) return 'i18n'
  if (/[\\/]src[\\/](i18n[\\/]|api[\\/]request\.js|utils[\\/](storage|desktop)\.js)/.test(id)) return 'i18n'
  if (/[\\/]src[\\/]api[\\/]settings\.js/.test(id)) return 'settings'
  return undefined
}

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: process.env.QUOREL_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        manualChunks: sharedChunk,
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
    // Cases that load the catalogues afresh take seconds on a busy machine.
    testTimeout: 30000,
  },
})
