import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { cores, limit } from './tests/machine';

// Browser tests: node-side test files that drive Debian's Chromium with playwright-core.
export default defineConfig({
	// tests may read the page's own tables (the built-in keys, for one)
	resolve: { alias: { $lib: fileURLToPath(new URL('./src/lib', import.meta.url)) } },
	test: {
		include: ['tests/browser/**/*.test.ts'],
		environment: 'node',
		globalSetup: ['tests/browser/global-setup.ts'],
		testTimeout: limit(60_000),
		hookTimeout: limit(90_000),
		teardownTimeout: limit(30_000),
		// each worker drives a Chromium of its own: no more of them than the cores this run may use
		maxWorkers: Math.min(4, cores),
		minWorkers: 1
	}
});
