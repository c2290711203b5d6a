import adapter from '@sveltejs/adapter-static';

// The output goes to "build" (embedded into the executable). The test command builds
// into a directory of its own (ORVANTA_UI_OUT, with its own working directory
// ORVANTA_UI_KIT_DIR) so that a build of "build" running at the same time cannot
// swap files under the browser tests.
const out = process.env.ORVANTA_UI_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	kit: {
		// Single-page build: every route is rendered in the client, unknown paths are
		// answered with index.html by the shell's asset server.
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
		outDir: process.env.ORVANTA_UI_KIT_DIR || '.svelte-kit',
		paths: { base: '' },
		router: { type: 'pathname' }
	}
};

export default config;
