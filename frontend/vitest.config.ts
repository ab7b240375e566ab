import { defineConfig } from "vitest/config";
import path from "node:path";

export default defineConfig({
  resolve: { alias: { "@": path.resolve(import.meta.dirname) } },
  test: {
    environment: "jsdom",
    include: ["shared/**/*.test.{ts,tsx}", "features/**/*.test.{ts,tsx}", "scripts/**/*.test.ts"],
    testTimeout: 20000,
    setupFiles: ["shared/tests/setup.ts"],
  },
});
