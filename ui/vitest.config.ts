import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { limit } from './tests/machine';

// Unit tests of the page's modules, run in Node.
export default defineConfig({
	plugins: [sveltekit()],
	test: {
		include: ['tests/unit/**/*.test.ts'],
		environment: 'node',
		testTimeout: limit(10_000),
		hookTimeout: limit(20_000)
	}
});
