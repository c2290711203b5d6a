import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
const ui = fileURLToPath(new URL('../../../', import.meta.url));

// A small page that loads the real modules, for the browser tests only.
export default defineConfig({
	root: here,
	base: '/__harness/',
	logLevel: 'warn',
	plugins: [svelte({ configFile: false })],
	resolve: { alias: { $lib: `${ui}src/lib` } },
	build: {
		outDir: `${ui}test-results/harness`,
		emptyOutDir: true,
		target: 'es2022',
		minify: false
	}
});
