import type { Page, Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, origin, visit, type Session, type TestPage } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

/** Where the screen's texts, fields and buttons sit inside `root`, and how they are drawn. */
function layoutOf(page: Page, root: string) {
	return page.evaluate((root) => {
		const scope = document.querySelector(root)!;
		const parts = '.window-strip button, .first-login :is(.mosaic span, .brand, h1, p, label, button, input, svg)';
		return [...scope.querySelectorAll(parts)].map((element) => {
			const box = element.getBoundingClientRect();
			const name = element.getAttribute('name') ?? element.getAttribute('aria-label') ?? element.textContent?.trim();
			const style = getComputedStyle(element);
			const look = [style.color, style.backgroundColor, style.backgroundImage, style.boxShadow, style.borderRadius, style.opacity, style.transform];
			const text = [style.fontFamily, style.fontSize, style.fontWeight, style.lineHeight];
			return `${element.tagName.toLowerCase()} ${name} ${Math.round(box.x)},${Math.round(box.y)} ${Math.round(box.width)}x${Math.round(box.height)} ${look.join(' ')} ${text.join(' ')}`;
		});
	}, root);
}

/**
 * Opens the shell's page from the start document with the drawn sign-in
 * screen of `language`, holding the page's scripts back until `release`.
 */
async function openDrawn(language: string, system: string) {
	const tp = await session.page('shell');
	const drawn = await (await fetch(`${origin()}/first-screen/${language}.html`)).text();
	let release = () => {};
	const released = new Promise<void>((resolve) => (release = resolve));
	const scripts = `${origin()}/_app/immutable/entry/**`;
	const holdScripts = async (route: Route) => {
		await released;
		await route.continue();
	};
	const isStart = (url: URL) => url.pathname === '/';
	const startDocument = (route: Route) => route.fulfill({ body: drawn, contentType: 'text/html; charset=utf-8' });
	await tp.page.route(scripts, holdScripts);
	await tp.page.route(isStart, startDocument);
	await visit(session, 'shell', '/', { languages: [system] });
	await tp.page.waitForSelector('#first-screen input[name="username"]:focus');
	const close = async () => {
		release();
		await tp.page.unroute(scripts, holdScripts);
		await tp.page.unroute(isStart, startDocument);
	};
	return { tp, release, close };
}

const focusedField = (tp: TestPage) =>
	tp.page.evaluate(() => {
		const field = document.activeElement as HTMLInputElement;
		return [field.name, field.value, field.selectionStart];
	});

describe('the sign-in screen drawn into the start document', () => {
	it.each([
		['en', 'en-US', 'Welcome'],
		['de', 'de-DE', 'Willkommen']
	])('(%s) shows before the scripts and gives way to the page in place', async (language, system, welcome) => {
		const { tp, release, close } = await openDrawn(language, system);
		try {
			expect(await tp.page.textContent('#first-screen h1')).toBe(welcome);
			expect(await tp.page.evaluate(() => document.documentElement.lang)).toBe(language);
			const drawn = await layoutOf(tp.page, '#first-screen');
			expect(drawn.length).toBeGreaterThan(8);
			release();
			await tp.page.waitForSelector('#first-screen', { state: 'detached' });
			expect(await layoutOf(tp.page, 'body')).toEqual(drawn);
			expect(await focusedField(tp)).toEqual(['username', '', 0]);
			expect(await tp.page.locator('form').count()).toBe(1);
			expect(tp.errors).toEqual([]);
		} finally {
			await close();
		}
	});

	it('keeps what is typed into it and sends the page’s form in place of its own', async () => {
		const { tp, release, close } = await openDrawn('en', 'en-US');
		try {
			await tp.page.keyboard.type('ada');
			await tp.page.keyboard.press('Tab');
			await tp.page.keyboard.type('secret');
			await tp.page.keyboard.press('Enter');
			await tp.page.waitForTimeout(100);
			// the browser did not send the drawn form (it would have put the password into the address)
			expect(tp.page.url()).not.toContain('password=');
			expect(await tp.page.isVisible('#first-screen')).toBe(true);

			release();
			await tp.page.waitForSelector('#first-screen', { state: 'detached' });
			// (the page empties the password once its sign-in fails)
			expect((await focusedField(tp))[0]).toBe('password');
			expect(await tp.page.inputValue('input[name="username"]')).toBe('ada');
			const sent = await tp.page.evaluate(() =>
				window.__fakeShell
					.commands()
					.filter((call) => call.command === 'connect')
					.map((call) => JSON.parse(call.body ?? 'null'))
			);
			expect(sent).toEqual([expect.objectContaining({ serverUrl: 'http://127.0.0.1:8640', username: 'ada', password: 'secret' })]);
			expect(tp.errors).toEqual([]);
		} finally {
			await close();
		}
	});
});
