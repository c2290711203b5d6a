// What the first screen does not show is fetched when it is first opened: the
// start page (login, then the workbench with the demo backend) requests none
// of these parts' scripts; one key press or click opens each, and a part whose
// fetch fails says so and opens on the next try.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, origin, signInToDemo, visit, type Session, type TestPage } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

// the build's own record of which script holds which module (the test command's build, else the default one)
const ui = fileURLToPath(new URL('../../', import.meta.url));
const kitDir = process.env.ORVANTA_UI_KIT_DIR || '.svelte-kit';
const manifest: Record<string, { file: string; isDynamicEntry?: boolean }> = JSON.parse(
	readFileSync(`${ui}${kitDir}/output/client/.vite/manifest.json`, 'utf8')
);
/**
 * The file fetched on demand for a source: a module's own script, or a data
 * file fetched as it is; null when the source is built into another script.
 */
const scriptOf = (source: string) => {
	const entry = manifest[source];
	return entry && (entry.isDynamicEntry || !entry.file.endsWith('.js')) ? `/${entry.file}` : null;
};

interface Part {
	name: string;
	sources: string[];
	open: (page: Page) => Promise<void>;
	shown: string;
}

const PARTS: Part[] = [
	{ name: 'settings', sources: ['src/lib/settings/SettingsDialog.svelte', 'src/lib/video/slots.ts'], open: (page) => page.keyboard.press('Control+Comma'), shown: '[data-testid="settings"]' },
	{ name: 'administration', sources: ['src/lib/admin/AdminView.svelte'], open: (page) => page.keyboard.press('Control+Shift+Comma'), shown: '[data-testid="admin-view"]' },
	{ name: 'inspector', sources: ['src/lib/inspector/Inspector.svelte'], open: (page) => page.keyboard.press('Control+I'), shown: '[data-testid="inspector"]' },
	{
		name: 'new conversation',
		sources: ['src/lib/chat/NewConversationDialog.svelte'],
		open: (page) => page.getByRole('button', { name: 'Neue Direktnachricht …' }).click(),
		shown: '[data-testid="new-conversation"]'
	},
	{
		name: 'emoji picker and its German data',
		sources: ['src/lib/chat/EmojiPicker.svelte', 'node_modules/emojibase-data/de/data.json'],
		open: (page) => page.getByRole('button', { name: 'Emoji einfügen' }).click(),
		// the groups replace the loading line once the data is in
		shown: '[data-testid="emoji-picker"] .scroll:not(:has(p.state))'
	}
];

/**
 * Opens the start page in a window narrow enough that the inspector starts
 * hidden (the width is read as the page's scripts start, so it is set before),
 * and signs in to the demo backend.
 */
async function start(): Promise<TestPage> {
	await (await session.page('plain')).page.setViewportSize({ width: 880, height: 700 });
	const visited = await visit(session, 'plain', '/', { languages: ['de-DE'] });
	await signInToDemo(visited.page);
	await visited.page.waitForLoadState('networkidle');
	return visited;
}

describe('parts fetched on demand', () => {
	it('the start page fetches none of them; the first key press or click opens each', async () => {
		const fetched = new Set<string>();
		(await session.page('plain')).page.on('request', (request) => fetched.add(new URL(request.url()).pathname));
		const { page, errors } = await start();

		const scripts = PARTS.map((part) => [part.name, part.sources.map(scriptOf)] as const);
		// each is a script of its own, and none of them was requested yet
		expect(scripts.filter(([, files]) => files.includes(null))).toEqual([]);
		expect(scripts.filter(([, files]) => files.some((file) => fetched.has(file!)))).toEqual([]);

		for (const [index, part] of PARTS.entries()) {
			await part.open(page);
			await page.locator(part.shown).first().waitFor();
			expect([part.name, scripts[index][1].filter((file) => !fetched.has(file!))]).toEqual([part.name, []]);
			await page.keyboard.press('Escape');
			if (part.name === 'inspector') await page.keyboard.press('Control+I');
			await page.locator(part.shown).first().waitFor({ state: 'detached' });
			await page.locator('[data-testid="stage"] textarea').focus();
		}
		expect(errors).toEqual([]);
	});

	it('inside the shell the login screen fetches no demo backend, and its head preloads only the text face it shows', async () => {
		const fetched = new Set<string>();
		(await session.page('shell')).page.on('request', (request) => fetched.add(new URL(request.url()).pathname));
		const { page, errors } = await visit(session, 'shell', '/', { languages: ['de-DE'] });
		await page.waitForSelector('input[name="address"]');
		await page.waitForLoadState('networkidle');
		const demo = scriptOf('src/lib/bridge/demo.ts');
		expect(demo).not.toBeNull();
		expect(fetched.has(demo!)).toBe(false);

		const preloads = await page.$$eval('link[rel="preload"][as="font"]', (links) =>
			links.map((link) => ({ font: link.getAttribute('href')!.replace(/^.*\/([^/.]+)\..*$/, '$1'), cors: link.hasAttribute('crossorigin') }))
		);
		expect(preloads).toEqual([{ font: 'atkinson-hyperlegible-next-latin-wght-normal', cors: true }]);
		expect(errors).toEqual([]);
	});

	it('a part whose script cannot be fetched says so, closes, and opens on the next try', async () => {
		const { page } = await start();
		const settings = scriptOf('src/lib/settings/SettingsDialog.svelte')!;
		const refuse = (route: { abort: () => Promise<void> }) => route.abort();
		await page.route(`${origin()}${settings}`, refuse);

		await page.keyboard.press('Control+Comma');
		await page.getByText('Unerwarteter Fehler:', { exact: false }).first().waitFor();
		expect(await page.locator('[data-testid="settings"]').count()).toBe(0);

		await page.unroute(`${origin()}${settings}`, refuse);
		await page.keyboard.press('Control+Comma');
		await page.locator('[data-testid="settings"]').waitFor();
	});
});
