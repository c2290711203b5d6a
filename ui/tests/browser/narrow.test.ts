// The window at its smallest, a small and the default size, in both themes,
// with the inspector shown: nothing covers the composer, and the voice room's
// controls lie inside the window with nothing over them, before joining, in
// the room and after leaving.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { animationsDone, answersOf, eventText, launch, openShell, type Session } from './support';
import { REPLIES, VIEW as VIEW_OF_PAGES } from './walk-pages';
import { MEMBERS, voiceStatus } from './voice-fixtures';
import type { CommandName, CommandReplies, Message } from '../../src/lib/bridge/commands.gen';
import { category, channel, role, OTHER_OWNER, serverView, voiceState } from '../unit/view-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const shots = new URL('../../test-results/narrow/', import.meta.url).pathname;

// every right in every channel
const ALL = 2 ** 22 - 1;
const VIEW = serverView({
	owner: OTHER_OWNER,
	permissions: ALL,
	roles: [role(30, 'Mitglied', { position: 30, permissions: ALL })],
	default_role: 30,
	categories: [
		category(10, 'Räume', [
			channel(20, 'allgemein', { permissions: ALL, category: 10 }),
			channel(22, 'Lobby', { kind: 'voice', permissions: ALL, category: 10, voice_members: [2, 3] })
		])
	],
	voice_states: { '2': voiceState(), '3': voiceState({ muted: true }) },
	// a long own name crowds the status bar
	members: MEMBERS.map((m) => (m.user === 1 ? { ...m, display_name: 'Annabella Katharina Steinbruch-Mühlenfeld' } : m))
});
// a message long enough to run across the whole message column
const MESSAGE: Message = {
	id: 300,
	channel: 20,
	author: 2,
	body: { kind: 'plaintext', data: 'Morgen früh treffen wir uns am Steinbruch hinter der alten Mühle und bringen Werkzeug, Handschuhe und genug Wasser für alle mit.' },
	timestamp_ms: Date.now() - 60_000
};

async function open(size: { width: number; height: number }, theme: 'dark' | 'light') {
	return openShell(session, {
		view: VIEW,
		replies: { fetch_messages: JSON.stringify([MESSAGE]) },
		size,
		languages: ['de-DE'],
		colorScheme: theme,
		storage: { 'orvanta.inspector': 'true' },
		ready: '[data-testid="composer-input"]'
	});
}

/**
 * The shell's page in German in a window of `size`, signed in to the server
 * with something on every page; `replies` replaces answers of the fake shell.
 */
async function openServer(size: { width: number; height: number }, replies: { [C in CommandName]?: CommandReplies[C] } = {}) {
	return openShell(session, {
		view: VIEW_OF_PAGES,
		replies: { ...REPLIES, ...answersOf(replies) },
		size,
		languages: ['de-DE'],
		ready: 'nav.navigator [data-channel="20"]'
	});
}

/** What is wrong with how `selector`'s element is painted: outside the window, or something else on top at its centre. */
function unreachable(page: Page, selector: string): Promise<string | null> {
	return page.evaluate((selector) => {
		const element = document.querySelector(selector);
		if (!element) return `${selector} is missing`;
		const box = element.getBoundingClientRect();
		if (box.width < 1 || box.height < 1) return `${selector} has no box`;
		if (box.left < -0.5 || box.top < -0.5 || box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5)
			return `${selector} lies outside the window (${Math.round(box.left)},${Math.round(box.top)}–${Math.round(box.right)},${Math.round(box.bottom)})`;
		const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
		if (!hit || !(element === hit || element.contains(hit))) {
			const name = hit ? `${hit.tagName.toLowerCase()}.${[...hit.classList].join('.')}` : 'nothing';
			return `${selector} is covered by ${name}`;
		}
		// a control cut by a box around it that hides what leaves it
		for (let p = element.parentElement; p && p !== document.body; p = p.parentElement) {
			const style = getComputedStyle(p);
			if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
			const clip = p.getBoundingClientRect();
			if (box.top < clip.top - 0.5 || box.bottom > clip.bottom + 0.5 || box.left < clip.left - 0.5 || box.right > clip.right + 0.5)
				return `${selector} is cut by ${p.tagName.toLowerCase()}.${[...p.classList].join('.')}`;
		}
		return null;
	}, selector);
}

