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
		page.setDefaultTimeout(8000);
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
});
