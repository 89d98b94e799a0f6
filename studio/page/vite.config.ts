// The studio page is embedded in the zelk-studio library and served from whatever address the
// studio listens on, so every asset URL is relative and nothing points outside the build.
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  build: {
    target: "es2020",
    sourcemap: false,
    assetsDir: "assets",
    // One small bundle of modules; no inline scripts (the server's policy forbids them).
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
  },
});