const COMPOSER = ['[data-testid="composer-input"]', '[data-testid="composer-emoji"]', '[data-testid="composer-send"]'];
const JOIN = ['[data-testid="voice-join"]'];
const IN_ROOM = [
	'[data-testid="voice-leave"]',
	'[data-testid="voice-mute"]',
	'[data-testid="voice-deafen"]',
	'[data-video-button="screen"]',
	'[data-video-button="camera"]'
];

describe('a narrow window keeps the composer and the voice controls', () => {
	for (const size of [
		{ width: 640, height: 480 },
		{ width: 820, height: 600 },
		{ width: 1200, height: 760 }
	]) {
		for (const theme of ['dark', 'light'] as const) {
			it(`${size.width}×${size.height}, ${theme}`, { timeout: 60_000 }, async () => {
				const { page, errors } = await open(size, theme);
				const name = `${size.width}x${size.height}-${theme}`;
				const toggle = page.locator('.top-bar .tools button[aria-pressed]');
				if ((await toggle.getAttribute('aria-pressed')) !== 'true') await toggle.click();
				await page.waitForSelector('[data-testid="inspector"]');
				await page.mouse.move(1, 1);
				const problems: string[] = [];
				const check = async (step: string, selectors: string[]) => {
					await page.screenshot({ path: `${shots}${name}-${step}.png` });
					for (const selector of [...selectors, '[data-testid="inspector"] h3']) {
						const problem = await unreachable(page, selector);
						if (problem) problems.push(`${step}: ${problem}`);
					}
				};
				await check('chat', COMPOSER);

				await page.locator('[data-channel="22"]').click();
				await page.waitForSelector('[data-testid="voice-room"]');
				await check('room', [...JOIN, ...COMPOSER]);

				await page.getByTestId('voice-join').click();
				await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'voice_join'));
				await page.evaluate((payload) => window.__fakeShell.emit('orvanta://voice', payload), eventText('orvanta://voice', { instance: 1, status: voiceStatus({ rtt_ms: 2 }), error: null }));
				await page.waitForSelector('[data-testid="voice-leave"]');
				await page.waitForSelector('[data-video-button="camera"]');
				await check('in-room', [...IN_ROOM, ...COMPOSER]);
				// the round-trip time in the status bar reads on one line
				const lines = await page.locator('[data-testid="voice-quality"] span:not(.visually-hidden)').evaluate((reading) => {
					const range = document.createRange();
					range.selectNodeContents(reading);
					return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
				});
				if (lines !== 1) problems.push(`in the room: the round-trip time takes ${lines} lines`);

				await page.getByTestId('voice-leave').click();
				await page.evaluate(() => window.__fakeShell.emit('orvanta://voice', JSON.stringify({ instance: 1, status: null, error: null })));
				await page.waitForSelector('[data-testid="voice-join"]');
				await check('left', [...JOIN, ...COMPOSER]);

				expect(problems).toEqual([]);
				expect(errors).toEqual([]);
			});
		}
	}
});

