// The navigator's sections in Chromium with the fake shell (conversations
// apart from the channel tree, channels without a category in a section of
// their own, the empty state) and the stable test hooks of the window's
// controls, the composer, messages and the login form.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventText, launch, openShell, visit, type Session } from './support';
import { category, channel, member, OTHER_OWNER, serverView } from '../unit/view-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const text = (id: number, name: string, category: number | null) => channel(id, name, { permissions: 7, category });
const VIEW = serverView({
	owner: OTHER_OWNER,
	permissions: 4,
	categories: [category(10, 'Projekte', [text(21, 'offtopic', 10)])],
	// a server whose first text channel stands outside every category
	uncategorized: [text(20, 'allgemein', null), channel(22, 'Lobby', { kind: 'voice', permissions: 7 })],
	conversations: [channel(30, 'Bert', { permissions: 7, members: [1, 2] })],
	members: [member(1, 'anna'), member(2, 'bert', { display_name: 'Bert' })]
});

const open = (languages: string[]) => openShell(session, { view: VIEW, languages, size: { width: 1100, height: 700 } });

/** Each section of the navigator: its heading and the names of its entries, in document order. */
const sections = (page: Page) =>
	page.locator('nav.navigator').evaluate((nav) =>
		[...nav.querySelectorAll('section')].map((s) => ({
			heading: s.querySelector('h3')?.textContent?.trim(),
			entries: [...s.querySelectorAll('li > button:first-child')].map((b) => b.textContent?.trim())
		}))
	);

describe('navigator sections with the shell', () => {
	it.each([
		['en-US', 'Direct messages', 'No category'],
		['de-DE', 'Direktnachrichten', 'Ohne Kategorie']
	])('%s: conversations, then each category, then the channels without a category under their own heading', async (language, dm, none) => {
		const { page, errors } = await open([language]);
		expect(await sections(page)).toEqual([
			{ heading: dm, entries: ['Bert'] },
			{ heading: 'Projekte', entries: ['offtopic'] },
			{ heading: none, entries: ['allgemein', 'Lobby'] }
		]);
		// the tree is a block of its own below the conversations
		const conversations = page.locator('[data-testid="conversation-section"]');
		expect(await conversations.locator('[data-channel="20"]').count()).toBe(0);
		expect(await page.locator('[data-testid="channel-tree"] [data-channel="20"]').count()).toBe(1);
		const dmBox = (await conversations.boundingBox())!;
		const treeBox = (await page.locator('[data-testid="channel-tree"]').boundingBox())!;
		expect(treeBox.y).toBeGreaterThanOrEqual(dmBox.y + dmBox.height);
		expect(await page.locator('nav.navigator [data-testid="conversations"] li').count()).toBe(1);
		expect(errors).toEqual([]);
	});

	it('selects entries through their channel id, hides the plus button\'s tip with its dialog, and shows the empty state when only conversations remain', async () => {
		const { page, errors } = await open(['en-US']);
		const fake = (run: string) => page.evaluate(`(window.__fakeShell.${run})`);
		for (const id of [21, 30, 20]) {
			await page.click(`nav.navigator [data-channel="${id}"]`);
			await page.waitForSelector(`nav.navigator [data-channel="${id}"][aria-current="page"]`);
		}
		expect(await page.locator('nav.navigator [aria-current="page"]').count()).toBe(1);
		expect(await page.locator('nav.navigator .empty').count()).toBe(0);

		// the plus button's tip goes with the dialog it opened and stays away, although the
		// focus comes back to the button and the pointer rests on it when the dialog goes
		const plus = page.getByRole('button', { name: 'New direct message…' });
		await plus.hover();
		await page.waitForSelector('.orvanta-tip:not([hidden])');
		await plus.click();
		const dialog = page.getByRole('dialog', { name: 'New direct message' });
		await dialog.waitFor();
		await page.keyboard.press('Escape');
		await dialog.waitFor({ state: 'detached' });
		expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('New direct message…');
		await page.waitForTimeout(600);
		expect(await page.evaluate(() => document.querySelector('.orvanta-tip:not([hidden])')?.textContent ?? null)).toBe(null);

		const next = { ...VIEW, categories: [], uncategorized: [] };
		await fake(`emit('orvanta://state', ${JSON.stringify(eventText('orvanta://state', { instance: 1, view: next }))})`);
		await page.waitForSelector('nav.navigator .empty');
		expect(await page.locator('nav.navigator .empty').textContent()).toBe('No channels yet.');
		expect(await sections(page)).toEqual([{ heading: 'Direct messages', entries: ['Bert'] }]);
		expect(errors).toEqual([]);
	});
});

describe('test hooks', () => {
	it('marks the window controls, the composer and the sign-out button inside the shell', async () => {
		const { page, errors } = await open(['en-US']);
		const hooks = (ids: string[]) =>
			page.evaluate(
				(list) => list.map((id) => document.querySelector(`[data-testid="${id}"]`)?.getAttribute('aria-label') ?? null),
				ids
			);
		expect(await hooks(['window-minimize', 'window-maximize', 'window-close'])).toEqual(['Minimize', 'Maximize', 'Close']);
		expect(await hooks(['composer-input', 'composer-emoji', 'composer-send', 'status-sign-out'])).toEqual([
			'Message offtopic',
			'Insert emoji',
			'Send',
			'Sign out of “Mosaik” …'
		]);
		expect(await page.locator('[data-testid="composer-input"]').evaluate((el) => el.tagName)).toBe('TEXTAREA');

		await page.click('[data-testid="window-minimize"]');
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'plugin:window|minimize'));
		expect(errors).toEqual([]);
	});

	it('marks the login form and each message\'s text and add-reaction button with the demo backend', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['en-US'] });
		const form = page.locator('[data-testid="login-form"]');
		await form.waitFor();
		expect(await form.evaluate((el) => el.tagName)).toBe('FORM');
		await form.locator('input[name="address"]').fill('kiesel.org');
		await form.locator('input[name="username"]').fill('ada');
		await form.locator('input[name="password"]').fill('pw');
		await form.locator('input[name="password"]').press('Enter');
		await page.waitForSelector('[data-testid="stage"] [data-message="902"]');

		await page.fill('[data-testid="composer-input"]', 'hooked');
		await page.click('[data-testid="composer-send"]');
		const last = page.locator('[data-testid="stage"] article.message').last();
		await last.locator('[data-testid="message-text"]', { hasText: 'hooked' }).waitFor();
		await last.hover();
		expect(await last.locator('[data-testid="message-add-reaction"]').getAttribute('aria-label')).toBe('Add reaction');
		// every message with text carries exactly one text hook
		const counts = await page.locator('[data-testid="stage"] article.message').evaluateAll((list) =>
			list.filter((m) => m.querySelector('.text')).map((m) => m.querySelectorAll('[data-testid="message-text"]').length)
		);
		expect(counts.length).toBeGreaterThan(0);
		expect(new Set(counts)).toEqual(new Set([1]));
		expect(errors).toEqual([]);
	});
});
