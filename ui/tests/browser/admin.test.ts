// The administration view in Chromium with the fake shell: opened by its
// keys, the overview page sends only what changed, keeps the input on failure,
// and handles the server password.
import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ServerSettings, ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, fileMeta, member as viewMember, role, OTHER_OWNER, serverView, settings, voiceState } from '../unit/view-fixtures';
import { member } from './admin-fixtures';
import { launch, openShell, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const text = (id: number, name: string) => channel(id, name);
const makeView = (extra: Partial<ServerSettings>, permissions = 0x3fffff): ServerView =>
	serverView({
		owner: OTHER_OWNER,
		permissions,
		uncategorized: [text(1, 'allgemein'), text(2, 'offtopic'), channel(3, 'Lounge', { kind: 'voice' })],
		members: [viewMember(1, 'anna', { owner: true })],
		settings: settings({ description: 'Steine', default_channel: 1, ...extra })
	});

const open = (view: ServerView) => openShell(session, { view, size: { width: 1200, height: 900 }, ready: 'nav.navigator [data-channel="1"]' });

/** The server settings dialog opened at one of its pages, by its menu button and the page's test id. */
async function openPage(view: ServerView, button: string, testId: string) {
	const visited = await open(view);
	await visited.page.keyboard.press('Control+Shift+Comma');
	const dialog = visited.page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
	await dialog.getByRole('button', { name: button }).click();
	return { ...visited, dialog, section: dialog.locator(`[data-testid="${testId}"]`) };
}

/** A command's answer as the program gives it, captured by the command's own test. */
const captured = (command: string) => readFileSync(new URL(`../captured/${command}.json`, import.meta.url), 'utf8');

const argsOf = (page: Page, command: string) =>
	page.evaluate(
		(c) =>
			window.__fakeShell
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
			window.__fakeShell.setReply('server_update', { ok: false, json: '{"code":"forbidden","detail":null}' }, { ok: true, json: 'null' })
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
			(view) => window.__fakeShell.emit('orvanta://state', JSON.stringify({ instance: 1, view })),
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
		role(10, 'Owner', { color: '#e07b4f', position: 4, permissions: 4096 }),
		role(11, 'Mod', { color: '#123456', position: 3, permissions: 64 }),
		role(12, 'A', { color: null, position: 2, permissions: 0 }),
		role(13, 'B', { color: null, position: 2, permissions: 0 }),
		role(14, 'everyone', { color: null, position: 0, permissions: 15 })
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
		await page.evaluate(() => window.__fakeShell.setReply('create_role', { ok: true, json: '20' }));
		await roles.getByRole('button', { name: 'New role' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'move_role').length === 2);

		await roles.locator('[data-role="12"]').click();
		await roles.getByRole('button', { name: 'Delete role …' }).click();
		const ask = page.getByRole('dialog', { name: 'Delete role “A”?' });
		await ask.getByRole('button', { name: 'Delete role' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'delete_role'));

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
	const membersView = () => ({
		...makeView({}),
		owner: 4,
		roles: [
			role(11, 'Mod', { color: null, position: 1, permissions: 0 }),
			role(14, 'everyone', { color: null, position: 0, permissions: 0 })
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
		voice_states: { '2': voiceState() },
		bans: [{ user: 9, username: 'spam', actor: 77, reason: 'Werbung', created_ms: Date.UTC(2026, 9, 13, 12) }]
	});

	it('shows the history as moderation_log answers: each action by whom and when, a reason only where one was given', async () => {
		const { page, errors } = await open(membersView());
		// the program's own answer, captured by its command test
		await page.evaluate((json) => window.__fakeShell.setReply('moderation_log', { ok: true, json }), captured('moderation_log'));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Members' }).click();
		const history = dialog.locator('[data-testid="member-history"]');
		await history.locator('li').first().waitFor();
		const rows = await history
			.locator('li .who')
			.evaluateAll((list) => list.map((row) => [...row.querySelectorAll('span, small')].map((e) => (e.textContent ?? '').replace(/\s+/g, ' ').trim())));
		expect(rows).toEqual([
			['@bert', expect.stringMatching(/^Banned by anna on /), 'Spam im Kanal'],
			['@carla', expect.stringMatching(/^Kicked by bert on /)],
			['@carla', expect.stringMatching(/^Disconnected from voice by anna on /)],
			['@dora', expect.stringMatching(/^Ban lifted by anna on /)]
		]);
		expect(errors).toEqual([]);
	});

	it('moderates with the exact arguments, explains disabled actions, and reloads the history only after actions', async () => {
		const { page, errors } = await open(membersView());
		await page.evaluate(() => window.__fakeShell.setReply('moderation_log', { ok: true, json: '[]' }));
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

describe('invites, emoji and bots', () => {
	const view = () => ({
		...makeView({ max_emojis: 5 }),
		roles: [
			role(11, 'Mod', { color: null, position: 1, permissions: 0 }),
			role(14, 'everyone', { color: null, position: 0, permissions: 0 })
		],
		default_role: 14,
		invites: [
			{ id: 70, prefix: 'ABCD', creator: 1, created_ms: Date.now() - 60000, expires_ms: null, max_uses: 1, uses: 1, role: 99 },
			{ id: 71, prefix: 'EFGH', creator: 1, created_ms: Date.now() - 60000, expires_ms: Date.now() - 1, max_uses: null, uses: 3, role: 11 }
		],
		emojis: [{ id: 60, name: 'kiesel', file: 51, animated: false, creator: 1 }]
	});

	it('shows a new invite once, sends the exact choices, and hides it when revoked', async () => {
		const { page, errors } = await open(view());
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Invites' }).click();
		const invites = dialog.locator('[data-testid="admin-invites"]');
		expect(await invites.locator('[data-invite="70"] [data-state]').textContent()).toBe('Used up');
		expect(await invites.locator('[data-invite="71"] [data-state]').textContent()).toBe('Expired');
		// a role deleted since leaves no note
		expect(await invites.locator('[data-invite="70"]').textContent()).not.toContain('role');
		expect(await invites.locator('[data-invite="71"]').textContent()).toContain('role Mod');
		await invites.getByLabel('Valid for').selectOption({ label: '30 minutes' });
		await invites.getByLabel('Uses').selectOption({ label: '5' });
		await invites.getByLabel('Role on joining').selectOption({ label: 'Mod' });
		const reply = {
			invite: { id: 72, prefix: 'QRST' },
			code: 'QRSTUVWXYZ',
			client_link: 'orvanta://join/a.example.org/QRSTUVWXYZ',
			browser_link: 'https://a.example.org/invite/QRSTUVWXYZ'
		};
		await page.evaluate((json) => window.__fakeShell.setReply('invites_create', { ok: true, json }), JSON.stringify(reply));
		await invites.getByRole('button', { name: 'Create invite' }).click();
		const created = invites.locator('[data-testid="invite-created"]');
		await created.waitFor();
		expect(await created.locator('input').evaluateAll((list) => list.map((i) => (i as HTMLInputElement).value))).toEqual([
			reply.client_link,
			reply.browser_link,
			reply.code
		]);
		expect(await argsOf(page, 'invites_create')).toEqual([{ instance: 1, expiresInMs: 1800000, maxUses: 5, role: 11 }]);

		await page.evaluate(
			(v) => window.__fakeShell.emit('orvanta://state', JSON.stringify({ instance: 1, view: v })),
			{ ...view(), invites: [...view().invites, { id: 72, prefix: 'QRST', creator: 1, created_ms: Date.now(), expires_ms: Date.now() + 1800000, max_uses: 5, uses: 0, role: 11 }] }
		);
		await invites.locator('[data-invite="72"]').getByRole('button', { name: 'Revoke …' }).click();
		await page.getByRole('dialog', { name: 'Revoke invite QRST…?' }).getByRole('button', { name: 'Revoke' }).click();
		await created.waitFor({ state: 'detached' });
		expect(await argsOf(page, 'invites_revoke')).toEqual([{ instance: 1, invite: 72 }]);
		expect(errors).toEqual([]);
	});

	it('refuses an emoji over the size limit, suggests a name, strips colons, and removes the stored file when creation fails', async () => {
		const { page, errors } = await open(view());
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Emojis' }).click();
		const emojis = dialog.locator('[data-testid="admin-emojis"]');
		expect(await emojis.locator('.count').textContent()).toContain('1 of 5 emojis');

		const choose = async (name: string, size: number) => {
			const chooser = page.waitForEvent('filechooser');
			await emojis.getByRole('button', { name: 'Upload emoji…' }).click();
			await (await chooser).setFiles({ name, mimeType: 'image/png', buffer: Buffer.alloc(size, 1) });
		};
		await choose('big.png', 262145);
		await emojis.getByRole('alert').waitFor();
		expect(await emojis.getByRole('alert').textContent()).toBe('The image is larger than 262 kB.');
		await choose('Party Parrot!!.PNG', 262144);
		const name = emojis.getByLabel('Name');
		expect(await name.inputValue()).toBe('party_parrot');
		await name.fill(':party:');
		await page.evaluate(() => {
			const fake = window.__fakeShell;
			fake.setReply('files_upload', { ok: true, json: '88' });
			fake.setReply('emoji_create', { ok: false, json: '{"code":"conflict","detail":null}' }, { ok: true, json: '61' });
		});
		await emojis.getByRole('button', { name: 'Upload', exact: true }).click();
		await emojis.getByRole('alert').waitFor();
		await emojis.getByRole('button', { name: 'Upload', exact: true }).click();
		await page.getByText('Emoji :party: uploaded.').waitFor();
		expect(await argsOf(page, 'emoji_create')).toEqual([
			{ instance: 1, name: 'party', file: 88 },
			{ instance: 1, name: 'party', file: 88 }
		]);
		expect(await argsOf(page, 'files_delete')).toEqual([{ instance: 1, file: 88 }]);
		expect(errors).toEqual([]);
	});

	it('shows each bot by its creator, figures and state as bots_list answers, creates a token shown once, and removes a registered bot after asking', async () => {
		const { page, errors } = await open({ ...view(), members: [member(1, 'anna', { owner: true }), member(2, 'wenke', { display_name: 'Wenke' })] });
		// the program's own answer, captured by its command test
		await page.evaluate((json) => window.__fakeShell.setReply('bots_list', { ok: true, json }), captured('bots_list'));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Bots' }).click();
		const bots = dialog.locator('[data-testid="admin-bots"]');
		await bots.locator('[data-stat="registered"]').waitFor();
		expect(await bots.locator('dd').allTextContents()).toEqual(['1', '1', '1']);
		const lines = async (bot: string) => (await bots.locator(`[data-bot="${bot}"] small`).allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
		const [registered, figures] = await lines('7');
		expect(registered).toMatch(/^@wetter · token by Wenke, /);
		expect(figures).toMatch(/^Connected since .+ · 14 connections · 128 messages \(last .+\)$/);
		expect(await bots.locator('[data-bot="7"] .chip').textContent()).toBe('Online');
		const [pending, ...none] = await lines('8');
		expect(pending).toMatch(/^@neu · token by anna, /);
		expect(none).toEqual([]);
		expect(await bots.locator('[data-bot="8"] .chip').textContent()).toBe('Waiting for sign-up');

		await bots.getByRole('button', { name: 'New bot …' }).click();
		await bots.getByLabel('Bot username').fill('Bad Name');
		await bots.getByRole('button', { name: 'Create token' }).click();
		expect(await bots.getByRole('alert').textContent()).toBe('The name needs 2 to 32 characters from a-z, 0-9, _ . and -.');
		await page.evaluate(() =>
			window.__fakeShell.setReply('bots_create', {
				ok: true,
				json: '{"bot":{"id":3,"username":"helfer","created_by":1,"created_ms":0,"user":null,"registered_ms":null,"stats":{"connections_open":0,"connections_total":0,"last_connected_ms":null,"last_disconnected_ms":null,"messages_sent":0,"last_message_ms":null}},"token":"tok-123"}'
			})
		);
		await bots.getByLabel('Bot username').fill(' helfer ');
		await bots.getByRole('button', { name: 'Create token' }).click();
		await bots.locator('[data-testid="bot-token"]').waitFor();
		expect(await bots.locator('[data-testid="bot-token"] input').inputValue()).toBe('tok-123');
		expect(await argsOf(page, 'bots_create')).toEqual([{ instance: 1, username: 'helfer' }]);

		await bots.locator('[data-bot="7"]').getByRole('button', { name: 'Remove …' }).click();
		await page.getByRole('dialog', { name: 'Remove bot “wetter”?' }).getByRole('button', { name: 'Remove bot' }).click();
		await page.getByText('Bot “wetter” removed.').waitFor();
		expect(await argsOf(page, 'bots_delete')).toEqual([{ instance: 1, bot: 7 }]);
		// the token stays until its own bot goes or the page closes
		expect(await bots.locator('[data-testid="bot-token"]').count()).toBe(1);
		expect(errors).toEqual([]);
	});
});

describe('files, upload limits and server sounds', () => {
	const file = fileMeta;
	const FILES = [file(31, 'ping.ogg', 'audio/ogg', 2000, 1), file(32, 'plan.pdf', 'application/pdf', 150000, 2)];
	const view = () => ({
		...makeView({ upload: { max_file_size: 26214400, max_storage: null, max_user_storage: null, allowed_types: [] }, max_emojis: 200, sounds: { mention: 31 } }),
		files: FILES,
		emojis: []
	});
	it('lists files with their uses as files_list and files_usage answer, asks before deleting a used file, and filters to unused ones', async () => {
		const { page, errors } = await open(view());
		// the program's own answers, captured by its command test: a server sound and an attachment in a hidden channel
		const answers = { list: captured('files_list'), usage: captured('files_usage') };
		await page.evaluate(({ list, usage }) => {
			const fake = window.__fakeShell;
			fake.setReply('files_list', { ok: true, json: list });
			fake.setReply('files_usage', { ok: true, json: usage });
		}, answers);
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Files' }).click();
		const files = dialog.locator('[data-testid="admin-files"]');
		await files.locator('[data-file="32"]').waitFor();
		expect(await files.locator('li[data-file]').evaluateAll((l) => l.map((x) => x.getAttribute('data-file')))).toEqual(['32', '31']);
		expect(await files.locator('[data-file="32"] .chip').textContent()).toBe('Attachment in #hidden channel');
		expect(await files.locator('[data-file="32"] small').textContent()).toContain('by Former member');
		expect(await files.locator('[data-testid="storage-line"]').textContent()).toBe('1.5 MB of 2 MB used');

		await files.getByRole('switch', { name: 'Unused only' }).click();
		await files.getByText('No file matches the search.').waitFor();
		await files.getByRole('switch', { name: 'Unused only' }).click();
		await files.getByRole('button', { name: 'Delete “plan.pdf”' }).click();
		const ask = page.getByRole('dialog', { name: 'Delete “plan.pdf”?' });
		expect(await ask.textContent()).toContain('It is used as Attachment in #hidden channel; that use goes away too.');
		await ask.getByRole('button', { name: 'Delete file' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'files_delete'));
		expect(await argsOf(page, 'files_delete')).toEqual([{ instance: 1, file: 32 }]);
		expect(errors).toEqual([]);
	});

	it('saves upload limits exactly, refusing invalid input before sending', async () => {
		const { page, errors, section: uploads } = await openPage(view(), 'Uploads', 'admin-uploads');
		expect(await uploads.getByLabel('Size per file').inputValue()).toBe('26.21');
		const save = uploads.getByRole('button', { name: 'Save' });
		expect(await save.isDisabled()).toBe(true);

		await uploads.getByRole('switch', { name: /Limit instance storage/ }).click();
		await uploads.getByRole('switch', { name: /Restrict file types/ }).click();
		await uploads.getByRole('status').getByText('Pick at least one type or turn the restriction off.').waitFor();
		await uploads.getByLabel('More types').fill('zip');
		expect(await uploads.getByRole('status').textContent()).toBe('Not a valid type: zip');
		expect(await save.isDisabled()).toBe(true);
		await uploads.getByLabel('More types').fill('application/zip; FONT/*');
		await uploads.getByRole('checkbox', { name: /Images/ }).check();
		await uploads.getByLabel('Maximum custom emojis').fill('0');
		await save.click();
		await page.getByText('Upload limits saved.').waitFor();
		expect(await argsOf(page, 'server_update')).toEqual([
			{
				instance: 1,
				patch: {
					upload: { max_file_size: 26214400, max_storage: 10000000000, max_user_storage: null, allowed_types: ['image/*', 'application/zip', 'font/*'] },
					max_emojis: 0
				}
			}
		]);
		expect(errors).toEqual([]);
	});

	it('takes size amounts in number fields with a minimum of 0.01, any step', async () => {
		const { page, errors, section: uploads } = await openPage(view(), 'Uploads', 'admin-uploads');
		await uploads.getByRole('switch', { name: /Limit instance storage/ }).click();
		await uploads.getByRole('switch', { name: /Limit storage per member/ }).click();
		// typed into the field as the user does; what the field holds and whether the browser takes it as valid
		const cases = [
			{ typed: '26.21', value: '26.21', valid: true },
			{ typed: '0.01', value: '0.01', valid: true },
			{ typed: '1234.5678', value: '1234.5678', valid: true },
			{ typed: '0', value: '0', valid: false },
			{ typed: '0.009', value: '0.009', valid: false },
			{ typed: '-3', value: '-3', valid: false },
			{ typed: 'abc', value: '', valid: false },
			{ typed: '', value: '', valid: false }
		];
		for (const label of ['Size per file', 'Limit instance storage', 'Limit storage per member']) {
			const field = uploads.locator(`input[aria-label="${label}"]`);
			const shape = await field.evaluate((el: HTMLInputElement) => ({ type: el.type, min: el.min, step: el.step, required: el.required }));
			expect(shape, label).toEqual({ type: 'number', min: '0.01', step: 'any', required: true });
			for (const c of cases) {
				await field.click();
				await page.keyboard.press('Control+A');
				await page.keyboard.press('Delete');
				if (c.typed) await page.keyboard.type(c.typed);
				const state = await field.evaluate((el: HTMLInputElement) => ({ value: el.value, valid: el.validity.valid, shownInvalid: el.matches(':invalid') }));
				expect(state, `${label}: ${c.typed}`).toEqual({ value: c.value, valid: c.valid, shownInvalid: !c.valid });
			}
		}
		expect(errors).toEqual([]);
	});

	it('uploads a server sound unchanged and sends the whole map, refusing one byte too many', async () => {
		const { page, errors } = await open(view());
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Sounds' }).click();
		const sounds = dialog.locator('[data-testid="admin-sounds"]');
		expect(await sounds.locator('[data-event="mention"] small').textContent()).toBe('Server’s own sound');
		const choose = async (size: number) => {
			const chooser = page.waitForEvent('filechooser');
			await sounds.locator('[data-event="kick"]').getByRole('button', { name: 'Upload…' }).click();
			await (await chooser).setFiles({ name: 'kick.ogg', mimeType: 'audio/ogg', buffer: Buffer.alloc(size, 2) });
		};
		await choose(1048577);
		expect(await sounds.getByRole('alert').textContent()).toBe('Sounds can be at most 1 MB.');
		await page.evaluate(() => window.__fakeShell.setReply('files_upload', { ok: true, json: '40' }));
		await choose(1048576);
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'server_update'));
		await sounds.locator('[data-event="mention"]').getByRole('button', { name: 'Reset' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'server_update').length === 2);
		const uploads = await page.evaluate(() =>
			window.__fakeShell.commands().filter((c: any) => c.command === 'files_upload').map((c: any) => [c.headers['strip-metadata'], c.blob.size])
		);
		expect(uploads).toEqual([['0', 1048576]]);
		expect(await argsOf(page, 'server_update')).toEqual([
			{ instance: 1, patch: { sounds: { mention: 31, kick: 40 } } },
			{ instance: 1, patch: { sounds: {} } }
		]);
		expect(errors).toEqual([]);
	});
});
