// Every screen at the smallest window, a small one and the default one, in
// both themes: no text runs out of its box, no control lies outside the window
// or is cut by the container it sits in, and the message column keeps a
// readable width.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { limit } from '../machine';
import type { Page } from 'playwright-core';
import type { CommandName } from '../../src/lib/bridge/commands.gen';
import { animationsDone, launch, openShell, type Session } from './support';
import { REPLIES } from './walk-pages';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const shots = new URL('../../test-results/fit/', import.meta.url).pathname;

/** The narrowest the message column may become while the window is at least its minimum size. */
const READABLE = 360;

const SIZES = [
	{ width: 640, height: 480 },
	{ width: 820, height: 600 },
	{ width: 1200, height: 760 }
];
const THEMES = ['dark', 'light'] as const;

const openAdmin = async (page: Page, name: string) => {
	await page.keyboard.press('Control+Shift+Comma');
	await page.locator('[data-testid="admin-view"] nav button', { hasText: name }).click();
};
const openSettings = async (page: Page, name: string) => {
	await page.keyboard.press('Control+Comma');
	await page.locator('[data-testid="settings"] nav button', { hasText: name }).click();
};

/** The shell's page signed in to the server of every page, in a window of `size`, the theme following `theme`. */
async function open(size = { width: 1200, height: 760 }, theme: 'dark' | 'light' = 'dark') {
	const { page, errors } = await openShell(session, {
		replies: REPLIES,
		languages: ['de-DE'],
		colorScheme: theme,
		size,
		ready: 'nav.navigator [data-channel="20"]'
	});
	return { page, errors };
}

const SAVED_TO = '/home/anna/Downloads/Jahresbericht der Gemeinschaftsgärten Nord und Süd 2026.pdf';

/** Opens "offtopic" with one message carrying a file and saves the file. */
async function saveAttachment(page: Page) {
	await page.evaluate((path) => {
		const fake = window.__fakeShell;
		const message = { id: 300, channel: 21, author: 2, body: { kind: 'plaintext', data: '' }, timestamp_ms: Date.now() - 60_000 };
		const attachments = [{ id: 41, name: 'Jahresbericht.pdf', content_type: 'application/pdf', size: 150000 }];
		fake.setReply('fetch_messages', { ok: true, json: JSON.stringify([{ ...message, attachments }]) });
		fake.setReply('files_save', { ok: true, json: JSON.stringify(path) });
	}, SAVED_TO);
	await page.locator('nav.navigator [data-channel="21"]').click();
	await page.getByRole('button', { name: 'Jahresbericht.pdf speichern' }).first().click();
}

interface Screen {
	name: string;
	/** The element whose contents are checked. */
	root: string;
	open: (page: Page) => Promise<void>;
}
const SCREENS: Screen[] = [
	{
		name: 'chat with the inspector',
		root: '.workbench',
		open: async (page) => {
			const toggle = page.locator('.top-bar .tools button[aria-pressed]');
			if ((await toggle.getAttribute('aria-pressed')) !== 'true') await toggle.click();
			await page.waitForSelector('[data-testid="inspector"]');
		}
	},
	{
		name: 'role editor with an unsaved change',
		root: '[role="dialog"]',
		open: async (page) => {
			await openAdmin(page, 'Rollen');
			await page.locator('[data-role="11"]').click();
			await page.locator('[data-testid="admin-view"] [role="switch"]').first().click();
			await page.waitForSelector('.unsaved');
		}
	},
	{
		name: 'download notice',
		root: '.notices',
		open: async (page) => {
			await saveAttachment(page);
			await page.waitForSelector('.notice');
		}
	},
	{ name: 'administration, files', root: '[role="dialog"]', open: (page) => openAdmin(page, 'Dateien') },
	{ name: 'administration, invites', root: '[role="dialog"]', open: (page) => openAdmin(page, 'Einladungen') },
	{ name: 'settings, sounds', root: '[role="dialog"]', open: (page) => openSettings(page, 'Töne') },
	{ name: 'settings, voice', root: '[role="dialog"]', open: (page) => openSettings(page, 'Sprache und Video') },
	{ name: 'settings, keys', root: '[role="dialog"]', open: (page) => openSettings(page, 'Tastenkürzel') }
];

