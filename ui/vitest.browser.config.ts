import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// Browser tests: node-side test files that drive Debian's Chromium with playwright-core.
export default defineConfig({
	// tests may read the page's own tables (the built-in keys, for one)
	resolve: { alias: { $lib: fileURLToPath(new URL('./src/lib', import.meta.url)) } },
	test: {
		include: ['tests/browser/**/*.test.ts'],
		environment: 'node',
		globalSetup: ['tests/browser/global-setup.ts'],
		testTimeout: 30000,
		hookTimeout: 60000,
		maxWorkers: 4,
		minWorkers: 1
	}
});