describe('notices', () => {
	const CONTROLS = [
		'.composer .row button:first-child',
		'[data-testid="composer-emoji"]',
		'[data-testid="composer-send"]',
		'[data-testid="window-minimize"]',
		'[data-testid="window-maximize"]',
		'[data-testid="window-close"]'
	];
	/** Where a notice is the element on top somewhere over one of `selectors` (checked on a grid of points over each); fails without a painted notice. */
	const coveredByNotice = (page: Page, selectors: string[]) =>
		page.evaluate((selectors) => {
			const notices = [...document.querySelectorAll('.notice')].filter((n) => n.getBoundingClientRect().height > 0);
			if (notices.length < 2) return [`${notices.length} notices painted`];
			return selectors.flatMap((selector) => {
				const element = document.querySelector(selector);
				if (!element) return [`${selector} is missing`];
				const box = element.getBoundingClientRect();
				for (let i = 0; i <= 4; i++)
					for (let j = 0; j <= 4; j++) {
						const x = box.left + 1 + ((box.width - 2) * i) / 4;
						const y = box.top + 1 + ((box.height - 2) * j) / 4;
						if (document.elementFromPoint(x, y)?.closest('.notices')) return [`${selector} at ${Math.round(x)},${Math.round(y)}`];
					}
				return [];
			});
		}, selectors);

	for (const size of [
		{ width: 640, height: 480 },
		{ width: 820, height: 600 },
		{ width: 1200, height: 760 }
	]) {
		for (const theme of ['dark', 'light'] as const) {
			it(`lie over neither the composer's buttons nor the window's controls, with a dialog open and without, ${size.width}×${size.height}, ${theme}`, async () => {
				// more notices than fit above the composer in the smallest window
				const files = ['Jahresbericht-Nord.txt', 'Protokoll.txt', 'Gartenplan.txt', 'Mitglieder.txt'].map((name, i) => ({
					id: 41 + i,
					name,
					content_type: 'text/plain',
					size: 1500
				}));
				const { page, errors } = await openShell(session, {
					view: VIEW_OF_PAGES,
					replies: {
						...REPLIES,
						...answersOf({
							fetch_messages: [{ id: 300, channel: 20, author: 2, body: { kind: 'plaintext', data: '' }, timestamp_ms: Date.now() - 60_000, attachments: files }],
							files_save: '/home/anna/Downloads/Protokolle/Gemeinschaftsgarten/Jahresbericht-Nord.txt'
						})
					},
					size,
					languages: ['de-DE'],
					colorScheme: theme,
					ready: '[data-testid="composer-input"]'
				});
				// a download notice for each file, the newest lowest
				// (pressed from the script: the first notices come to lie over the later files' buttons)
				for (const file of files) await page.getByRole('button', { name: `${file.name} speichern` }).evaluate((button: HTMLElement) => button.click());
				await page.waitForFunction(() => document.querySelectorAll('.notice').length === 4);
				await animationsDone(page.locator('.notices'));
				await page.mouse.move(1, size.height / 2);
				const problems = (await coveredByNotice(page, CONTROLS)).map((p) => `without a dialog: ${p}`);
				await page.screenshot({ path: `${shots}notices-${size.width}x${size.height}-${theme}.png` });

				await page.keyboard.press('Control+Comma');
				await page.waitForSelector('[role="dialog"]');
				await animationsDone(page.locator('.dialog'));
				problems.push(...(await coveredByNotice(page, CONTROLS)).map((p) => `with a dialog: ${p}`));
				await page.screenshot({ path: `${shots}notices-dialog-${size.width}x${size.height}-${theme}.png` });
				expect(problems).toEqual([]);
				expect(errors).toEqual([]);
			});
		}
	}
});

describe('a notice over a dialog', () => {
	it('lies over none of the dialog\'s buttons', async () => {
		for (const size of [
			{ width: 640, height: 480 },
			{ width: 1200, height: 760 }
		]) {
			const { page, errors } = await openServer(size);
			await page.keyboard.press('Control+Shift+Comma');
			await page.locator('[role="dialog"] nav button', { hasText: 'Uploads' }).click();
			await page.getByRole('spinbutton', { name: 'Höchstzahl eigener Emojis' }).fill('40');
			await page.getByRole('button', { name: 'Speichern', exact: true }).click();
			await page.waitForSelector('.notice.success');
			await animationsDone(page.locator('.notice.success'));
			// buttons of the dialog that a notice lies over, even in part
			const covered = await page.evaluate(() => {
				const notices = [...document.querySelectorAll('.notice')].map((n) => n.getBoundingClientRect());
				return [...document.querySelectorAll('[role="dialog"] button')].flatMap((button) => {
					const box = button.getBoundingClientRect();
					if (box.width < 1 || box.height < 1) return [];
					const over = notices.some((n) => n.left < box.right && box.left < n.right && n.top < box.bottom && box.top < n.bottom);
					return over ? [button.textContent!.trim() || button.getAttribute('aria-label')] : [];
				});
			});
			await page.screenshot({ path: `${shots}notice-${size.width}.png` });
			expect(covered, `${size.width}×${size.height}`).toEqual([]);
			expect(errors).toEqual([]);
		}
	});
});

describe('the notice of a saved file', () => {
	it.each([
		'/home/anna/Downloads/Quartalsbericht.txt',
		'/home/anna/Downloads/Protokolle/Gemeinschaftsgarten/Jahresbericht-Nord.txt',
		'/home/anna/Dokumente/Ablage 2026/bericht.txt'
	])('breaks %s only between its folders, never inside the file name', async (path) => {
		const name = path.split('/').pop()!;
		const message: Message = { id: 300, channel: 21, author: 2, body: { kind: 'plaintext', data: '' }, timestamp_ms: Date.now() - 60_000 };
		const { page, errors } = await openServer(
			{ width: 640, height: 480 },
			{ fetch_messages: [{ ...message, attachments: [{ id: 41, name, content_type: 'text/plain', size: 1500 }] }], files_save: path }
		);
		await page.locator('nav.navigator [data-channel="21"]').click();
		await page.getByRole('button', { name: `${name} speichern` }).first().click();
		const text = page.locator('.notice.success .text');
		await text.waitFor();
		expect(await text.textContent()).toBe(`Gespeichert unter ${path}`);
		// the lines the file name is painted on
		const lines = await text.evaluate((element, name) => {
			const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
			for (let node = walker.nextNode(); node; node = walker.nextNode()) {
				const at = node.textContent!.indexOf(name);
				if (at < 0) continue;
				const range = document.createRange();
				range.setStart(node, at);
				range.setEnd(node, at + name.length);
				return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
			}
			return 0;
		}, name);
		expect(lines).toBe(1);
		expect(errors).toEqual([]);
	});
});