/** What does not fit inside `root`: texts running out of their box, controls outside the window or cut by a container. */
function misfits(page: Page, root: string): Promise<string[]> {
	return page.evaluate((root) => {
		const found: string[] = [];
		const scope = document.querySelector(root);
		if (!scope) return [`${root} is missing`];
		const name = (e: Element) =>
			`${e.tagName.toLowerCase()}${e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : ''} "${(e.textContent ?? e.getAttribute('aria-label') ?? '').trim().slice(0, 30)}"`;
		const shown = (e: Element) => {
			const box = e.getBoundingClientRect();
			const style = getComputedStyle(e);
			return box.width > 1 && box.height > 1 && style.visibility !== 'hidden' && e.closest('[hidden], [aria-hidden="true"]') === null;
		};
		// the nearest ancestor that cuts what leaves it sideways
		const clipper = (e: Element) => {
			for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
				const style = getComputedStyle(p);
				if (style.overflowX !== 'visible') return p;
			}
			return null;
		};
		const within = (inner: DOMRect, outer: DOMRect) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
		const view = new DOMRect(0, 0, innerWidth, innerHeight);

		for (const control of scope.querySelectorAll('button, input, select, textarea, [role="switch"], [role="slider"]')) {
			if (!shown(control)) continue;
			const box = control.getBoundingClientRect();
			if (!within(box, view)) found.push(`${name(control)} lies outside the window`);
			const clip = clipper(control);
			if (clip && !within(box, clip.getBoundingClientRect())) found.push(`${name(control)} is cut by ${name(clip)}`);
			if (clip && clip.scrollWidth > clip.clientWidth + 1 && getComputedStyle(clip).overflowX !== 'hidden')
				found.push(`${name(clip)} scrolls sideways`);
			const text = control.matches('input:not([type]), input[type="text"], input[type="search"], input[type="password"], textarea');
			if (text && box.width < 80) found.push(`${name(control)} is squashed to ${Math.round(box.width)} px`);
		}
		for (const element of scope.querySelectorAll('*')) {
			const texts = [...element.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim());
			if (texts.length === 0 || !shown(element)) continue;
			const style = getComputedStyle(element);
			const cut = style.textOverflow === 'ellipsis';
			if (!cut && style.overflowX !== 'visible' && element.scrollWidth > element.clientWidth + 1) found.push(`${name(element)} runs out of its box`);
			// a label broken into one word per line
			for (const text of texts) {
				const count = text.textContent!.trim().split(/\s+/).length;
				const range = document.createRange();
				range.selectNodeContents(text);
				const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
				if (count >= 2 && lines >= count) found.push(`${name(element)} wraps one word per line`);
			}
			const box = element.getBoundingClientRect();
			if (!cut && (box.right > innerWidth + 0.5 || box.left < -0.5)) found.push(`${name(element)} runs out of the window`);
		}
		return [...new Set(found)];
	}, root);
}

describe('screens fit the window', () => {
	for (const size of SIZES) {
		for (const theme of THEMES) {
			it(`${size.width}×${size.height}, ${theme}`, { timeout: limit(120_000) }, async () => {
				const problems: string[] = [];
				for (const screen of SCREENS) {
					const { page, errors } = await open(size, theme);
					await screen.open(page);
					await page.waitForTimeout(400);
					await page.mouse.move(1, 1);
					await page.screenshot({ path: `${shots}${size.width}x${size.height}-${theme}-${screen.name.replace(/\W+/g, '-')}.png` });
					for (const problem of await misfits(page, screen.root)) problems.push(`${screen.name}: ${problem}`);
					const log = await page.locator('[data-testid="stage"]').boundingBox();
					if (log && log.width < Math.min(READABLE, size.width - 260)) problems.push(`${screen.name}: the message column is ${Math.round(log.width)} px wide`);
					expect(errors).toEqual([]);
				}
				expect(problems).toEqual([]);
			});
		}
	}
});

