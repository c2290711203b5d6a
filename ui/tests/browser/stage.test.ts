// The channel stage in Chromium: against the demo backend (sending, markup,
// mentions, custom emoji, reactions, the picker in both languages) and with
// the fake shell (received messages, older pages, exact command arguments,
// send and upload failures).
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { limit } from '../machine';
import { animationsDone, eventText, launch, openShell, signInToDemo, visit, type Session } from './support';
import type { Message, ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, OTHER_OWNER, serverView, settings } from '../unit/view-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const shots = new URL('../../test-results/', import.meta.url).pathname;

async function signIn(page: Page) {
	await signInToDemo(page, '[data-testid="stage"] [data-message="902"]');
}

const lastMessage = (page: Page) => page.locator('[data-testid="stage"] article.message').last();

describe('stage with the demo backend', () => {
	it('renders markup, sends literal HTML-like text, mentions and custom emoji, reacts and un-reacts', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['en-US'] });
		await page.setViewportSize({ width: 1100, height: 760 });
		await signIn(page);

		// the seeded messages: own mention highlighted, strong text, quote, code, link, custom emoji
		const rules = page.locator('[data-message="902"] .text');
		expect(await rules.locator('.md-mention.own').textContent()).toBe('@ada');
		expect(await rules.locator('strong').textContent()).toBe('Regeln');
		expect(await rules.locator('blockquote em').textContent()).toBe('freundlich');
		expect(await rules.locator('blockquote code').textContent()).toBe('Code');
		expect(await rules.locator('a.md-link').getAttribute('href')).toBe('https://example.org/regeln');
		// the demo's emoji file has no bytes: the name stays as text
		expect(await page.locator('[data-message="900"] .text .custom-emoji[data-emoji="60"]').textContent()).toBe(':orvanta:');

		// text that looks like HTML stays text
		const box = page.getByRole('textbox', { name: 'Message allgemein' });
		const literal = '<b>bold</b> & <img src=x onerror="window.__hit=1"> *soft*';
		await box.fill(literal);
		await box.press('Enter');
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="stage"] article.message').length === 4);
		const sent = lastMessage(page).locator('.text');
		expect(await sent.textContent()).toBe('<b>bold</b> & <img src=x onerror="window.__hit=1"> soft');
		expect(await sent.locator('b, img').count()).toBe(0);
		expect(await sent.locator('em').textContent()).toBe('soft');
		expect(await box.inputValue()).toBe('');

		// mention chosen from the list, custom emoji typed by name
		await box.pressSequentially('hi @wen');
		const option = page.getByRole('option', { name: /Wenke/ });
		await option.waitFor();
		await box.press('Enter');
		expect(await box.inputValue()).toBe('hi @wenke ');
		await box.pressSequentially(':orvanta: `:orvanta:`');
		await box.press('Enter');
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="stage"] article.message').length === 5);
		const mixed = lastMessage(page).locator('.text');
		expect(await mixed.locator('.md-mention').textContent()).toBe('@Wenke');
		expect(await mixed.locator('.custom-emoji[data-emoji="60"]').count()).toBe(1);
		expect(await mixed.locator('code').textContent()).toBe(':orvanta:');

		// react through the picker, then take the reaction back
		await lastMessage(page).hover();
		await lastMessage(page).getByRole('button', { name: 'Add reaction' }).click();
		const search = page.getByRole('dialog', { name: 'Emoji picker' }).getByRole('searchbox', { name: 'Search emoji' });
		await search.waitFor();
		expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Search emoji');
		await search.fill(':thumbs up:');
		// the exact label ranks before labels that only start with the query
		const first = page.locator('[data-testid="emoji-picker"] .cell').first();
		await page.waitForFunction(() => document.querySelector('[data-testid="emoji-picker"] .cell')?.getAttribute('aria-label') === 'thumbs up');
		expect(await first.getAttribute('aria-label')).toBe('thumbs up');
		await search.press('Enter');
		const chip = lastMessage(page).locator('.chip[data-emoji="\u{1F44D}\u{FE0F}"]');
		await chip.waitFor();
		expect(await page.locator('[data-testid="emoji-picker"]').count()).toBe(0);
		expect(await chip.getAttribute('aria-pressed')).toBe('true');
		expect(await chip.getAttribute('aria-label')).toBe('you reacted with \u{1F44D}\u{FE0F}');
		// the chip's tip is the page's own, in the page's emoji face; the system draws no tip of its own
		await chip.hover();
		await page.waitForFunction(() => [...document.querySelectorAll('.orvanta-tip')].some((t) => t.getBoundingClientRect().height > 0));
		expect(await page.locator('.orvanta-tip').textContent()).toBe('you reacted with \u{1F44D}\u{FE0F}');
		expect(await chip.evaluate((e) => e.closest('[title]')?.getAttribute('title') ?? null)).toBeNull();
		await page.screenshot({ path: `${shots}stage.png` });
		await chip.click();
		await chip.waitFor({ state: 'detached' });
		// the message menu opens the picker at the pointer; Escape closes it
		await lastMessage(page).click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'Add reaction' }).click();
		await search.waitFor();
		await page.keyboard.press('Escape');
		await search.waitFor({ state: 'detached' });
		// the composer's emoji button toggles the picker and gets the focus back on Escape
		const emojiButton = page.getByRole('button', { name: 'Insert emoji' });
		await emojiButton.click();
		await search.waitFor();
		await page.keyboard.press('Escape');
		await search.waitFor({ state: 'detached' });
		expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Insert emoji');
		await emojiButton.click();
		await search.waitFor();
		await emojiButton.click();
		await search.waitFor({ state: 'detached' });
		// the picked emoji heads the recently used list
		expect(await page.evaluate(() => localStorage.getItem('orvanta.emoji.recent'))).toBe('["\u{1F44D}\u{FE0F}"]');
		expect(await page.evaluate(() => (window as any).__hit)).toBeUndefined();
		expect(errors).toEqual([]);
	});

	it.each([
		['de-DE', 'winkende', 'winkende Hand', 'Smileys & Emotionen'],
		['en-US', 'waving', 'waving hand', 'smileys & emotion'],
		['fr-FR', 'waving', 'waving hand', 'smileys & emotion']
	])('the picker in %s finds %j and inserts it into the message', async (language, query, label, firstGroup) => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: [language] });
		await signIn(page);
		const box = page.locator('[data-testid="stage"] textarea');
		await box.fill('x');
		const opener = page.locator('[data-testid="stage"] .composer .row button').nth(1);
		await opener.click();
		const picker = page.locator('[data-testid="emoji-picker"]');
		await picker.locator('h3', { hasText: firstGroup }).waitFor();
		// the component group and emoji newer than version 15 are left out
		const cells = await picker.locator('.cell').evaluateAll((all) => all.map((c) => c.getAttribute('data-key')));
		expect(cells).not.toContain('\u{1F3FB}');
		expect(cells).not.toContain('\u{1F642}\u200D\u2194\uFE0F');
		await picker.locator('input').fill(query);
		await picker.getByRole('button', { name: label, exact: true }).click();
		expect(await box.inputValue()).toBe('x\u{1F44B}');
		expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA');
		expect(errors).toEqual([]);
	});

	it('message times follow the clock setting at once, in headers and beside grouped messages', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1100, height: 760 });
		await signIn(page);
		// two messages in a row: the second is grouped and shows its time at its side
		const box = page.locator('[data-testid="stage"] textarea');
		for (const text of ['eins', 'zwei']) {
			await box.fill(text);
			await box.press('Enter');
			await page.locator('[data-testid="stage"] article.message', { hasText: text }).waitFor();
		}
		expect(await lastMessage(page).locator('time.side-time').count()).toBe(1);
		// every shown time against its own instant, formatted on the given clock
		const times = (cycle: 'h12' | 'h23') =>
			page.locator('[data-testid="stage"] article.message time').evaluateAll(
				(list, cycle) =>
					list.map((t) => {
						const expected = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit', hourCycle: cycle }).format(
							new Date(t.getAttribute('datetime')!)
						);
						return t.textContent === expected ? 'ok' : `${t.textContent} ≠ ${expected}`;
					}),
				cycle
			);
		const before = await times('h23');
		expect(before.length).toBeGreaterThanOrEqual(4);
		expect(new Set(before)).toEqual(new Set(['ok']));

		await page.keyboard.press('Control+Comma');
		await page.locator('[role="dialog"]').getByText('Sprache und Region', { exact: true }).click();
		await page.getByRole('radio', { name: '12 Stunden' }).click();
		await page.keyboard.press('Escape');
		await page.waitForSelector('[role="dialog"]', { state: 'detached' });
		expect(new Set(await times('h12'))).toEqual(new Set(['ok']));
		expect(await lastMessage(page).locator('time').textContent()).toMatch(/^\d\d:\d\d\s(AM|PM)$/);
		expect(errors).toEqual([]);
	});

	it('keeps the search field inside the picker, and the opener\'s tooltip goes when the picker closes', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['en-US'] });
		await page.setViewportSize({ width: 1100, height: 760 });
		await signIn(page);
		const picker = page.locator('[data-testid="emoji-picker"]');
		const search = picker.getByRole('searchbox');
		const tip = page.locator('.orvanta-tip');
		const tipShown = () => page.evaluate(() => !!document.querySelector('.orvanta-tip:not([hidden])'));

		// the field lies wholly inside the picker's border, with the same room on both sides
		await page.click('[data-testid="composer-emoji"]');
		await search.waitFor();
		// measured after the opening animation, which scales the picker
		await animationsDone(picker);
		const outer = (await picker.boundingBox())!;
		const field = (await search.boundingBox())!;
		expect(field.x).toBeGreaterThan(outer.x);
		expect(field.x + field.width).toBeLessThan(outer.x + outer.width);
		expect(Math.abs(field.x - outer.x - (outer.x + outer.width - field.x - field.width))).toBeLessThan(1);
		expect(field.y + field.height).toBeLessThan(outer.y + outer.height);
		await page.keyboard.press('Escape');
		await search.waitFor({ state: 'detached' });

		// hovering the message's add-reaction button shows its tip; it is gone once the picker
		// closes, by Escape (the focus returns to the button) and by picking with the pointer
		const message = page.locator('[data-message="902"]');
		const add = message.locator('[data-testid="message-add-reaction"]');
		for (const close of ['Escape', 'pick'] as const) {
			await message.hover();
			await add.hover();
			await page.waitForSelector('.orvanta-tip:not([hidden])');
			expect(await tip.textContent()).toBe('Add reaction');
			await add.click();
			await search.waitFor();
			expect(await tipShown()).toBe(false);
			if (close === 'Escape') {
				await page.keyboard.press('Escape');
				await search.waitFor({ state: 'detached' });
				expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('message-add-reaction');
			} else {
				await search.fill('grinning face');
				await picker.getByRole('button', { name: 'grinning face', exact: true }).click();
				await search.waitFor({ state: 'detached' });
			}
			// longer than the tooltip's show delay
			await page.waitForTimeout(600);
			expect(await tipShown()).toBe(false);
			await page.mouse.move(0, 0);
		}
		// the next visit of the button shows the tip again
		await message.hover();
		await add.first().hover();
		await page.waitForSelector('.orvanta-tip:not([hidden])');
		expect(errors).toEqual([]);
	});
});

