// The administration view in Chromium with the fake shell: opened by its
// keys, the overview page sends only what changed, keeps the input on failure,
// and handles the server password.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, visit, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const text = (id: number, name: string) => ({ id, name, kind: 'text', permissions: 0x3fffff, category: null, voice_members: [], overrides: [] });
const makeView = (settings: Record<string, unknown>, permissions = 0x3fffff) => ({
	me: 1,
	name: 'Mosaik',
	permissions,
	categories: [],
	uncategorized: [text(1, 'allgemein'), text(2, 'offtopic'), { ...text(3, 'Lounge'), kind: 'voice' }],
	conversations: [],
	members: [{ user: 1, username: 'anna', owner: true }],
	settings: { description: 'Steine', join_policy: 'invite', has_password: false, default_channel: 1, ...settings }
});

async function open(view: unknown) {
	const tp = await session.page('shell');
	await tp.page.addInitScript(
		({ view }) => {
			const fake = (window as any).__fakeShell;
			fake.setReply('restore', { ok: true, json: '[{"id":1,"server_url":"https://a.example.org","username":"anna","name":null,"remembered":true}]' });
			fake.setReply('get_state', { ok: true, json: view });
			fake.setReply('fetch_messages', { ok: true, json: '[]' });
		},
		{ view: JSON.stringify(view) }
	);
	const visited = await visit(session, 'shell', '/', { languages: ['en-US'], storage: { 'orvanta.active': 'https://a.example.org|anna' } });
	visited.page.setDefaultTimeout(8000);
	await visited.page.setViewportSize({ width: 1200, height: 900 });
	await visited.page.waitForSelector('nav.navigator [data-channel="1"]');
	return visited;
}

const argsOf = (page: Page, command: string) =>
	page.evaluate(
		(c) =>
			(window as any).__fakeShell
				.commands()
				.filter((x: any) => x.command === c)
				.map((x: any) => JSON.parse(x.body)),
		command
	);

describe('administration view', () => {
	it('sends only what changed, keeps the input after a failure, and closes with Escape', async () => {
		const { page, errors } = await open(makeView({}));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.waitFor();
		const save = dialog.getByRole('button', { name: 'Save', exact: true });
		expect(await save.isDisabled()).toBe(true);

		await dialog.getByRole('radio', { name: 'With password' }).click();
		// the warning shows at once, before anything is saved
		await dialog.locator('[data-testid="policy-needs-password"]').waitFor();
		await dialog.getByLabel('Description').fill('   ');
		await dialog.getByLabel('Default channel').selectOption({ label: 'None' });
		expect(await dialog.getByLabel('Default channel').locator('option').allTextContents()).toEqual(['None', '#allgemein', '#offtopic']);
		expect(await dialog.getByText('Unsaved changes').count()).toBe(1);

		await page.evaluate(() =>
			(window as any).__fakeShell.setReply('server_update', { ok: false, json: '{"code":"forbidden","detail":null}' }, { ok: true, json: 'null' })
		);
		await save.click();
		await dialog.getByRole('alert').waitFor();
		expect(await dialog.getByRole('alert').textContent()).toBe("You're missing a permission for this");
		expect(await dialog.getByLabel('Description').inputValue()).toBe('   ');
		await save.click();
		await page.getByText('Server settings saved.').waitFor();
		const patch = { description: null, join_policy: 'password', default_channel: null };
		expect(await argsOf(page, 'server_update')).toEqual([
			{ instance: 1, patch },
			{ instance: 1, patch }
		]);
		await page.keyboard.press('Escape');
		await dialog.waitFor({ state: 'detached' });
		expect(errors).toEqual([]);
	});

	it('sets a password of eight characters as entered and removes it after asking', async () => {
		const { page, errors } = await open(makeView({ join_policy: 'password' }));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.waitFor();
		const field = dialog.getByLabel('Server password', { exact: true });
		const submit = dialog.getByRole('button', { name: 'Set password' });
		await field.fill('1234567');
		expect(await submit.isDisabled()).toBe(true);
		expect(await field.getAttribute('aria-invalid')).toBe('true');
		await field.fill('        ');
		await submit.click();
		await page.getByText('Server password saved.').waitFor();
		expect(await field.inputValue()).toBe('');

		await page.evaluate(
			(view) => (window as any).__fakeShell.emit('orvanta://state', JSON.stringify({ instance: 1, view })),
			makeView({ join_policy: 'password', has_password: true })
		);
		await dialog.getByRole('button', { name: 'Remove password…' }).click();
		const ask = page.getByRole('dialog', { name: 'Remove the server password?' });
		expect(await ask.textContent()).toContain('Joining currently works with the password.');
		await ask.getByRole('button', { name: 'Remove password' }).click();
		await page.getByText('Server password removed.').waitFor();
		expect(await argsOf(page, 'server_set_password')).toEqual([
			{ instance: 1, password: '        ' },
			{ instance: 1, password: null }
		]);
		expect(errors).toEqual([]);
	});
});

