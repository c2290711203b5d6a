import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, signInToDemo, visit, visitHarness, openShell, type Session } from './support';
import { VIEW } from './walk-pages';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

/**
 * The texts of the tooltips on screen: every tooltip element that has a box or
 * a style that paints it, whatever flags the script set on it.
 */
const paintedTips = (page: Page) =>
	page.evaluate(() =>
		[...document.querySelectorAll('.orvanta-tip, [role="tooltip"]')]
			.filter((e) => {
				const box = e.getBoundingClientRect();
				const style = getComputedStyle(e);
				return (box.width > 0 && box.height > 0) || (style.display !== 'none' && style.visibility !== 'hidden' && Number(style.opacity) > 0);
			})
			.map((e) => e.textContent ?? '')
	);
const shown = async (page: Page) => (await paintedTips(page)).length > 0;
const tipText = (page: Page) => page.locator('.orvanta-tip').textContent();
/** Waits until a tooltip is painted. */
const tipPainted = (page: Page) =>
	page.waitForFunction(() => [...document.querySelectorAll('.orvanta-tip')].some((e) => e.getBoundingClientRect().height > 0));
/** The page's own style sheets, for the module harness page, which has none of its own. */
const pageStyles = ['root.css', 'ui.css'].map((name) => readFileSync(new URL(`../../src/lib/styles/${name}`, import.meta.url), 'utf8'));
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
	for (const content of pageStyles) await page.addStyleTag({ content });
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
	await tipPainted(page);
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
		await tipPainted(page);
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
		await tipPainted(page);
		await page.keyboard.press('Alt+ArrowDown');
		await page.waitForFunction(() => document.title.startsWith('offtopic'));
		await frames(page);
		expect(await shown(page)).toBe(false);
		expect(errors).toEqual([]);
	});
});

describe('a tooltip that goes leaves nothing on screen', () => {
	/** The shell's page signed in at 1200×760 in German, with the composer's emoji button's tip painted. */
	async function windowWithTip(by: 'pointer' | 'keyboard') {
		const { page, errors } = await openShell(session, { view: VIEW, languages: ['de-DE'] });
		await page.setViewportSize({ width: 1200, height: 760 });
		const emoji = page.locator('[data-testid="composer-emoji"]');
		await emoji.waitFor();
		if (by === 'pointer') await emoji.hover();
		else {
			await page.focus('[data-testid="composer-input"]');
			await page.keyboard.press('Tab');
		}
		await tipPainted(page);
		expect(await paintedTips(page)).toEqual(['Emoji einfügen']);
		return { page, errors };
	}
	const pointerTo = async (page: Page, where: string) => {
		const box = (await page.locator(where).boundingBox())!;
		await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 4 });
	};
	const switchLanguage = async (page: Page, language: string) => {
		await page.evaluate(
			(language) => window.__fakeShell.emit('orvanta://settings_changed', JSON.stringify({ section: 'region', value: { language } })),
			language
		);
		await page.waitForFunction((language) => document.documentElement.lang === language, language);
	};

	it.each([
		{ name: 'the pointer moving on to the messages', by: 'pointer', run: (page: Page) => pointerTo(page, '[role="log"]') },
		{
			name: 'the pointer leaving the window',
			by: 'pointer',
			run: async (page: Page) => {
				const box = (await page.locator('[data-testid="composer-emoji"]').boundingBox())!;
				await page.mouse.move(box.x + box.width / 2, 800, { steps: 4 });
			}
		},
		{ name: 'Escape', by: 'pointer', run: (page: Page) => page.keyboard.press('Escape') },
		{ name: 'the focus leaving', by: 'keyboard', run: (page: Page) => page.keyboard.press('Shift+Tab') },
		{ name: 'Escape after keyboard focus', by: 'keyboard', run: (page: Page) => page.keyboard.press('Escape') },
		{
			name: 'the next channel by its keys',
			by: 'pointer',
			run: async (page: Page) => {
				await page.keyboard.press('Alt+ArrowDown');
				await page.waitForFunction(() => document.title.startsWith('offtopic'));
			}
		},
		{ name: 'its element going', by: 'pointer', run: (page: Page) => page.evaluate(() => document.querySelector('[data-testid="composer-emoji"]')!.remove()) },
		{
			name: 'the settings opening',
			by: 'pointer',
			run: async (page: Page) => {
				await page.keyboard.press('Control+Comma');
				await page.waitForSelector('[data-testid="settings"]');
			}
		},
		{
			name: 'the palette opening',
			by: 'keyboard',
			run: async (page: Page) => {
				await page.keyboard.press('Control+K');
				await page.waitForSelector('[role="dialog"]');
			}
		},
		{
			name: 'a language switch after the pointer left',
			by: 'pointer',
			run: async (page: Page) => {
				await pointerTo(page, '[role="log"]');
				await switchLanguage(page, 'en');
			}
		}
	] as const)('on $name', async ({ by, run }) => {
		const { page, errors } = await windowWithTip(by);
		await run(page);
		await frames(page);
		expect(await paintedTips(page)).toEqual([]);
		expect(errors).toEqual([]);
	});

	it('a language switch while the pointer rests on the button paints the tip in the new language only', async () => {
		const { page, errors } = await windowWithTip('pointer');
		await switchLanguage(page, 'en');
		await frames(page);
		expect(await paintedTips(page)).toEqual(['Insert emoji']);
		expect(errors).toEqual([]);
	});
});
