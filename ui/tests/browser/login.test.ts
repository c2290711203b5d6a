import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, visit, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const shots = new URL('../../test-results/', import.meta.url).pathname;

/** Fills the first-login form by keyboard only and submits it with Enter. */
async function signInByKeyboard(page: Page, address: string, username: string, password: string) {
	await page.waitForSelector('input[name="address"]');
	// the address is preset on the first-login screen; the user name asks for the focus
	expect(await page.evaluate(() => (document.activeElement as HTMLInputElement)?.name)).toBe('username');
	await page.keyboard.type(username);
	await page.keyboard.press('Tab');
	await page.keyboard.type(password);
	await page.focus('input[name="address"]');
	await page.keyboard.press('ControlOrMeta+A');
	await page.keyboard.type(address);
	await page.keyboard.press('Enter');
}

describe('first start and login with the demo backend', () => {
	it('shows the login on first start, reaches the main layout and writes a screenshot', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1280, height: 800 });
		await page.waitForSelector('.first-login');
		expect(await page.title()).toBe('Orvanta');
		expect(await page.locator('.top-bar').count()).toBe(0);
		expect(await page.locator('.status-bar').count()).toBe(0);
		expect(await page.locator('.first-login h1').textContent()).toBe('Willkommen');
		expect(await page.locator('.mosaic span').count()).toBe(252);
		await page.screenshot({ path: `${shots}login-first.png` });

		await signInByKeyboard(page, 'demo.example.org', 'ada', 'geheim');
		await page.waitForSelector('[data-testid="stage"]');
		expect(await page.locator('.first-login').count()).toBe(0);
		expect(await page.title()).toMatch(/ · Example · Orvanta$/);
		expect(await page.locator('[data-testid="connection"]').textContent()).toContain('Demo ohne Server');
		await page.screenshot({ path: `${shots}main-layout.png` });
		expect(errors).toEqual([]);
	});
});

describe('failures shown with their translated text', () => {
	const connectFailures: [string, string, string][] = [
		['password_wrong', 'Das Passwort stimmt nicht.', 'The password is incorrect.'],
		['registration_closed', 'Registrierung ist auf dieser Instanz abgeschaltet', 'Registration is disabled on this instance'],
		['server_password_wrong', 'Das Server-Passwort stimmt nicht.', 'The server password is incorrect.'],
		['banned', 'Dieses Konto ist auf der Instanz gesperrt.', 'This account is banned from the instance.'],
		['setup_token_required', 'Diese Instanz ist noch nicht eingerichtet. Gib den Setup-Token aus dem Server-Log oder der Token-Datei an.', 'This instance is not set up yet. Enter the setup token from the server log or token file.'],
		['invite_invalid', 'Die Einladung gilt nicht (mehr). Bitte um eine neue.', 'This invite is not valid (anymore). Ask for a new one.'],
		['invite_expired', 'Die Einladung ist abgelaufen.', 'This invite has expired.']
	];

	it('every login failure with its German text; the password is emptied each time', async () => {
		const language = 'de-DE';
		const { page } = await visit(session, 'shell', '/', { languages: [language] });
		await page.waitForSelector('input[name="username"]');
		await page.fill('input[name="username"]', 'ada');
		for (const [code, de, en] of connectFailures) {
			await page.evaluate((code) => window.__fakeShell.setReply('connect', { ok: false, json: JSON.stringify({ code, detail: 'intern' }) }), code);
			await page.fill('input[name="password"]', 'pw');
			await page.press('input[name="password"]', 'Enter');
			const expected = language === 'de-DE' ? de : en;
			await page.waitForFunction((text) => document.querySelector('[data-testid="form-error"]')?.textContent === text, expected);
			expect(await page.inputValue('input[name="password"]')).toBe('');
			expect(await page.inputValue('input[name="username"]')).toBe('ada');
		}
	});

	const demoFailures: { name: string; address: string; mode?: string; field?: [string, string]; selector: string; text: string }[] = [
		{ name: 'expired invite code', address: 'kiesel.example.org', mode: 'Invite', field: ['input[name="invite"]', 'ZZZZ-ZZZZ-ZZ'], selector: '[data-testid="invite-state"]', text: 'This invite has expired.' },
		{ name: 'unknown invite code', address: 'kiesel.example.org', mode: 'Invite', field: ['input[name="invite"]', 'abc'], selector: '[data-testid="invite-state"]', text: "This invite doesn't exist or has been used up." },
		{ name: 'wrong setup token', address: 'neu.example.org', mode: 'Set up', field: ['input[name="setupToken"]', 'nope'], selector: '[data-testid="form-error"]', text: 'The setup token is incorrect.' },
		{ name: 'wrong server password', address: 'pass.example.org', mode: 'Register', field: ['input[name="serverPassword"]', 'falsch'], selector: '[data-testid="form-error"]', text: 'The server password is incorrect.' }
	];

	it.each(demoFailures)('$name (demo backend)', async ({ address, mode, field, selector, text }) => {
		const { page } = await visit(session, 'plain', '/', { languages: ['en-US'] });
		await page.waitForSelector('input[name="address"]');
		await page.fill('input[name="address"]', address);
		if (mode) {
			await page.getByRole('radio', { name: mode }).waitFor();
			await page.getByRole('radio', { name: mode }).click();
		}
		if (mode === 'Register' || !field || field[0] === 'input[name="serverPassword"]') {
			await page.fill('input[name="username"]', 'ada');
			await page.fill('input[name="password"]', 'long enough');
		}
		if (field) {
			await page.waitForSelector(field[0]);
			await page.fill(field[0], field[1]);
		}
		await page.locator('.login-form button[type="submit"]').click();
		await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent?.trim() === t, [selector, text]);
	});

	it('a pasted link that is not readable shows "join.failed"', async () => {
		const { page } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.waitForSelector('input[name="address"]');
		await page.focus('input[name="address"]');
		await page.evaluate(() => {
			const data = new DataTransfer();
			data.setData('text', 'https://kiesel.example.org/invite/!!');
			document.querySelector('input[name="address"]')!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
		});
		await page.waitForFunction(() => document.querySelector('[data-testid="form-error"]')?.textContent !== '');
		expect(await page.textContent('[data-testid="form-error"]')).toMatch(/^Einladung konnte nicht geöffnet werden: /);
		// the paste was taken over: the field keeps its address
		expect(await page.inputValue('input[name="address"]')).toBe('http://127.0.0.1:8640');
	});
});