const VIEW: ServerView = serverView({
	owner: OTHER_OWNER,
	permissions: 0,
	categories: [category(10, 'Text', [channel(20, 'allgemein', { permissions: 2 ** 22 - 1, category: 10 })])],
	members: [member(1, 'anna'), member(2, 'bert', { display_name: 'Bert' })],
	emojis: [{ id: 77, name: 'party', file: 5, animated: false, creator: 1 }],
	settings: settings({ upload: { max_file_size: 1000, max_storage: null, max_user_storage: null, allowed_types: [] } })
});
const message = (id: number, text: string, minutesAgo: number): Message => ({
	id,
	channel: 20,
	author: 2,
	body: { kind: 'plaintext', data: text },
	timestamp_ms: Date.now() - minutesAgo * 60_000
});
const NEWEST = JSON.stringify(<Message[]>[
	...Array.from({ length: 49 }, (_, i) => message(100 + i, `m${100 + i}`, 200 - i)),
	{ ...message(149, '', 151), attachments: [{ id: 9, name: 'map.png', content_type: 'image/png', size: 70 }] }
]);
const PIXEL = [...Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64')];
const OLDER = JSON.stringify([message(7, 'first of all', 400), message(8, 'second', 399)]);

/** Messages `from` … `from + count - 1` from Bert in channel 20, as the shell delivers them. */
const arriveIn = (page: Page, from: number, count: number) =>
	page.evaluate(
		({ from, count }) => {
			const fake = window.__fakeShell;
			for (let id = from; id < from + count; id++) {
				const message = { id, channel: 20, author: 2, body: { kind: 'plaintext', data: `n${id}` }, timestamp_ms: Date.now() };
				fake.emit('orvanta://message', JSON.stringify({ instance: 1, message }));
			}
		},
		{ from, count }
	);

describe('stage with the shell', () => {
	it('older pages, a received message, exact send arguments and failures that keep the composer', async () => {
		const { page, errors } = await openShell(session, {
			view: VIEW,
			replies: { fetch_messages: [{ ok: true, json: NEWEST }, { ok: true, json: OLDER }], files_get: { bytes: PIXEL } }
		});
		const fake = (run: string) => page.evaluate(`(window.__fakeShell.${run})`);
		const bodies = (command: string) =>
			page.evaluate((c) => window.__fakeShell.commands().filter((x: any) => x.command === c).map((x: any) => x.body), command);

		await page.waitForSelector('[data-message="149"]');
		// a picture attachment opens in the viewer; Escape closes it
		await page.getByRole('button', { name: 'View map.png full size' }).click();
		await page.getByRole('dialog', { name: 'map.png' }).waitFor();
		await page.keyboard.press('Escape');
		await page.getByRole('dialog', { name: 'map.png' }).waitFor({ state: 'detached' });
		await page.getByRole('button', { name: 'Load older messages' }).click();
		await page.waitForSelector('[data-message="7"]');
		expect(await bodies('fetch_messages')).toEqual(['{"instance":1,"channel":20,"before":null}', '{"instance":1,"channel":20,"before":100}']);
		expect(await page.getByRole('button', { name: 'Load older messages' }).count()).toBe(0);
		// a page of fewer than 50 ends the history; the first of a day run starts a header
		expect(await page.locator('article.message:not(.grouped)').first().getAttribute('data-message')).toBe('7');

		await fake(`emit('orvanta://message', ${JSON.stringify(eventText('orvanta://message', { instance: 1, message: { ...message(150, 'fresh <@1> <:party:77>', 0), mentions: [1] } }))})`);
		await page.waitForSelector('[data-message="150"].mentioned');
		await page.waitForSelector('[data-message="150"] .custom-emoji img[alt=":party:"]');

		// the text goes out encoded; blanks around it are kept
		const box = page.locator('[data-testid="stage"] textarea');
		await box.fill(' @Bert :party: ');
		await box.press('Enter');
		await page.waitForFunction(() => (document.querySelector('[data-testid="stage"] textarea') as HTMLTextAreaElement).value === '');
		expect(await bodies('send_message')).toEqual(['{"instance":1,"channel":20,"content":" <@2> <:party:77> ","attachments":[]}']);

		// a failed send keeps the text and shows the error
		await fake(`setReply('send_message', { ok: false, json: '{"code":"forbidden","detail":null}' })`);
		await box.fill('again');
		await box.press('Enter');
		await page.waitForSelector('.composer [role="alert"]');
		expect(await box.inputValue()).toBe('again');

		// an upload failing while the send waits: nothing goes out, text and file stay
		await fake(`setReply('send_message', { ok: true, json: 'null' })`);
		await box.press('Enter');
		await page.waitForFunction(() => !document.querySelector('.composer [role="alert"]'));
		await box.fill('with file');
		await fake(`setReply('files_upload', { ok: false, json: '{"code":"storage_full","detail":null}' })`);
		await fake(`hold('files_upload')`);
		const drop = (name: string, size: number) =>
			page.evaluate(
				({ name, size }) => {
					const data = new DataTransfer();
					data.items.add(new File([new Uint8Array(size)], name, { type: 'application/octet-stream' }));
					document.querySelector('[data-testid="stage"]')!.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
				},
				{ name, size }
			);
		await drop('big.bin', 1001);
		expect(await page.locator('.composer .notice').textContent()).toBe('“big.bin” is larger than 1 kB.');
		await drop('plan.bin', 1000);
		await page.getByText('uploading …').waitFor();
		const sendsBefore = (await bodies('send_message')).length;
		await box.press('Enter');
		await fake(`release('files_upload')`);
		await page.waitForSelector('.pending li.failed');
		await page.waitForSelector('.composer [role="alert"]');
		expect((await bodies('send_message')).length).toBe(sendsBefore);
		expect(await page.locator('.composer [role="alert"]').textContent()).toBe('The instance storage is full.');
		expect(await box.inputValue()).toBe('with file');
		expect(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled()).toBe(true);
		await page.getByRole('button', { name: 'Remove plan.bin' }).click();
		expect(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled()).toBe(false);
		expect(errors).toEqual([]);
	});

	it('a log left open keeps a bounded window while it follows the newest, and everything while the reader looks back', async () => {
		const { page, errors } = await openShell(session, { view: VIEW, replies: { fetch_messages: NEWEST } });
		await page.waitForSelector('[data-message="149"]');
		const arrive = (from: number, count: number) => arriveIn(page, from, count);
		const shown = () => page.locator('[data-testid="stage"] article.message').count();
		const older = page.getByRole('button', { name: 'Load older messages' });

		for (let from = 1000; from < 1400; from += 20) {
			await arrive(from, 20);
			await page.waitForSelector(`[data-message="${from + 19}"]`);
		}
		// following, it draws the newest page of what it keeps
		expect(await shown()).toBe(50);
		expect(await page.locator('[data-testid="stage"] article.message').first().getAttribute('data-message')).toBe('1350');
		expect(await older.count()).toBe(1);

		// looking back a little: the kept rows appear above, the ones on screen stay where they were
		const log = page.locator('[data-testid="stage"] .log');
		const seen = await log.evaluate((log) => {
			log.scrollTop -= 120;
			log.dispatchEvent(new Event('scroll'));
			const top = log.getBoundingClientRect().top;
			const row = [...log.querySelectorAll<HTMLElement>('article.message')].find((r) => r.getBoundingClientRect().top >= top)!;
			return { id: row.dataset.message, top: row.getBoundingClientRect().top };
		});
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="stage"] article.message').length > 50);
		expect(await shown()).toBeGreaterThanOrEqual(100);
		expect(await shown()).toBeLessThanOrEqual(150);
		const now = await page.locator(`[data-message="${seen.id}"]`).evaluate((row) => row.getBoundingClientRect().top);
		expect(Math.abs(now - seen.top)).toBeLessThanOrEqual(1);

		// scrolled back: nothing is dropped under the reader's eyes
		await page.locator('[data-testid="stage"] .log').evaluate((log) => {
			log.scrollTop = 0;
			log.dispatchEvent(new Event('scroll'));
		});
		const before = await shown();
		await arrive(2000, 100);
		await page.waitForSelector('[data-message="2099"]');
		expect(await shown()).toBe(before + 100);

		// back at the newest message, the window applies again
		await page.locator('[data-testid="stage"] .log').evaluate((log) => {
			log.scrollTop = log.scrollHeight;
			log.dispatchEvent(new Event('scroll'));
		});
		await arrive(3000, 1);
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="stage"] article.message').length <= 150);
		expect(await page.locator('[data-message="3000"]').count()).toBe(1);

		// "load older" shows the kept messages first and asks the server for nothing
		const fetches = () => page.evaluate(() => window.__fakeShell.commands().filter((c: any) => c.command === 'fetch_messages').length);
		const asked = await fetches();
		expect(await shown()).toBe(50);
		await older.evaluate((button) => (button as HTMLButtonElement).click());
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="stage"] article.message').length > 50);
		expect(await fetches()).toBe(asked);
		expect(errors).toEqual([]);
	});

	it('an idle window keeps only the newest page on screen; what it dropped loads again, and input ends the idle', async () => {
		const { page, errors } = await openShell(session, { view: VIEW, replies: { fetch_messages: NEWEST } });
		await page.waitForSelector('[data-message="149"]');
		await page.clock.install();
		const arrive = (from: number, count: number) => arriveIn(page, from, count);
		const shown = () =>
			page.evaluate(() => [...document.querySelectorAll('[data-testid="stage"] article.message')].map((m) => Number(m.getAttribute('data-message'))));
		const range = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);
		const log = page.locator('[data-testid="stage"] .log');
		const scroll = (to: 'top' | 'bottom') =>
			log.evaluate((log, to) => {
				log.scrollTop = to === 'top' ? 0 : log.scrollHeight;
				log.dispatchEvent(new Event('scroll'));
			}, to);
		// what the log keeps: all of it shows while the reader looks back
		const kept = async () => {
			await scroll('top');
			const ids = await shown();
			await scroll('bottom');
			return ids;
		};
		await arrive(1000, 100);
		await page.waitForSelector('[data-message="1099"]');
		expect(await shown()).toEqual(range(1050, 50));
		expect(await kept()).toHaveLength(150);

		// a minute and a half without input is not idle yet
		await page.mouse.move(10, 10);
		await page.clock.runFor(90_000);
		expect(await kept()).toHaveLength(150);
		// input puts idle off again: only two minutes after the last one the log shrinks
		await page.mouse.move(20, 20);
		await page.clock.runFor(90_000);
		expect(await kept()).toHaveLength(150);
		await page.clock.runFor(31_000);
		await expect.poll(kept, { timeout: limit(1000) }).toEqual(range(1050, 50));

		// messages arriving meanwhile keep it small
		await arrive(2000, 120);
		await page.waitForSelector('[data-message="2119"]');
		expect((await kept()).length).toBeLessThanOrEqual(100);
		expect((await kept()).at(-1)).toBe(2119);

		// the reader comes back: "load older" asks for the page before the oldest kept and shows it
		await scroll('top');
		const oldest = (await shown())[0];
		const fetches = () =>
			page.evaluate(() => window.__fakeShell.commands().filter((c: any) => c.command === 'fetch_messages').map((c: any) => c.body));
		const before = (await fetches()).length;
		const olderPage = range(oldest - 50, 50).map((id) => ({ id, channel: 20, author: 2, body: { kind: 'plaintext', data: `n${id}` }, timestamp_ms: Date.now() }));
		await page.evaluate((json) => window.__fakeShell.setReply('fetch_messages', { ok: true, json }), JSON.stringify(olderPage));
		await page.getByRole('button', { name: 'Load older messages' }).click();
		await page.waitForSelector(`[data-message="${oldest - 50}"]`);
		expect((await fetches()).slice(before)).toEqual([`{"instance":1,"channel":20,"before":${oldest}}`]);
		const now = await shown();
		expect(now.slice(0, 51)).toEqual([...range(oldest - 50, 50), oldest]);
		// no longer idle: what arrives is added up to the usual window
		const count = now.length;
		await arrive(3000, 20);
		await page.waitForSelector('[data-message="3019"]');
		expect(await shown()).toHaveLength(count + 20);
		expect(errors).toEqual([]);
	});
});