describe('the settings and administration dialogs', () => {

	it('while saving and after it, the focus stays in the dialog and Escape closes it', async () => {
		// the save button is disabled while the save runs: a web view that drops
		// the focus of a disabled control would leave it on the page behind
		const focus = (page: Page) =>
			page.evaluate(() => {
				const active = document.activeElement as HTMLButtonElement | null;
				return { inDialog: !!active?.closest('[role="dialog"]'), disabled: !!active?.disabled };
			});
		const cases: { page: string; change: (page: Page) => Promise<void>; save: string; command: CommandName }[] = [
			{
				page: 'Uploads',
				change: (page) => page.getByRole('spinbutton', { name: 'Höchstzahl eigener Emojis' }).fill('40'),
				save: 'Speichern',
				command: 'server_update'
			},
			{
				page: 'Rollen',
				change: async (page) => {
					await page.locator('[data-role="11"]').click();
					await page.locator('[data-testid="admin-view"] [role="switch"]').first().click();
				},
				save: 'Rolle speichern',
				command: 'update_role'
			}
		];
		for (const { page: name, change, save, command } of cases) {
			const { page, errors } = await open();
			await openAdmin(page, name);
			await change(page);
			await page.evaluate((command) => window.__fakeShell.hold(command), command);
			await page.getByRole('button', { name: save, exact: true }).click();
			await page.waitForFunction((command) => window.__fakeShell.commands().some((c: any) => c.command === command), command);
			await page.waitForTimeout(50);
			expect(await focus(page), `${name}, saving`).toEqual({ inDialog: true, disabled: false });
			await page.evaluate((command) => window.__fakeShell.release(command), command);
			await page.waitForTimeout(100);
			expect(await focus(page), `${name}, saved`).toEqual({ inDialog: true, disabled: false });
			await page.keyboard.press('Escape');
			await page.waitForSelector('[data-testid="admin-view"]', { state: 'detached' });
			expect(errors).toEqual([]);
		}
	});

	it('showing a saved file in its folder says which folder the file manager was asked for', async () => {
		const { page, errors } = await open();
		await saveAttachment(page);
		await page.getByRole('button', { name: 'Im Ordner zeigen' }).click();
		await page.waitForSelector('.notice.info');
		expect(await page.textContent('.notice.info .text')).toBe('Der Dateimanager wurde gebeten, den Ordner /home/anna/Downloads zu zeigen.');
		const asked = await page.evaluate(() => window.__fakeShell.commands().filter((c: any) => c.command === 'files_reveal').map((c: any) => JSON.parse(c.body)));
		expect(asked).toEqual([{ path: SAVED_TO }]);
		expect(errors).toEqual([]);
	});

	it('a file manager that never showed the folder is said as such', async () => {
		const { page, errors } = await open();
		await saveAttachment(page);
		await page.evaluate(() =>
			window.__fakeShell.setReply('files_reveal', { ok: false, json: '{"code":"save_failed","detail":"xdg-open: kein Programm für diese Datei gefunden"}' })
		);
		await page.getByRole('button', { name: 'Im Ordner zeigen' }).click();
		await page.waitForSelector('.notice.danger');
		expect(await page.textContent('.notice.danger .text')).toBe('Kein Dateimanager hat den Ordner /home/anna/Downloads gezeigt.');
		expect(errors).toEqual([]);
	});

	it("the microphone's level meter spans the threshold slider's track", async () => {
		for (const size of SIZES) {
			const { page } = await open(size);
			await openSettings(page, 'Sprache und Video');
			const meter = (await page.getByTestId('voice-meter').boundingBox())!;
			const slider = (await page.locator('#voice-threshold').boundingBox())!;
			const [left, right] = [meter.x - slider.x, slider.x + slider.width - (meter.x + meter.width)];
			// the track ends half a thumb inside the input on both sides
			expect(Math.abs(left - right), `${size.width}`).toBeLessThanOrEqual(1);
			expect(left, `${size.width}`).toBeGreaterThanOrEqual(0);
			expect(left, `${size.width}`).toBeLessThanOrEqual(12);
		}
	});

	it('the menu stays in place while a page scrolls, and every page opens at its top', async () => {
		const { page } = await open({ width: 640, height: 480 });
		for (const [dialog, long, next] of [
			[openSettings, 'Tastenkürzel', 'Töne'],
			[openAdmin, 'Rollen', 'Dateien']
		] as const) {
			await dialog(page, long);
			// the dialog drops into place: where its menu stands is read once it has settled
			await animationsDone(page.locator('[role="dialog"]').first());
			const menu = page.locator('[role="dialog"] nav').first();
			const scroller = page.locator('[role="dialog"] .page').first();
			const top = (await menu.boundingBox())!.y;
			await scroller.evaluate((e) => (e.scrollTop = e.scrollHeight));
			expect(await scroller.evaluate((e) => e.scrollTop)).toBeGreaterThan(100);
			// a page still filling in may move the centred dialog by a fraction of a pixel; scrolling would move it by 100 and more
			expect((await menu.boundingBox())!.y).toBeCloseTo(top, 0);
			await page.locator('[role="dialog"] nav button', { hasText: next }).click();
			await page.waitForTimeout(100);
			expect(await scroller.evaluate((e) => e.scrollTop), next).toBe(0);
			await page.keyboard.press('Escape');
			await page.waitForSelector('[role="dialog"]', { state: 'detached' });
		}
	});
});
