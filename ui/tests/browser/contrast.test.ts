import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, signInToDemo, visit, type Session } from './support';
import { measureContrast } from './contrast';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const shots = new URL('../../test-results/', import.meta.url).pathname;

// The demo's workbench shows every kind of text the main window has: bars,
// the channel tree with a voice room's members in role colours and a "LIVE"
// mark, messages with times, a bot's tag and mentions, the inspector's members.
describe('contrast of the workbench text', () => {
	it.each([
		{ theme: 'dark', contrast: 'normal' },
		{ theme: 'light', contrast: 'normal' },
		{ theme: 'dark', contrast: 'more' },
		{ theme: 'light', contrast: 'more' }
	] as const)('$theme theme, $contrast contrast: every sampled text reaches 4.5:1 (3:1 when large)', async ({ theme, contrast }) => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'], colorScheme: theme });
		await page.setViewportSize({ width: 1200, height: 760 });
		await signInToDemo(page);
		await page.evaluate((value) => (document.documentElement.dataset.contrast = value), contrast);
		expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
		// the bot's tag and the voice room's members are among the samples
		await page.locator('ul[aria-label="Im Raum"] .member', { hasText: 'Wenke' }).waitFor();
		await page.screenshot({ path: `${shots}contrast-${theme}-${contrast}.png` });

		const { sampled, short } = await page.evaluate(measureContrast, 'body');
		expect(sampled).toEqual(expect.arrayContaining(['Wenke', 'Live', 'Bot', 'allgemein']));
		expect(sampled.length).toBeGreaterThan(30);
		expect(short).toEqual([]);
		expect(errors).toEqual([]);
	});

	it.each(['dark', 'light'] as const)('%s theme: the text of every settings and administration page', async (theme) => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'], colorScheme: theme });
		await page.setViewportSize({ width: 1200, height: 760 });
		await signInToDemo(page);
		const short: Record<string, unknown> = {};
		for (const keys of ['Control+Comma', 'Control+Shift+Comma']) {
			await page.keyboard.press(keys);
			const dialog = page.locator('[role="dialog"]');
			await dialog.waitFor();
			const pages = (await dialog.locator('nav button').allTextContents()).map((name) => name.trim());
			expect(pages.length).toBeGreaterThan(5);
			for (const name of pages) {
				const button = dialog.locator('nav button', { hasText: name }).first();
				await button.click();
				await dialog.locator('nav button[aria-current="page"]', { hasText: name }).first().waitFor();
				// the page's content is drawn in the frame after its choice
				await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
				const measured = await page.evaluate(measureContrast, '[role="dialog"]');
				if (measured.short.length > 0) short[name] = measured.short;
			}
			await page.keyboard.press('Escape');
			await dialog.waitFor({ state: 'detached' });
		}
		expect(short).toEqual({});
		expect(errors).toEqual([]);
	});
});