describe('tips in the message list and the picker', () => {
	/** The texts of the tip elements that are painted. */
	const paintedTips = (page: Page) =>
		page.evaluate(() =>
			[...document.querySelectorAll('.orvanta-tip, [role="tooltip"]')].filter((e) => e.getBoundingClientRect().height > 0).map((e) => e.textContent)
		);
	const tipPainted = (page: Page, text: string) =>
		page.waitForFunction((text) => [...document.querySelectorAll('.orvanta-tip')].some((e) => e.getBoundingClientRect().height > 0 && e.textContent === text), text);
	/** Painted elements under `selector` that carry a title, which the system would show as a tip of its own. */
	const titled = (page: Page, selector: string) =>
		page.evaluate(
			(selector) =>
				[...document.querySelectorAll(selector)].flatMap((root) =>
					[root, ...root.querySelectorAll('*')]
						.filter((e) => e.hasAttribute('title') && e.getClientRects().length > 0)
						.map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${e.getAttribute('title')}"`)
				),
			selector
		);
	const pointAt = async (page: Page, selector: string) => {
		const box = (await page.locator(selector).first().boundingBox())!;
		await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 3 });
	};
	const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

	it('show only as the page\'s own: times, file names, custom emoji in text and reactions, the picker\'s cells; a picked cell\'s tip goes with the picker', async () => {
		const at = Date.UTC(2026, 2, 14, 9, 5);
		const messages = [
			{ ...message(300, 'Seht mal <:party:77>', 0), timestamp_ms: at, reactions: [{ emoji: 'custom:77', users: [2] }] },
			{ ...message(301, '', 0), timestamp_ms: at + 60_000, attachments: [{ id: 41, name: 'Protokoll-März.txt', content_type: 'text/plain', size: 1500 }] }
		];
		const { page, errors } = await openShell(session, {
			view: VIEW,
			size: { width: 1100, height: 760 },
			replies: { fetch_messages: JSON.stringify(messages), files_get: { bytes: PIXEL } }
		});
		await page.waitForSelector('[data-message="300"] .text .custom-emoji img');
		await page.waitForSelector('[data-message="300"] .chip .custom-emoji img');
		expect(await titled(page, '[data-testid="stage"] [role="log"]')).toEqual([]);

		// the reaction chip over its middle, where the picture lies: the chip's tip alone
		await pointAt(page, '[data-message="300"] .chip .custom-emoji img');
		await tipPainted(page, 'Bert reacted with :party:');
		expect(await paintedTips(page)).toEqual(['Bert reacted with :party:']);
		// a custom emoji in the text, a message's time, the time beside a grouped message, a file's name
		for (const [selector, text] of [
			['[data-message="300"] .text .custom-emoji', ':party:'],
			['[data-message="300"] header time', 'Mar 14, 2026, 10:05 AM'],
			['[data-message="301"] time.side-time', 'Mar 14, 2026, 10:06 AM'],
			['[data-message="301"] .file-card .name', 'Protokoll-März.txt']
		]) {
			await page.mouse.move(0, 0);
			await pointAt(page, selector);
			await tipPainted(page, text);
			expect(await paintedTips(page)).toEqual([text]);
		}

		// the picker's cells: the tip of the cell under the pointer goes with the picker once a cell is picked
		await page.mouse.move(0, 0);
		await page.getByTestId('composer-emoji').click();
		const picker = page.getByTestId('emoji-picker');
		await picker.locator('.cell[data-key="custom:77"]').waitFor();
		await picker.locator('section', { hasText: 'Smileys' }).locator('.cell').first().waitFor();
		expect(await titled(page, '[data-testid="emoji-picker"]')).toEqual([]);
		await pointAt(page, '[data-testid="emoji-picker"] .cell[data-key="custom:77"]');
		await tipPainted(page, ':party:');
		await page.mouse.down();
		await page.mouse.up();
		await picker.waitFor({ state: 'detached' });
		await frames(page);
		expect(await paintedTips(page)).toEqual([]);
		// longer than the tip's delay, the pointer resting where the cell was
		await page.waitForTimeout(600);
		expect(await paintedTips(page)).toEqual([]);
		expect(await page.getByTestId('composer-input').inputValue()).toBe(':party:');
		expect(errors).toEqual([]);
	});
});

