// A server with thousands of members in Chromium with the fake shell: the
// inspector's member list and the members page of the administration draw
// only the rows near what is seen, so the document stays small however far
// the user scrolls, while the scroll bar, the wheel, the counts, the group
// headings, the search and the keyboard cover every member.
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
// a list this long holds the rows of a few screens at most
const BOUND = 200;
const text = (id: number, name: string) => channel(id, name);
/** A server of `count` members; the last fifth hoisted under the role "Crew" (and so with a chip on the members page). */
const viewOf = (count: number) =>
	serverView({
		owner: 1,
		uncategorized: [text(1, 'allgemein'), text(2, 'offtopic')],
		roles: [role(15, 'Crew', { color: '#4fb498', position: 1 }), role(14, 'everyone')],
		default_role: 14,
		manageable_roles: [15, 14],
		members: Array.from({ length: count }, (_, i) => member(i + 1, `user${i + 1}`, i >= count - count / 5 ? { roles: [14, 15], hoist: 15 } : {})),
		settings: settings({ description: '', join_policy: 'open', default_channel: 1 })
	});

const open = (count = MEMBERS) =>
	openShell(session, { view: viewOf(count), size: { width: 1200, height: 900 }, ready: '[data-testid="inspector-members"] button.member' });

async function openMembersPage(page: Page): Promise<{ members: Locator; scroller: Locator }> {
	await page.evaluate(() => window.__fakeShell.setReply('moderation_log', { ok: true, json: '[]' }));
	await page.keyboard.press('Control+Shift+Comma');
	const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
	await dialog.getByRole('button', { name: 'Members' }).click();
	const members = dialog.locator('[data-testid="admin-members"]');
	await members.locator('li[data-member]').first().waitFor();
	return { members, scroller: dialog.locator('.page') };
}

const scrollHeight = (scroller: Locator) => scroller.evaluate((e) => e.scrollHeight);

/** Turns the wheel over `scroller` until it rests at its end (bounded). */
async function wheelToEnd(page: Page, scroller: Locator) {
	const box = (await scroller.boundingBox())!;
	await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 300));
	for (let turn = 0, rest = 0; turn < 300 && rest < 3; turn++) {
		const atEnd = await scroller.evaluate((e) => e.scrollTop + e.clientHeight >= e.scrollHeight - 1);
		rest = atEnd ? rest + 1 : 0;
		await page.mouse.wheel(0, 4000);
		await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
	}
}

/** Turns the wheel over `scroller` until `target` is drawn (bounded); whether it then is. */
async function wheelUntil(page: Page, scroller: Locator, target: Locator, deltaY = 600) {
	const box = (await scroller.boundingBox())!;
	await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 300));
	for (let turn = 0; turn < 400 && (await target.count()) === 0; turn++) await page.mouse.wheel(0, deltaY);
	return (await target.count()) > 0;
}

/** Whether `element` is the element on top at its own centre, inside the visible part of `scroller`. */
async function painted(element: Locator, scroller: Locator): Promise<boolean> {
	const box = (await scroller.evaluate((e) => e.getBoundingClientRect().toJSON())) as DOMRect;
	return element.evaluate((el, box) => {
		const r = el.getBoundingClientRect();
		const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
		return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1 && hit !== null && el.contains(hit);
	}, box);
}

/** How far one notch of `deltaY` moves `scroller` from the middle of its content, once the scrolling has settled. */
async function notch(page: Page, scroller: Locator, deltaY: number, notches = 1) {
	await scroller.evaluate((e) => (e.scrollTop = (e.scrollHeight - e.clientHeight) / 2));
	const box = (await scroller.boundingBox())!;
	await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
	const before = await scroller.evaluate((e) => e.scrollTop);
	for (let i = 0; i < notches; i++) await page.mouse.wheel(0, deltaY);
	let last = NaN;
	for (let frame = 0; frame < 120; frame++) {
		const now = await scroller.evaluate((e) => new Promise<number>((resolve) => requestAnimationFrame(() => resolve(e.scrollTop))));
		if (now === last) break;
		last = now;
	}
	return last - before;
}