describe('roles page', () => {
	const roles = [
		{ id: 10, name: 'Owner', color: '#e07b4f', position: 4, permissions: 4096 },
		{ id: 11, name: 'Mod', color: '#123456', position: 3, permissions: 64 },
		{ id: 12, name: 'A', color: null, position: 2, permissions: 0 },
		{ id: 13, name: 'B', color: null, position: 2, permissions: 0 },
		{ id: 14, name: 'everyone', color: null, position: 0, permissions: 15 }
	];
	const rolesView = () => ({ ...makeView({}), roles, default_role: 14, manageable_roles: [11, 12, 13, 14] });

	it('selects the highest role first, keeps a custom colour until replaced, saves, creates, moves and deletes with the exact arguments', async () => {
		const { page, errors } = await open(rolesView());
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Roles' }).click();
		const roles = dialog.locator('[data-testid="admin-roles"]');
		await roles.waitFor();
		expect(await roles.locator('[data-role="10"]').getAttribute('aria-current')).toBe('true');
		expect(await roles.getByRole('button', { name: 'Move up' }).isDisabled()).toBe(true);
		expect(await roles.getByText('Only roles below your highest one can be moved.').count()).toBe(1);

		// a colour outside the palette is offered as its own swatch until another one is chosen
		await roles.locator('[data-role="11"]').click();
		const custom = roles.getByRole('radio', { name: 'Custom color' });
		expect(await custom.getAttribute('aria-checked')).toBe('true');
		await roles.getByRole('radio', { name: 'Lapis' }).click();
		expect(await custom.count()).toBe(0);
		await roles.getByRole('switch', { name: /Mute/ }).click();
		await roles.getByRole('switch', { name: /Administrator/ }).click();
		await roles.getByLabel('Name').fill('Moderation');
		await roles.getByRole('button', { name: 'Save role' }).click();
		await page.getByText('Role “Moderation” saved.').waitFor();

		// down past both roles of the same position; the default role has no delete button
		await roles.getByRole('button', { name: 'Move down' }).click();
		await roles.locator('[data-role="14"]').click();
		expect(await roles.getByRole('button', { name: 'Delete role …' }).count()).toBe(0);
		await page.evaluate(() => (window as any).__fakeShell.setReply('create_role', { ok: true, json: '20' }));
		await roles.getByRole('button', { name: 'New role' }).click();
		await page.waitForFunction(() => (window as any).__fakeShell.commands().filter((c: any) => c.command === 'move_role').length === 2);

		await roles.locator('[data-role="12"]').click();
		await roles.getByRole('button', { name: 'Delete role …' }).click();
		const ask = page.getByRole('dialog', { name: 'Delete role “A”?' });
		await ask.getByRole('button', { name: 'Delete role' }).click();
		await page.waitForFunction(() => (window as any).__fakeShell.commands().some((c: any) => c.command === 'delete_role'));

		expect(await argsOf(page, 'update_role')).toEqual([{ instance: 1, role: 11, name: 'Moderation', color: '#6f9cf0', permissions: 4096 }]);
		expect(await argsOf(page, 'create_role')).toEqual([{ instance: 1, name: 'New role', color: null, position: 0, permissions: 0 }]);
		expect(await argsOf(page, 'move_role')).toEqual([
			{ instance: 1, role: 11, before: 14 },
			{ instance: 1, role: 20, before: 14 }
		]);
		expect(await argsOf(page, 'delete_role')).toEqual([{ instance: 1, role: 12 }]);
		expect(errors).toEqual([]);
	});
});