describe('the log at the newest message', () => {
	// messages long enough to take more lines as the log narrows
	const WORDY = JSON.stringify(Array.from({ length: 30 }, (_, i) => message(100 + i, `m${100 + i}: ${'Kiesel, Sand und Mörtel '.repeat(12)}`, 200 - i)));

	/** Where the newest drawn message is painted: inside the log's visible box, and on top at its centre. */
	const newest = (page: Page) =>
		page.evaluate(() => {
			const log = document.querySelector('[data-testid="stage"] [role="log"]')!;
			const row = [...log.querySelectorAll<HTMLElement>('article.message')].at(-1)!;
			const box = row.getBoundingClientRect();
			const view = log.getBoundingClientRect();
			const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
			return {
				id: row.dataset.message,
				inside: box.top >= view.top - 0.5 && box.bottom <= view.bottom + 0.5,
				onTop: !!hit && row.contains(hit)
			};
		});
	const hint = (page: Page) => page.getByRole('button', { name: 'Newer messages' });
	const inspector = async (page: Page, shown: boolean) => {
		await page.keyboard.press('Control+i');
		await page.waitForSelector('[data-testid="inspector"]', { state: shown ? 'visible' : 'detached' });
	};
	const settle = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
	type Case = { name: string; size: { width: number; height: number }; storage?: Record<string, string>; run: (page: Page) => Promise<void>; id: string };

	it.each([
		{
			name: 'a message arriving under the inspector, the window shrinking to 640×480, the inspector leaving',
			size: { width: 820, height: 600 },
			run: async (page: Page) => {
				await inspector(page, true);
				await arriveIn(page, 500, 1);
				await page.waitForSelector('[data-message="500"]', { state: 'attached' });
				await page.setViewportSize({ width: 640, height: 480 });
				await settle(page);
				await inspector(page, false);
			},
			id: '500'
		},
		{
			name: 'the inspector taking a column beside the log',
			size: { width: 1200, height: 760 },
			storage: { 'orvanta.inspector': 'false' },
			run: (page: Page) => inspector(page, true),
			id: '129'
		},
		{
			name: 'the message field growing by its lines',
			size: { width: 1200, height: 760 },
			run: async (page: Page) => {
				await page.getByTestId('composer-input').click();
				for (let i = 0; i < 5; i++) await page.keyboard.press('Shift+Enter');
			},
			id: '129'
		}
	] as Case[])('stays in sight after $name', async ({ size, storage, run, id }) => {
		const { page, errors } = await openShell(session, { view: VIEW, replies: { fetch_messages: WORDY }, size, storage });
		await page.waitForSelector('[data-message="129"]');
		await settle(page);
		expect(await newest(page)).toEqual({ id: '129', inside: true, onTop: true });
		await run(page);
		await settle(page);
		expect(await newest(page)).toEqual({ id, inside: true, onTop: true });
		expect(await hint(page).count()).toBe(0);
		expect(errors).toEqual([]);
	});

	it('a reader looking back is left in place by a resize and a new message, and the hint leads back to the newest', async () => {
		const { page, errors } = await openShell(session, {
			view: VIEW,
			replies: { fetch_messages: WORDY },
			size: { width: 1200, height: 760 },
			storage: { 'orvanta.inspector': 'false' }
		});
		await page.waitForSelector('[data-message="129"]');
		await settle(page);
		const log = page.locator('[data-testid="stage"] [role="log"]');
		await log.hover();
		await page.mouse.wheel(0, -600);
		await hint(page).waitFor();
		const top = () => log.evaluate((log) => log.scrollTop);
		const before = await top();
		await page.setViewportSize({ width: 820, height: 600 });
		await settle(page);
		expect(await top()).toBe(before);
		expect((await newest(page)).inside).toBe(false);
		// a message arriving meanwhile is not scrolled to either
		await arriveIn(page, 500, 1);
		await page.waitForSelector('[data-message="500"]', { state: 'attached' });
		await settle(page);
		expect(await top()).toBe(before);
		// the hint lies over the log, inside it, with nothing on top
		const placed = await hint(page).evaluate((button) => {
			const box = button.getBoundingClientRect();
			const view = document.querySelector('[data-testid="stage"] [role="log"]')!.getBoundingClientRect();
			const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
			return box.top >= view.top && box.bottom <= view.bottom && !!hit && button.contains(hit);
		});
		expect(placed).toBe(true);
		await hint(page).click();
		await settle(page);
		expect(await newest(page)).toEqual({ id: '500', inside: true, onTop: true });
		await hint(page).waitFor({ state: 'detached' });
		// following again: the next message is shown as it comes
		await arriveIn(page, 501, 1);
		await page.waitForSelector('[data-message="501"]');
		await settle(page);
		expect(await newest(page)).toEqual({ id: '501', inside: true, onTop: true });
		expect(errors).toEqual([]);
	});
});

