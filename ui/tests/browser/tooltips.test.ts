import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, signInToDemo, visit, visitHarness, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const shown = (page: Page) => page.evaluate(() => !!document.querySelector('.orvanta-tip:not([hidden])'));
const tipText = (page: Page) => page.locator('.orvanta-tip').textContent();
/** Waits two frames: the tip checks its owner once per frame after a change of the page. */
const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/**
 * The harness page with two icon buttons in a scrolling box and a spare box
 * beside it; the first button's label is the translated "emoji.insert",
 * read afresh on every language change. The first button has the keyboard
 * focus and shows its tip.
 */
async function harnessWithTip(): Promise<Page> {
	const { page } = await visitHarness(session, 'plain', { languages: ['de-DE'] });
	await page.evaluate(() => {
		const h = (window as any).harness;
		h.i18n.languageState.apply('de');
		document.body.insertAdjacentHTML(
			'beforeend',
			`<div id="scroller" style="height:120px;overflow:auto"><div style="height:400px;padding:20px"><span id="a"></span> <span id="b"></span></div></div>
			<div id="other" style="height:60px;overflow:auto"><div style="height:300px"></div></div>`
		);
		const mountButton = (id: string, props: object) =>
			h.svelte.mount(h.IconButton, { target: document.getElementById(id), props });
		(window as any).__a = mountButton('a', { icon: 'emoji', get label() { return h.i18n.translate('emoji.insert'); } });
		(window as any).__b = mountButton('b', { icon: 'close', label: 'B' });
		h.svelte.flushSync();
	});
	// keyboard focus shows the tip at once
	await page.keyboard.press('Tab');
	await page.waitForSelector('.orvanta-tip:not([hidden])');
	expect(await tipText(page)).toBe('Emoji einfügen');
	return page;
}

describe('a tooltip belongs to its element', () => {
	it('follows a language switch while it shows', async () => {
		const page = await harnessWithTip();
		await page.evaluate(() => {
			const h = (window as any).harness;
			h.i18n.languageState.apply('en');
			h.svelte.flushSync();
		});
		expect(await tipText(page)).toBe('Insert emoji');
		expect(await shown(page)).toBe(true);
	});

	// each way the tip has to go, from the keyboard-focused first button's tip
	it.each([
		{ name: 'Escape (the focus stays)', run: (page: Page) => page.keyboard.press('Escape') },
		{
			name: 'its element unmounted',
			run: (page: Page) => page.evaluate(() => (window as any).harness.svelte.unmount((window as any).__a))
		},
		{ name: 'its element taken out of the page by other code', run: (page: Page) => page.evaluate(() => document.getElementById('a')!.replaceChildren()) },
		{
			name: 'a layer coming over it (a dialog, a scrim)',
			run: (page: Page) => page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<div style="position:fixed;inset:0;z-index:40;background:#0008"></div>'))
		},
		{ name: 'its box scrolled', run: (page: Page) => page.evaluate(() => document.getElementById('scroller')!.scrollBy(0, 10)) },
		{ name: 'a press elsewhere', run: (page: Page) => page.mouse.click(600, 500) },
		{ name: 'the window losing the focus', run: (page: Page) => page.evaluate(() => window.dispatchEvent(new Event('blur'))) },
		{ name: 'a navigation (the page calls hideTooltip)', run: (page: Page) => page.evaluate(() => (window as any).harness.tooltip.hideTooltip()) }
	])('goes on $name', async ({ name, run }) => {
		const page = await harnessWithTip();
		await run(page);
		await frames(page);
		expect(await shown(page)).toBe(false);
		if (name.startsWith('Escape')) expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Emoji einfügen');
	});

	it('stays when another element goes or another box scrolls', async () => {
		const page = await harnessWithTip();
		await page.evaluate(() => {
			document.getElementById('b')!.replaceChildren();
			document.getElementById('other')!.scrollBy(0, 10);
		});
		await frames(page);
		expect(await shown(page)).toBe(true);
		expect(await tipText(page)).toBe('Emoji einfügen');
	});

	it('a pointer resting on a button: the tip goes when a dialog opens over it and when the channel changes', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1200, height: 760 });
		await signInToDemo(page);
		const emoji = page.locator('[data-testid="composer-emoji"]');

		// the settings open by their keys while the pointer rests on the button
		await emoji.hover();
		await page.waitForSelector('.orvanta-tip:not([hidden])');
		expect(await tipText(page)).toBe('Emoji einfügen');
		await page.keyboard.press('Control+Comma');
		await page.waitForSelector('[role="dialog"]');
		await frames(page);
		expect(await shown(page)).toBe(false);
		await page.keyboard.press('Escape');
		await page.waitForSelector('[role="dialog"]', { state: 'detached' });
		await page.mouse.move(0, 0);

		// the next channel by its keys, under a pointer resting on the status bar, which stays
		await page.locator('[data-testid="status-sign-out"]').hover();
		await page.waitForSelector('.orvanta-tip:not([hidden])');
		await page.keyboard.press('Alt+ArrowDown');
		await page.waitForFunction(() => document.title.startsWith('offtopic'));
		await frames(page);
		expect(await shown(page)).toBe(false);
		expect(errors).toEqual([]);
	});
});