describe('members page', () => {
	const member = (user: number, username: string, extra: Record<string, unknown> = {}) => ({
		user,
		username,
		display_name: null,
		roles: [14],
		scoped_roles: [],
		kick: 'yes',
		ban: 'yes',
		mute: 'yes',
		move: 'yes',
		...extra
	});
	const membersView = () => ({
		...makeView({}),
		owner: 4,
		roles: [
			{ id: 11, name: 'Mod', color: null, position: 1, permissions: 0 },
			{ id: 14, name: 'everyone', color: null, position: 0, permissions: 0 }
		],
		default_role: 14,
		manageable_roles: [11, 14],
		categories: [{ id: 40, name: 'Projekte', channels: [], overrides: [] }],
		members: [
			member(1, 'anna', { kick: 'is_self', ban: 'is_self', move: 'is_self' }),
			member(2, 'bert', { roles: [14, 11] }),
			member(3, 'carla'),
			member(4, 'dora', { owner: true, kick: 'is_owner', ban: 'is_owner', move: 'is_owner' })
		],
		voice_states: { '2': { muted: false, deafened: false } },
		bans: [{ user: 9, username: 'spam', actor: 77, reason: 'Werbung', created_ms: Date.UTC(2026, 9, 13, 12) }]
	});

	it('moderates with the exact arguments, explains disabled actions, and reloads the history only after actions', async () => {
		const { page, errors } = await open(membersView());
		await page.evaluate(() => (window as any).__fakeShell.setReply('moderation_log', { ok: true, json: '[]' }));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Members' }).click();
		const members = dialog.locator('[data-testid="admin-members"]');
		await members.locator('[data-testid="member-history"]').getByText('Nobody has been kicked, disconnected or banned yet.').waitFor();
		const row = (user: number) => members.locator(`li[data-member="${user}"]`);
		expect(await row(4).getByRole('button', { name: 'Kick…' }).getAttribute('data-reason')).toBe("The owner can't be kicked or banned.");
		expect(await row(3).getByRole('button', { name: 'Disconnect from voice' }).getAttribute('data-reason')).toBe('Not in a voice room right now.');
		expect(await row(2).locator('.chip').allTextContents()).toEqual(['Mod']);
		expect(await members.locator('[data-testid="member-bans"]').textContent()).toContain('Banned by former member on');

		// a cancelled kick sends nothing and reloads nothing; an empty reason is sent as null
		await row(2).getByRole('button', { name: 'Kick…' }).click();
		await page.getByRole('dialog', { name: 'Kick “bert”?' }).getByRole('button', { name: 'Cancel' }).click();
		await row(2).getByRole('button', { name: 'Kick…' }).click();
		await page.getByRole('dialog', { name: 'Kick “bert”?' }).getByRole('button', { name: 'Kick' }).click();
		await page.getByText('“bert” was kicked.').waitFor();

		// the inline ban form
		await row(3).getByRole('button', { name: 'Ban…' }).click();
		const ban = row(3).locator('[data-testid="member-ban"]');
		expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('INPUT');
		await ban.getByRole('textbox').fill('  Spam ');
		await ban.getByRole('button', { name: 'Ban' }).click();
		await ban.waitFor({ state: 'detached' });

		// roles in a channel scope; the default role can be given there but not server-wide
		await row(3).getByRole('button', { name: 'Roles' }).click();
		const roles = row(3).locator('[data-testid="member-roles"]');
		expect(await roles.locator('[role="switch"][data-role="14"]').isDisabled()).toBe(true);
		await roles.getByRole('combobox').selectOption({ label: 'Projekte' });
		expect(await roles.locator('[role="switch"][data-role="14"]').isDisabled()).toBe(false);
		await roles.locator('[role="switch"][data-role="11"]').click();

		await members.getByRole('button', { name: 'Lift…' }).click();
		await page.getByRole('dialog', { name: 'Lift the ban on @spam?' }).getByRole('button', { name: 'Lift ban' }).click();
		await page.getByText('Ban on @spam lifted.').waitFor();

		expect(await argsOf(page, 'member_kick')).toEqual([{ instance: 1, user: 2, reason: null }]);
		expect(await argsOf(page, 'member_ban')).toEqual([{ instance: 1, user: 3, reason: 'Spam' }]);
		expect(await argsOf(page, 'set_member_role')).toEqual([{ instance: 1, user: 3, role: 11, assigned: true, scope: { type: 'category', id: 40 } }]);
		expect(await argsOf(page, 'member_unban')).toEqual([{ instance: 1, user: 9 }]);
		// opened, then after the kick, the ban and the unban
		expect((await argsOf(page, 'moderation_log')).length).toBe(4);

		// the filter and its count
		await members.getByRole('searchbox').fill('ber');
		expect(await members.locator('.count').textContent()).toBe('1 member');
		await members.getByRole('searchbox').fill('zzz');
		await members.getByText('No members found.').waitFor();
		expect(errors).toEqual([]);
	});
});
