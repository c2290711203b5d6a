import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { resolveAsset } from '../browser/server';

// The test server answers like the shell's asset lookup; a wrong fallback would
// make the browser tests pass against a page the shell would never serve.
describe('asset fallback rule', () => {
	let root: string;
	beforeAll(() => {
		root = mkdtempSync(join(tmpdir(), 'orvanta-assets-'));
		for (const file of ['index.html', 'about.html', 'docs/index.html', '_app/version.json', 'favicon.svg']) {
			mkdirSync(join(root, file, '..'), { recursive: true });
			writeFileSync(join(root, file), file);
		}
	});
	afterAll(() => rmSync(root, { recursive: true, force: true }));

	const cases: [string, string][] = [
		['/', 'index.html'],
		['/index.html', 'index.html'],
		['/favicon.svg', 'favicon.svg'],
		['/_app/version.json', '_app/version.json'],
		['/about', 'about.html'],
		['/docs', 'docs/index.html'],
		['/docs/', 'docs/index.html'],
		['/styleguide', 'index.html'],
		['/nope/deeper', 'index.html'],
		['/../../etc/passwd', 'index.html'],
		['/%2e%2e/secret', 'index.html']
	];
	it.each(cases)('%s → %s', async (path, file) => {
		expect(await resolveAsset(root, path)).toBe(join(root, file));
	});
});
