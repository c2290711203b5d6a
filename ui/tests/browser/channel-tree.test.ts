// Editing the channel tree in Chromium with the fake shell: keyboard and
// pointer moves send exactly the expected arguments (and nothing for a move
// that changes nothing), moves are announced, and the access and override
// editors write the expected override lists.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventText, launch, openShell, type Session } from './support';
import type { Override, ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, role, OTHER_OWNER, serverView } from '../unit/view-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const ALL = 0x3fffff;
const V = 1;
const MANAGE_CHANNEL = 1024;
const GRANT = 0x30003f;
const text = (id: number, name: string, category: number | null, overrides: Override[] = []) =>
	channel(id, name, { permissions: ALL, category, overrides });
const voice = (id: number, name: string, category: number | null, members: number[]) =>
	channel(id, name, { kind: 'voice', permissions: ALL, category, voice_members: members });

function makeView(over: Partial<ServerView> = {}): ServerView {
	return serverView({
		owner: OTHER_OWNER,
		permissions: ALL,
		roles: [role(50, 'Moderation', { color: '#aa3300' }), role(51, 'Gäste')],
		categories: [
			category(10, 'Alpha', [text(1, 'eins', 10), text(2, 'zwei', 10)]),
			category(20, 'Beta', [text(3, 'drei', 20)], { overrides: [{ target: { type: 'role', id: 51 }, allow: 4096, deny: 4 }] }),
			category(30, 'Gamma', [voice(5, 'Lounge', 30, [2]), voice(6, 'Bühne', 30, [])])
		],
		uncategorized: [
			text(4, 'vier', null, [
				{ target: { type: 'everyone' }, allow: 0, deny: V },
				{ target: { type: 'member', id: 3 }, allow: MANAGE_CHANNEL | GRANT, deny: 0 },
				{ target: { type: 'member', id: 99 }, allow: GRANT, deny: 0 }
			])
		],
		members: [
			member(1, 'anna', { move: 'is_self' }),
			member(2, 'bert', { display_name: 'Bert', move: 'yes' }),
			member(3, 'carla', { display_name: 'Carla', move: 'no_permission' }),
			member(4, 'dora', { display_name: 'Dora', move: 'yes' })
		],
		...over
	});
}

const open = (view = makeView()) => openShell(session, { view, size: { width: 1100, height: 800 }, ready: 'nav.navigator [data-channel="1"]' });

/** The arguments of each call of a command, parsed. */
const argsOf = (page: Page, command: string) =>
	page.evaluate(
		(c) =>
			window.__fakeShell
				.commands()
				.filter((x: any) => x.command === c)
				.map((x: any) => JSON.parse(x.body)),
		command
	);
const emitView = (page: Page, view: ServerView) =>
	page.evaluate((payload) => window.__fakeShell.emit('orvanta://state', payload), eventText('orvanta://state', { instance: 1, view }));
const announced = (page: Page) => page.evaluate(() => document.querySelector('[data-announcer="polite"]')?.textContent ?? '');

