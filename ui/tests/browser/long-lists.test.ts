// A server with thousands of members in Chromium with the fake shell: the
// inspector's member list and the members page of the administration draw
// their rows as the user scrolls to them, while their counts, groups and
// the search cover every member, and the wheel reaches the last one.
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { member } from './admin-fixtures';
import { channel, role, serverView, settings } from '../unit/view-fixtures';
import { launch, openShell, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const MEMBERS = 2500;
const text = (id: number, name: string) => channel(id, name);
const VIEW = serverView({
	uncategorized: [text(1, 'allgemein'), text(2, 'offtopic')],
	roles: [role(14, 'everyone')],
	default_role: 14,
	manageable_roles: [14],
	members: Array.from({ length: MEMBERS }, (_, i) => member(i + 1, `user${i + 1}`)),
	settings: settings({ description: '', join_policy: 'open', default_channel: 1 })
});

const open = () => openShell(session, { view: VIEW, size: { width: 1200, height: 900 }, ready: '[data-testid="inspector-members"] button.member' });

/**
 * Turns the wheel over `list` until the row `last` is in the document
 * (bounded), then shows it: whether the row is drawn where it is and is
 * the element on top there.
 */
async function wheelTo(page: Page, list: Locator, last: Locator) {
	const box = (await list.boundingBox())!;
	await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 300));
	for (let turn = 0; turn < 200 && (await last.count()) === 0; turn++) await page.mouse.wheel(0, 4000);
	await last.scrollIntoViewIfNeeded();
	return last.evaluate((el) => {
		const r = el.getBoundingClientRect();
		const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
		return r.height > 0 && hit !== null && el.contains(hit);
	});
}

describe('a server of thousands of members', () => {
	it('the inspector counts every member, draws the first rows at once and the rest as the wheel reaches them', async () => {
		const { page, errors } = await open();
		const members = page.locator('[data-testid="inspector-members"]');
		const rows = members.locator('button.member');
		expect(await members.locator('h3 .count').textContent()).toBe(String(MEMBERS));
		expect(await members.locator('.group h4 .count').allTextContents()).toEqual([String(MEMBERS)]);
		expect(await rows.count()).toBeLessThan(MEMBERS);

		expect(await wheelTo(page, page.locator('[data-testid="inspector"]'), members.locator(`[data-user="${MEMBERS}"]`))).toBe(true);
		const users = await rows.evaluateAll((buttons) => buttons.map((b) => Number(b.getAttribute('data-user'))));
		expect(users).toEqual(Array.from({ length: MEMBERS }, (_, i) => i + 1));

		// another channel starts again at its first rows
		await page.click('nav.navigator [data-channel="2"]');
		await page.waitForFunction((total) => document.querySelectorAll('[data-testid="inspector-members"] button.member').length < total, MEMBERS);
		expect(await members.locator('h3 .count').textContent()).toBe(String(MEMBERS));
		expect(errors).toEqual([]);
	});

	it('the members page counts and searches every member and draws the rest of the rows as the wheel reaches them', async () => {
		const { page, errors } = await open();
		await page.evaluate(() => window.__fakeShell.setReply('moderation_log', { ok: true, json: '[]' }));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Members' }).click();
		const page_ = dialog.locator('[data-testid="admin-members"]');
		const rows = page_.locator('ul.members > li');
		await rows.first().waitFor();
		expect(await page_.locator('.count').first().textContent()).toBe('2500 members');
		expect(await rows.count()).toBeLessThan(MEMBERS);

		// the search finds a member far beyond the first rows
		await page_.getByRole('searchbox', { name: 'Search' }).fill('user2499');
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="admin-members"] ul.members > li').length === 1);
		expect(await rows.getAttribute('data-member')).toBe('2499');
		await page_.getByRole('searchbox', { name: 'Search' }).fill('');
		await page.waitForFunction((total) => document.querySelectorAll('[data-testid="admin-members"] ul.members > li').length > 1, MEMBERS);
		expect(await rows.count()).toBeLessThan(MEMBERS);

		expect(await wheelTo(page, page_, page_.locator(`li[data-member="${MEMBERS}"]`))).toBe(true);
		expect(await rows.count()).toBe(MEMBERS);
		expect(errors).toEqual([]);
	});
});