describe('a long name beside the live badge', () => {
	it('stays on one line, and is cut only where it fills its place', async () => {
		const long = 'Bartholomäus Grünewald-Steinbrecher';
		const view = {
			...VIEW,
			voice_states: { '2': voiceState({ streaming: true }) },
			members: MEMBERS.map((m) => (m.user === 2 ? { ...m, display_name: long } : m))
		};
		const { page, errors } = await openShell(session, { view, languages: ['de-DE'], size: { width: 1200, height: 700 } });
		await page.locator('[data-channel="22"]').click();
		await page.waitForSelector('[data-testid="voice-tile"][data-user="2"] .live');
		// the tile gives the name its whole width, the badge going below it; the navigator's row keeps the badge beside it
		const places = [
			{ place: 'tile', selector: '[data-testid="voice-tile"][data-user="2"]', whole: true },
			{ place: 'room list in the navigator', selector: 'nav.navigator [data-member="2"]', whole: false }
		];
		const problems: string[] = [];
		for (const { place, selector, whole } of places) {
			const found = await page.locator(selector).evaluate((holder, long) => {
				const name = [...holder.querySelectorAll('.member-name')].find((e) => e.textContent === long) as HTMLElement;
				const range = document.createRange();
				range.selectNodeContents(name);
				const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
				const cut = name.scrollWidth > name.clientWidth + 1;
				// the width of the holder's content box
				const style = getComputedStyle(holder);
				const room = holder.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
				return { lines, cut, width: name.getBoundingClientRect().width, room };
			}, long);
			if (found.lines !== 1) problems.push(`${place}: the name takes ${found.lines} lines`);
			if (whole && found.cut && found.width < found.room - 1) problems.push(`${place}: the name is cut at ${Math.round(found.width)} of ${Math.round(found.room)} px`);
		}
		expect(problems).toEqual([]);
		expect(errors).toEqual([]);
	});
});

describe('the settings pages', () => {
	/** A scroll bar drawn over the page's right edge, as overlay scroll bars are, is this wide. */
	const BAR = 8;
	it('keep the focus ring of every control clear of the scroll bar and the page edges', { timeout: 90_000 }, async () => {
		const problems: string[] = [];
		for (const size of [
			{ width: 640, height: 480 },
			{ width: 1200, height: 760 }
		]) {
			const { page, errors } = await openServer(size);
			await page.keyboard.press('Control+Comma');
			const pages = page.locator('[data-testid="settings"] nav button');
			await pages.first().waitFor();
			for (let i = 0; i < (await pages.count()); i++) {
				await pages.nth(i).click();
				await page.waitForTimeout(100);
				const found = await page.evaluate((bar) => {
					const scroller = document.querySelector('[role="dialog"] .page') as HTMLElement;
					const box = scroller.getBoundingClientRect();
					const ring = 4;
					const title = document.querySelector('[data-testid="settings"] nav [aria-current="page"]')!.textContent!.trim();
					return [...scroller.querySelectorAll('button, input, select, textarea, [role="switch"]')].flatMap((control) => {
						const r = control.getBoundingClientRect();
						if (r.width < 1 || r.height < 1) return [];
						const clear = r.left - ring >= box.left - 0.5 && r.right + ring <= box.right - bar + 0.5;
						return clear ? [] : [`${title}: ${control.tagName.toLowerCase()} "${(control.getAttribute('aria-label') ?? control.textContent ?? '').trim().slice(0, 24)}"`];
					});
				}, BAR);
				problems.push(...found.map((p) => `${size.width}×${size.height} ${p}`));
			}
			expect(errors).toEqual([]);
		}
		expect([...new Set(problems)]).toEqual([]);
	});
});