describe('moving by keys', () => {
	it('moves channels and categories one place with Alt+Arrow, only where a place exists, and announces the new place', async () => {
		const { page, errors } = await open();
		await page.click('nav.navigator [data-channel="1"]');
		await page.waitForSelector('nav.navigator [data-channel="1"][aria-current="page"]');

		// the first channel of the first category has no place above: nothing is sent
		await page.focus('nav.navigator [data-channel="1"]');
		await page.keyboard.press('Alt+ArrowUp');
		await page.focus('nav.navigator [data-channel="2"]');
		await page.keyboard.press('Alt+ArrowUp');
		await page.focus('nav.navigator [data-channel="6"]');
		await page.keyboard.press('Alt+ArrowDown');
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'move_channel').length === 2);
		expect(await argsOf(page, 'move_channel')).toEqual([
			{ instance: 1, channel: 2, category: 10, before: 1 },
			// the last channel of the last category goes to the top of the section without one
			{ instance: 1, channel: 6, category: null, before: 4 }
		]);
		// the window's own Alt+Arrow channel switching did not run as well
		expect(await page.locator('nav.navigator [data-channel="1"][aria-current="page"]').count()).toBe(1);

		// once the view shows the move, the row has the focus and its place is read out
		// (the last move made is the one followed)
		const moved = makeView();
		moved.categories[0].channels.reverse();
		moved.uncategorized.unshift(moved.categories[2].channels.pop()!);
		await emitView(page, moved);
		await page.waitForFunction(() => document.querySelector('[data-announcer="polite"]')?.textContent?.includes('Moved'));
		expect(await announced(page)).toBe('Moved: “No category”, position 1 of 2.');
		expect(await page.evaluate(() => document.activeElement?.getAttribute('data-channel'))).toBe('6');

		// categories: second to last goes to the end, the last one has no place below
		await page.focus('nav.navigator [data-section="20"] [data-header]');
		await page.keyboard.press('Alt+ArrowDown');
		await page.focus('nav.navigator [data-section="30"] [data-header]');
		await page.keyboard.press('Alt+ArrowDown');
		await page.focus('nav.navigator [data-section="10"] [data-header]');
		await page.keyboard.press('Alt+ArrowDown');
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'move_category').length === 2);
		expect(await argsOf(page, 'move_category')).toEqual([
			{ instance: 1, category: 20, before: null },
			{ instance: 1, category: 10, before: 30 }
		]);
		const reordered = makeView();
		reordered.categories = [reordered.categories[1], reordered.categories[2], reordered.categories[0]];
		await emitView(page, reordered);
		await page.waitForFunction(() => document.querySelector('[data-announcer="polite"]')?.textContent?.includes('Category moved'));
		expect(await announced(page)).toBe('Category moved: position 3 of 3.');
		expect(await page.evaluate(() => document.activeElement?.closest('[data-section]')?.getAttribute('data-section'))).toBe('10');

		// plain arrows walk the rows
		await page.keyboard.press('ArrowDown');
		expect(await page.evaluate(() => document.activeElement?.getAttribute('data-channel'))).toBe('1');
		expect(errors).toEqual([]);
	});

	it('offers no moves and no channel menu without the permission to manage channels', async () => {
		const view = makeView({ permissions: V });
		for (const c of view.categories) for (const ch of c.channels) ch.permissions = V;
		view.uncategorized[0].permissions = V;
		const { page, errors } = await open(view);
		await page.focus('nav.navigator [data-channel="2"]');
		await page.keyboard.press('Alt+ArrowUp');
		await page.click('nav.navigator [data-channel="2"]', { button: 'right' });
		expect(await page.getByRole('menu').count()).toBe(0);
		expect(await page.locator('nav.navigator [data-channel-row="2"] .more').count()).toBe(0);
		expect(await page.getByRole('button', { name: 'Create category' }).count()).toBe(0);
		const plus = page.locator('nav.navigator [data-section="10"] .section-head button[disabled]');
		expect(await plus.getAttribute('aria-label')).toBe('Requires the “Manage channels” permission.');
		expect(await argsOf(page, 'move_channel')).toEqual([]);
		expect(errors).toEqual([]);
	});
});

/** Presses on the centre of `from`, moves in steps and releases at `to` (offset from the target's top left). */
async function drag(page: Page, from: string, to: string, at: (box: { width: number; height: number }) => { x: number; y: number }) {
	const a = (await page.locator(from).boundingBox())!;
	await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
	await page.mouse.down();
	await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2 + 8, { steps: 2 });
	const b = (await page.locator(to).boundingBox())!;
	const point = at(b);
	await page.mouse.move(b.x + point.x, b.y + point.y, { steps: 4 });
	await page.mouse.up();
}

describe('dragging', () => {
	it('drops channels, categories and members with exactly the expected arguments, and sends nothing for a drop that changes nothing', async () => {
		const { page, errors } = await open();
		const upper = (b: { width: number; height: number }) => ({ x: b.width / 2, y: b.height * 0.25 });
		const lower = (b: { width: number; height: number }) => ({ x: b.width / 2, y: b.height * 0.75 });

		// no-ops: onto its own row, onto the lower half of the row directly above
		await drag(page, '[data-channel="2"]', '[data-channel="2"]', upper);
		await drag(page, '[data-channel="2"]', '[data-channel="1"]', lower);
		// a channel from the section without a category before the first channel
		await drag(page, '[data-channel="4"]', '[data-channel="1"]', upper);
		// the category Gamma into the top band of Alpha
		await drag(page, '[data-section="30"] [data-header]', '[data-section="10"]', () => ({ x: 40, y: 4 }));
		// a category onto the top band of its own successor: nothing
		await drag(page, '[data-section="10"] [data-header]', '[data-section="20"]', () => ({ x: 40, y: 4 }));
		// Bert from the lounge to the stage; Carla may not be moved
		await drag(page, '[data-member="2"]', '[data-channel="6"]', upper);
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'member_voice_move'));

		expect(await argsOf(page, 'move_channel')).toEqual([{ instance: 1, channel: 4, category: 10, before: 1 }]);
		expect(await argsOf(page, 'move_category')).toEqual([{ instance: 1, category: 30, before: 10 }]);
		expect(await argsOf(page, 'member_voice_move')).toEqual([{ instance: 1, user: 2, channel: 6 }]);
		await page.waitForFunction(() => document.querySelector('[data-announcer="polite"]')?.textContent?.includes('Bert'));
		expect(await announced(page)).toBe('Moved Bert to “Bühne”.');

		// Escape ends a drag without a move
		const a = (await page.locator('[data-channel="3"]').boundingBox())!;
		await page.mouse.move(a.x + 10, a.y + 5);
		await page.mouse.down();
		await page.mouse.move(a.x + 10, a.y - 60, { steps: 4 });
		expect(await page.locator('nav.navigator.dragging').count()).toBe(1);
		await page.keyboard.press('Escape');
		await page.mouse.up();
		expect(await page.locator('nav.navigator.dragging').count()).toBe(0);
		expect((await argsOf(page, 'move_channel')).length).toBe(1);
		expect(errors).toEqual([]);
	});
});