describe('the inspector on a server of thousands of members', () => {
	it('draws only the rows near what is seen: the last member at the bottom after the wheel, the scroll bar as tall from the start', async () => {
		const { page, errors } = await open();
		const inspector = page.locator('[data-testid="inspector"]');
		const members = page.locator('[data-testid="inspector-members"]');
		const rows = members.locator('button.member');
		expect(await members.locator('h3 .count').textContent()).toBe(String(MEMBERS));
		const height = await scrollHeight(inspector);

		await wheelToEnd(page, inspector);
		const last = members.locator(`[data-user="${MEMBERS}"]`);
		expect(await painted(last, inspector)).toBe(true);
		// nothing drawn below it; the box rests at its end
		expect(await rows.last().getAttribute('data-user')).toBe(String(MEMBERS));
		const gap = await inspector.evaluate((box, row) => box.getBoundingClientRect().bottom - row!.getBoundingClientRect().bottom, await last.elementHandle());
		expect(gap).toBeLessThan(40);
		expect(await rows.count()).toBeLessThan(BOUND);
		expect(Math.abs((await scrollHeight(inspector)) - height)).toBeLessThan(2);

		// the way back up draws the first rows again
		await inspector.evaluate((e) => (e.scrollTop = 0));
		await members.locator('[data-user="1"]').waitFor();
		expect(await painted(members.locator('[data-user="1"]'), inspector)).toBe(true);
		expect(await rows.count()).toBeLessThan(BOUND);
		expect(errors).toEqual([]);
	});

	it('group headings count their whole group and show where their group starts', async () => {
		const { page, errors } = await open();
		const inspector = page.locator('[data-testid="inspector"]');
		const members = page.locator('[data-testid="inspector-members"]');
		const headings = () => members.locator('.group h4').evaluateAll((hs) => hs.map((h) => h.textContent?.trim()));
		expect((await headings())[0]).toBe('No role2000');
		const crew = members.locator('.group h4', { hasText: 'Crew' });
		expect(await wheelUntil(page, inspector, crew)).toBe(true);
		await crew.scrollIntoViewIfNeeded();
		expect(await crew.textContent()).toBe('Crew500');
		expect(await painted(crew, inspector)).toBe(true);
		// the member drawn right after the heading is the first of the group
		const next = await crew.evaluate((h) =>
			[...document.querySelectorAll('[data-testid="inspector-members"] button.member')]
				.find((b) => h.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING)
				?.getAttribute('data-user')
		);
		expect(next).toBe('2001');
		expect(await members.locator('button.member').count()).toBeLessThan(BOUND);
		expect(errors).toEqual([]);
	});

	it('a wheel notch moves the long list as far as it moves a short one, one by one and in quick turns', async () => {
		const distances = async (count: number) => {
			const { page } = await open(count);
			const inspector = page.locator('[data-testid="inspector"]');
			return [await notch(page, inspector, 100), await notch(page, inspector, 100, 5)];
		};
		const short = await distances(120);
		const long = await distances(MEMBERS);
		expect(short[0]).toBeGreaterThan(50);
		expect(long).toEqual(short);
	});

	it('the keyboard walks the members beyond the rows first drawn', async () => {
		const { page, errors } = await open();
		const inspector = page.locator('[data-testid="inspector"]');
		await page.locator('[data-testid="inspector-members"] [data-user="1"]').focus();
		for (let i = 1; i < 300; i++) await page.keyboard.press('Tab');
		const focused = page.locator('[data-testid="inspector-members"] button.member:focus');
		expect(await focused.getAttribute('data-user')).toBe('300');
		expect(await painted(focused, inspector)).toBe(true);
		for (let i = 0; i < 20; i++) await page.keyboard.press('Shift+Tab');
		expect(await focused.getAttribute('data-user')).toBe('280');
		expect(await painted(focused, inspector)).toBe(true);
		expect(errors).toEqual([]);
	});
});

