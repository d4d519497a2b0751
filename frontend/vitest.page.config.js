import { defineConfig } from 'vitest/config';

// Chromium page tests against the built page (npm run build first). One
// browser serves the whole run (test/page/global-setup.js); two files run
// side by side, each test in a browser context of its own. Files share their
// worker's modules (isolate: false), so playwright-core loads once a worker:
// the harness keeps no state between files.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/page/**/*.test.js'],
    globalSetup: ['test/page/global-setup.js'],
    maxWorkers: 2,
    isolate: false,
    testTimeout: 30000,
    hookTimeout: 60000,
    // Conditions are polled; a busy machine may take seconds to reach them.
    expect: { poll: { timeout: 15000 } },
  },
});