describe('access and override editors', () => {
	it('keeps other bits of a chosen member, removes only access bits, shows former members, and saves the exact list', async () => {
		const { page, errors } = await open();
		await page.click('nav.navigator [data-channel="4"]', { button: 'right' });
		await page.getByRole('menuitem', { name: 'Private and access …' }).click();
		const dialog = page.getByRole('dialog', { name: 'Access to “vier”' });
		await dialog.waitFor();
		expect(await dialog.locator('[data-testid="chosen-members"] li > span:not(.stone)').allTextContents()).toEqual(['Carla', 'Former member']);
		const save = dialog.getByRole('button', { name: 'Save' });
		expect(await save.isDisabled()).toBe(true);

		await dialog.getByRole('button', { name: 'Remove Former member' }).click();
		await dialog.getByPlaceholder('Search members …').fill('DOR');
		await dialog.locator('.matches button', { hasText: 'Dora' }).click();
		await save.click();
		await dialog.waitFor({ state: 'detached' });
		expect(await argsOf(page, 'set_overrides')).toEqual([
			{
				instance: 1,
				channel: 4,
				category: null,
				overrides: [
					{ target: { type: 'everyone' }, allow: 0, deny: V },
					{ target: { type: 'member', id: 3 }, allow: MANAGE_CHANNEL | GRANT, deny: 0 },
					{ target: { type: 'member', id: 4 }, allow: GRANT, deny: 0 }
				]
			}
		]);
		expect(errors).toEqual([]);
	});

	it('edits role overrides of a category without the administration flags, keeps them, and keeps the dialog open on failure', async () => {
		const { page, errors } = await open();
		await page.click('nav.navigator [data-section="20"] [data-header]', { button: 'right' });
		await page.getByRole('menuitem', { name: 'Permissions …' }).click();
		const dialog = page.getByRole('dialog', { name: 'Permissions in “Beta”' });
		await dialog.waitFor();
		// the lowest role is selected first; its override changes something
		expect(await dialog.locator('[data-target="role:51"]').getAttribute('aria-current')).toBe('true');
		expect(await dialog.locator('[data-target="role:51"] .changed').count()).toBe(1);
		expect(await dialog.locator('[data-flag="SEND_MESSAGES"] [aria-checked="true"]').getAttribute('data-choice')).toBe('deny');
		expect(await dialog.locator('[data-flag="ADMINISTRATOR"], [data-flag="MANAGE_CHANNEL"]').count()).toBe(0);

		await dialog.locator('[data-flag="SEND_MESSAGES"] [data-choice="inherit"]').click();
		await dialog.locator('[data-target="everyone"]').click();
		await dialog.locator('[data-flag="SPEAK"] [data-choice="deny"]').click();
		await page.evaluate(() =>
			window.__fakeShell.setReply('set_overrides', { ok: false, json: '{"code":"forbidden","detail":null}' }, { ok: true, json: 'null' })
		);
		await dialog.getByRole('button', { name: 'Save' }).click();
		await dialog.getByRole('alert').waitFor();
		expect(await dialog.getByRole('alert').textContent()).toBe("You're missing a permission for this");
		await dialog.getByRole('button', { name: 'Save' }).click();
		await dialog.waitFor({ state: 'detached' });
		const expected = {
			instance: 1,
			channel: null,
			category: 20,
			overrides: [
				{ target: { type: 'role', id: 51 }, allow: 4096, deny: 0 },
				{ target: { type: 'everyone' }, allow: 0, deny: 32 }
			]
		};
		expect(await argsOf(page, 'set_overrides')).toEqual([expected, expected]);
		expect(errors).toEqual([]);
	});

	it('creates a private channel granting the creator access, then opens the access editor on it', async () => {
		const { page, errors } = await open(makeView({ permissions: V | 4 | MANAGE_CHANNEL | 2048 }));
		await page.click('nav.navigator [data-section="10"] [data-header]', { button: 'right' });
		await page.getByRole('menuitem', { name: 'Create private text channel' }).click();
		await page.evaluate(() => window.__fakeShell.setReply('create_channel', { ok: true, json: '77' }));
		const input = page.getByPlaceholder('Text channel name');
		expect(await page.evaluate(() => document.activeElement?.getAttribute('placeholder'))).toBe('Text channel name');
		await input.fill('  geheim ');
		await input.press('Enter');
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'create_channel'));
		expect(await argsOf(page, 'create_channel')).toEqual([
			{
				instance: 1,
				name: 'geheim',
				kind: 'text',
				category: 10,
				overrides: [
					{ target: { type: 'everyone' }, allow: 0, deny: V },
					{ target: { type: 'member', id: 1 }, allow: V | 4, deny: 0 }
				]
			}
		]);
		const next = makeView({ permissions: V | 4 | MANAGE_CHANNEL | 2048 });
		next.categories[0].channels.push(text(77, 'geheim', 10, [{ target: { type: 'everyone' }, allow: 0, deny: V }]));
		await emitView(page, next);
		await page.getByRole('dialog', { name: 'Access to “geheim”' }).waitFor();
		expect(errors).toEqual([]);
	});

	it('creates and renames categories, renames and deletes channels after asking, and shows failures in the form', async () => {
		const { page, errors } = await open();
		// a new category; a failed creation keeps the form with the error in its hint line
		await page.evaluate(() =>
			window.__fakeShell.setReply('create_category', { ok: false, json: '{"code":"conflict","detail":null}' }, { ok: true, json: '40' })
		);
		await page.getByRole('button', { name: 'Create category' }).click();
		const name = page.getByPlaceholder('Category name');
		await name.fill(' Delta ');
		await name.press('Enter');
		await page.locator('[data-testid="category-form"] [role="alert"]').waitFor();
		expect(await page.locator('[data-testid="category-form"] [role="alert"]').textContent()).toBe('Name already taken or state has changed');
		await name.press('Enter');
		await page.locator('[data-testid="category-form"]').waitFor({ state: 'detached' });

		// a category renamed to its own name is still sent
		await page.click('nav.navigator [data-section="10"] [data-header]', { button: 'right' });
		await page.getByRole('menuitem', { name: 'Rename' }).click();
		await page.getByPlaceholder('Category name').press('Enter');
		await page.locator('[data-testid="category-form"]').waitFor({ state: 'detached' });

		// a channel renamed to its own name is not
		for (const value of ['eins', ' uno ']) {
			await page.click('nav.navigator [data-channel="1"]', { button: 'right' });
			await page.getByRole('menuitem', { name: 'Edit channel …' }).click();
			const dialog = page.getByRole('dialog', { name: 'Edit “eins”' });
			await dialog.getByRole('textbox').fill(value);
			await dialog.getByRole('button', { name: 'Save' }).click();
			await dialog.waitFor({ state: 'detached' });
		}

		// deleting asks first; "no" sends nothing
		for (const answer of ['Cancel', 'Delete room']) {
			await page.click('nav.navigator [data-channel="6"]', { button: 'right' });
			await page.getByRole('menuitem', { name: 'Delete room …' }).click();
			const ask = page.getByRole('dialog', { name: 'Delete “Bühne”?' });
			expect(await ask.textContent()).toContain('Anyone in it will be disconnected.');
			await ask.getByRole('button', { name: answer }).click();
			await ask.waitFor({ state: 'detached' });
		}
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'delete_channel'));
		expect(await argsOf(page, 'create_category')).toEqual([
			{ instance: 1, name: 'Delta' },
			{ instance: 1, name: 'Delta' }
		]);
		expect(await argsOf(page, 'rename_category')).toEqual([{ instance: 1, category: 10, name: 'Alpha' }]);
		expect(await argsOf(page, 'rename_channel')).toEqual([{ instance: 1, channel: 1, name: 'uno' }]);
		expect(await argsOf(page, 'delete_channel')).toEqual([{ instance: 1, channel: 6 }]);
		expect(errors).toEqual([]);
	});
});
