import { defineConfig } from 'vitest/config';

// Chromium page tests against the built page (npm run build first). One file
// at a time: the machine is small and each file runs its own browser.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/page/**/*.test.js'],
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
    // Conditions are polled; a busy machine may take seconds to reach them.
    expect: { poll: { timeout: 15000 } },
  },
});