describe('the members page on a server of thousands of members', () => {
	it('draws only the rows near what is seen; counts and searches every member', async () => {
		const { page, errors } = await open();
		const { members, scroller } = await openMembersPage(page);
		const rows = members.locator('li[data-member]');
		expect(await members.locator('.count').first().textContent()).toBe('2500 members');
		const height = await scrollHeight(scroller);

		const last = members.locator(`li[data-member="${MEMBERS}"]`);
		expect(await wheelUntil(page, scroller, last, 4000)).toBe(true);
		await last.scrollIntoViewIfNeeded();
		expect(await painted(last, scroller)).toBe(true);
		// the list ends with it: no room for rows after it
		expect(await rows.last().getAttribute('data-member')).toBe(String(MEMBERS));
		expect(await last.evaluate((li) => li.parentElement!.getBoundingClientRect().bottom - li.getBoundingClientRect().bottom)).toBeLessThan(1);
		expect(await last.locator('.chip').allTextContents()).toEqual(['Crew']);
		expect(await rows.count()).toBeLessThan(BOUND);
		await wheelToEnd(page, scroller);
		expect(await rows.count()).toBeLessThan(BOUND);
		expect(Math.abs((await scrollHeight(scroller)) - height)).toBeLessThan(2);

		// the search finds a member far down, wherever the list was scrolled to
		const search = members.getByRole('searchbox', { name: 'Search' });
		await search.fill('user1234');
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="admin-members"] li[data-member]').length === 1);
		expect(await members.locator('.count').first().textContent()).toBe('1 member');
		expect(await painted(members.locator('li[data-member="1234"]'), scroller)).toBe(true);
		// the row shows the member found, not a chip or name of the rows drawn before the search
		expect(await members.locator('li[data-member="1234"] .mono').textContent()).toBe('@user1234');
		expect(await members.locator('li[data-member="1234"] .chip').count()).toBe(0);
		await search.fill('');
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="admin-members"] li[data-member]').length > 1);
		expect(await members.locator('.count').first().textContent()).toBe('2500 members');
		expect(await rows.count()).toBeLessThan(BOUND);
		expect(errors).toEqual([]);
	});

	it('the focus in a row stays with its member while the members above change, and leaves the list with the member', async () => {
		const count = 60;
		const { page, errors } = await open(count);
		const { members } = await openMembersPage(page);
		const full = viewOf(count);
		const without = (...users: number[]) => ({ ...full, members: full.members.filter((m) => !users.includes(Number(m.user))) });
		const show = (view: ReturnType<typeof viewOf>, gone: number) =>
			page.evaluate(
				async ({ view, gone }) => {
					window.__fakeShell.emit('orvanta://state', JSON.stringify({ instance: 1, view }));
					while (document.querySelector(`[data-testid="admin-members"] li[data-member="${gone}"]`)) await new Promise((resolve) => setTimeout(resolve, 10));
				},
				{ view, gone }
			);
		const focused = () =>
			page.evaluate(() => {
				const element = document.activeElement;
				return { member: element?.closest('li[data-member]')?.getAttribute('data-member') ?? null, text: element?.textContent?.trim() ?? null };
			});

		await members.locator('li[data-member="10"]').getByRole('button', { name: 'Ban…' }).focus();
		await show(without(5), 5);
		expect(await focused()).toEqual({ member: '10', text: 'Ban…' });
		await page.keyboard.press('Enter');
		await members.locator('li[data-member="10"] [data-testid="member-ban"]').waitFor();

		await members.locator('li[data-member="10"]').getByRole('button', { name: 'Cancel' }).click();
		await members.locator('li[data-member="10"]').getByRole('button', { name: 'Ban…' }).focus();
		await show(without(5, 10), 10);
		expect((await focused()).member).toBeNull();
		expect(errors).toEqual([]);
	});

	it('a row that opens its ban form grows in place and the rows after it move down', async () => {
		const { page, errors } = await open();
		const { members, scroller } = await openMembersPage(page);
		const row = members.locator('li[data-member="1900"]');
		expect(await wheelUntil(page, scroller, row)).toBe(true);
		await row.scrollIntoViewIfNeeded();
		const next = members.locator('li[data-member="1901"]');
		const below = async () => (await next.boundingBox())!.y - (await row.boundingBox())!.y;
		const closed = await below();
		await row.getByRole('button', { name: 'Ban…' }).click();
		await row.locator('[data-testid="member-ban"]').waitFor();
		expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('INPUT');
		expect(await below()).toBeGreaterThan(closed + 40);
		expect(await painted(row.locator('.row'), scroller)).toBe(true);
		await page.keyboard.type('Spam');
		await row.getByRole('button', { name: 'Cancel' }).click();
		await row.locator('[data-testid="member-ban"]').waitFor({ state: 'detached' });
		await page.waitForFunction(
			(closed) => {
				const [a, b] = ['1900', '1901'].map((u) => document.querySelector(`li[data-member="${u}"]`)!.getBoundingClientRect().y);
				return Math.abs(b - a - closed) < 1;
			},
			closed
		);
		expect(errors).toEqual([]);
	});
});
