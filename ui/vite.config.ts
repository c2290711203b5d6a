import { sveltekit } from '@sveltejs/kit/vite';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { buildEmojiFont } from './scripts/emoji-font.mjs';

// The colour emoji font as the page ships it (see scripts/emoji-font.mjs).
const emojiFontDir = fileURLToPath(new URL('./node_modules/.cache/orvanta-emoji/', import.meta.url));
buildEmojiFont(
	fileURLToPath(new URL('./node_modules/twemoji-colr-font/twemoji.woff2', import.meta.url)),
	`${emojiFontDir}twemoji.woff2`
);

export default defineConfig({
	plugins: [sveltekit()],
	resolve: { alias: { 'orvanta-emoji-font': emojiFontDir } },
	build: {
		// Everything is embedded into the executable; nothing is fetched from elsewhere.
		assetsInlineLimit: 0,
		target: 'es2022'
	},
	server: { host: '127.0.0.1', port: 1420, strictPort: true }
});
