import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	kit: {
		// Single-page build: every route is rendered in the client, unknown paths are
		// answered with index.html by the shell's asset server.
		adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
		paths: { base: '' },
		router: { type: 'pathname' }
	}
};

export default config;
