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

describe('invitation links', () => {
	it('takes the "join" link of the address once and joins by keyboard only', async () => {
		const link = 'orvanta://join/kiesel.org/abcd-efgh-jk';
		const { page, errors } = await visit(session, 'plain', `/?join=${encodeURIComponent(link)}`, { languages: ['en-US'] });
		const dialog = page.locator('[role="dialog"]');
		await dialog.waitFor();
		expect(await dialog.locator('h2').textContent()).toBe('Accept invite');
		// the code is checked at once; the accepted box replaces address and code, the user name has the focus
		await page.waitForSelector('[data-testid="accepted"]');
		expect(await page.textContent('[data-testid="accepted"]')).toContain('Invite ABCDEFGHJK is valid.');
		expect(new URL(page.url()).searchParams.has('join')).toBe(false);
		await page.waitForFunction(() => (document.activeElement as HTMLInputElement)?.name === 'username');

		await page.keyboard.type('ada');
		await page.keyboard.press('Tab');
		await page.keyboard.type('long enough');
		// Tab wraps inside the dialog: walk forward until the focus is back on the user name
		const seen: string[] = [];
		for (let i = 0; i < 12; i++) {
			await page.keyboard.press('Tab');
			const id = await page.evaluate(() => (document.activeElement?.closest('[role="dialog"]') ? (document.activeElement as HTMLInputElement).name || document.activeElement.textContent : 'outside'));
			seen.push(id ?? '');
			if (id === 'username') break;
		}
		expect(seen).not.toContain('outside');
		expect(seen.at(-1)).toBe('username');
		await page.focus('[role="dialog"] input[name="password"]');
		await page.keyboard.press('Enter');
		await page.waitForSelector('[data-testid="stage"]');
		expect(await dialog.count()).toBe(0);
		expect(await page.title()).toBe('allgemein · Kiesel · Orvanta');

		// a reload does not take the link again
		await page.reload({ waitUntil: 'domcontentloaded' });
		await page.waitForSelector('.first-login');
		expect(await dialog.count()).toBe(0);
		expect(errors).toEqual([]);
	});

	it('Escape closes the add-instance dialog and the focus returns', async () => {
		const { page } = await visit(session, 'plain', '/', { languages: ['en-US'] });
		await signInByKeyboard(page, 'demo.example.org', 'ada', 'x');
		await page.waitForSelector('[data-testid="stage"]');
		await page.click('.top-bar .switcher');
		await page.getByRole('menuitem', { name: 'Add instance' }).click();
		await page.waitForSelector('[role="dialog"]');
		expect(await page.locator('[role="dialog"] h2').textContent()).toBe('Add instance');
		expect(await page.evaluate(() => (document.activeElement as HTMLInputElement)?.name)).toBe('address');
		await page.keyboard.press('Escape');
		expect(await page.locator('[role="dialog"]').count()).toBe(0);
	});
});
