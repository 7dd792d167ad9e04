import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import pkg from "./package.json" with { type: "json" };

// The node serves the built tree from its root, and answers unknown paths with
// index.html, so asset links must be absolute.
export default defineConfig({
  plugins: [react()],
  define: { __WEB_VERSION__: JSON.stringify(pkg.version) },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // One script and one style sheet: no split chunks.
    cssCodeSplit: false,
    rolldownOptions: { output: { codeSplitting: false } },
  },
  server: {
    proxy: { "/api": "http://127.0.0.1:9071" },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
