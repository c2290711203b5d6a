import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
	plugins: [sveltekit()],
	build: {
		// Everything is embedded into the executable; nothing is fetched from elsewhere.
		assetsInlineLimit: 0,
		target: 'es2022'
	},
	server: { host: '127.0.0.1', port: 1420, strictPort: true }
});