describe('the context menu of the message field', () => {
	it('cuts, copies, pastes and selects all like the keys it shows, and hands the focus back to the field', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
		await page.setViewportSize({ width: 1100, height: 760 });
		await signIn(page);
		const field = page.locator('[data-testid="composer-input"]');
		const menu = page.getByRole('menu');
		const open = async () => {
			await field.click({ button: 'right' });
			await menu.waitFor();
		};
		const entries = () =>
			menu.getByRole('menuitem').evaluateAll((items) =>
				items.map((item) => ({
					label: item.querySelector(':scope > span:nth-child(2)')?.textContent?.trim(),
					keys: [...item.querySelectorAll('kbd')].map((k) => k.textContent).join('+'),
					disabled: (item as HTMLButtonElement).disabled
				}))
			);

		// an empty field: only paste
		await open();
		expect(await entries()).toEqual([
			{ label: 'Ausschneiden', keys: 'Strg+X', disabled: true },
			{ label: 'Kopieren', keys: 'Strg+C', disabled: true },
			{ label: 'Einfügen', keys: 'Strg+V', disabled: false },
			{ label: 'Alles auswählen', keys: 'Strg+A', disabled: true }
		]);
		await page.keyboard.press('Escape');
		await menu.waitFor({ state: 'detached' });
		expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('composer-input');

		// a selection: cut takes it to the clipboard, paste puts it back at the caret
		await field.fill('Hallo Welt');
		await field.evaluate((f: HTMLTextAreaElement) => f.setSelectionRange(6, 10));
		await open();
		expect((await entries()).map((e) => e.disabled)).toEqual([false, false, false, false]);
		await menu.getByRole('menuitem', { name: /Ausschneiden/ }).click();
		await page.waitForFunction(() => (document.querySelector('[data-testid="composer-input"]') as HTMLTextAreaElement).value === 'Hallo ');
		expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('Welt');
		await open();
		await menu.getByRole('menuitem', { name: /Einfügen/ }).click();
		await page.waitForFunction(() => (document.querySelector('[data-testid="composer-input"]') as HTMLTextAreaElement).value === 'Hallo Welt');

		// select all, then copy: the clipboard holds the whole text and the field keeps it
		await open();
		await menu.getByRole('menuitem', { name: /Alles auswählen/ }).click();
		await open();
		await menu.getByRole('menuitem', { name: /Kopieren/ }).click();
		await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'Hallo Welt');
		expect(await field.inputValue()).toBe('Hallo Welt');
		expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('composer-input');
		expect(errors).toEqual([]);
	});
});
