// Builds the module harness page and starts the static server for all browser tests.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import type { TestProject } from 'vitest/node';
import { startServer } from './server';

const ui = fileURLToPath(new URL('../../', import.meta.url));

declare module 'vitest' {
	export interface ProvidedContext {
		origin: string;
	}
}

/** The built page under test: the test command's own build, else ui/build. */
const site = process.env.ORVANTA_UI_SITE || `${ui}build`;

export default async function setup(project: TestProject) {
	if (!existsSync(`${site}/index.html`)) {
		throw new Error(`${site} is missing: run "npm run build" before the browser tests`);
	}
	await build({ configFile: `${ui}tests/browser/harness/vite.config.ts` });
	const { server, origin } = await startServer([
		{ prefix: '/__harness/', root: `${ui}test-results/harness` },
		{ prefix: '/', root: site }
	]);
	project.provide('origin', origin);
	return () => new Promise<void>((resolve) => server.close(() => resolve()));
}
