import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDemo, GREETING_DELAY_MS, type DemoBackend } from '../../src/lib/bridge/demo';
import {
	mentionedUsers,
	mentionsEveryone,
	normaliseInviteCode,
	normaliseServerAddress,
	parseInviteLink,
	serverNameFrom
} from '../../src/lib/bridge/demo-rules';

const login = { username: 'anna', password: 'x', register: false, remember: true };

async function connected(serverUrl = 'chat.example.org') {
	const demo = createDemo();
	const events: { kind: string; instance: number; payload: any }[] = [];
	demo.backend.onState((instance, payload) => events.push({ kind: 'state', instance, payload }));
	demo.backend.onMessage((instance, payload) => events.push({ kind: 'message', instance, payload }));
	demo.backend.onReaction((instance, payload) => events.push({ kind: 'reaction', instance, payload }));
	const reply = await demo.backend.connect({ ...login, serverUrl });
	return { demo, api: demo.backend as DemoBackend, id: reply.info.id as number, reply, events };
}

const rejection = (promise: Promise<unknown>) => promise.then(() => 'resolved', (e) => e);

describe('address rules', () => {
	it.each([
		['localhost:8080', 'https://localhost:8080', 'Orvanta Demo'],
		['  http://chat.example.org/// ', 'http://chat.example.org', 'Example'],
		['HTTPS://Mosaik.de', 'HTTPS://Mosaik.de', 'Mosaik'],
		['192.168.1.4:8640', 'https://192.168.1.4:8640', 'Orvanta Demo'],
		['a.b.c.example.net', 'https://a.b.c.example.net', 'Example']
	])('%s → %s named %s', (typed, address, name) => {
		expect(normaliseServerAddress(typed)).toBe(address);
		expect(serverNameFrom(address)).toBe(name);
	});

	it.each(['intranet', '', 'chat example.org'])('rejects %j as invalid_url with the typed text', (typed) => {
		expect(() => normaliseServerAddress(typed)).toThrow();
		try {
			normaliseServerAddress(typed);
		} catch (e) {
			expect(e).toEqual({ code: 'invalid_url', detail: typed });
		}
	});
});

describe('invite codes and links', () => {
	it.each([
		['k7qd-m2xa-oi', 'K7QDM2XA01'],
		['ZZZZZZZZZZ', 'ZZZZZZZZZZ'],
		['abc', null],
		['K7QD M2XA L1', 'K7QDM2XA11'],
		['K7QDM2XAU1', null]
	])('%j normalises to %j', (text, code) => {
		expect(normaliseInviteCode(text)).toBe(code);
	});

	it.each([
		['orvanta://join/chat.example.org/k7qd-m2xa-oi', { scheme: null, authority: 'chat.example.org', code: 'K7QDM2XA01' }],
		['ORVANTA://JOIN/localhost:8640/K7QDM2XA01/', { scheme: null, authority: 'localhost:8640', code: 'K7QDM2XA01' }],
		['HTTP://chat.example.org/invite/K7QDM2XA01', { scheme: 'http', authority: 'chat.example.org', code: 'K7QDM2XA01' }],
		['https://chat.example.org/invite/abc', null],
		['https://chat.example.org/join/K7QDM2XA01', null],
		['orvanta://join/K7QDM2XA01', null]
	])('%s', (link, parsed) => {
		expect(parseInviteLink(link)).toEqual(parsed);
	});
});

describe('mentions in a message text', () => {
	it.each([
		['plain and in a code span', 'hi <@2> and `<@3>`', ['2'], false],
		['repeated', '<@2><@2> <@5>', ['2', '5'], false],
		['double-backtick span with a single backtick inside', '``a ` <@3>`` <@2>', ['2'], false],
		['unclosed backtick does not hide the rest', '` <@2>', ['2'], false],
		['@everyone after a letter', 'x@everyone', [], false],
		['@everyone followed by !', '@everyone!', [], true],
		['@everyone followed by a letter', '@everyones', [], false],
		['@everyone in code', '`@everyone`', [], false],
		['@everyone after an umlaut', 'ü@everyone', [], false]
	])('%s', (_name, text, users, everyone) => {
		expect(mentionedUsers(text)).toEqual(users);
		expect(mentionsEveryone(text)).toBe(everyone);
	});
});

describe('logins', () => {
	it('builds the seeded view of a new login', async () => {
		const { reply } = await connected('localhost:8080');
		expect(reply.info).toEqual({ id: 1, server_url: 'https://localhost:8080', username: 'anna', name: 'Orvanta Demo', remembered: true });
		const view = reply.view;
		expect(view.categories.map((c: any) => [c.id, c.channels.map((ch: any) => ch.id)])).toEqual([
			[10, [20, 21]],
			[11, [22, 23]]
		]);
		expect(view.roles.map((r: any) => r.id)).toEqual([31, 32, 30]);
		expect(view.manageable_roles).toEqual([31, 32, 30]);
		expect(view.members.map((m: any) => [m.user, m.username, m.hoist, m.color, m.kick])).toEqual([
			[2, 'wenke', 32, '#6f9cf0', 'yes'],
			[1, 'anna', 30, null, 'is_self'],
			[3, 'musikbot', 30, null, 'yes']
		]);
		expect(view.permissions).toBe(4194303);
		expect(view.conversations[0]).toMatchObject({ id: 26, name: 'Wenke', permissions: 7, members: [1, 2] });
		expect(view.invites.map((i: any) => [i.id, i.prefix, i.uses, i.max_uses, i.role])).toEqual([
			[40, 'K7QD', 3, null, null],
			[41, 'M2XA', 0, 1, 32]
		]);
		expect(view.voice_states).toEqual({ '2': { muted: true, deafened: false, streaming: true, video: false } });
	});

	it.each([
		['open.example.org', {}, null],
		['pass.example.org', {}, 'registration_closed'],
		['pass.example.org', { serverPassword: 'kalmuse' }, null],
		['pass.example.org', { serverPassword: 'falsch' }, 'server_password_wrong'],
		['chat.example.org', {}, 'registration_closed'],
		['chat.example.org', { invite: 'k7qd-m2xa-oi' }, null],
		['chat.example.org', { invite: 'ZZZZZZZZZZ' }, 'invite_expired'],
		['chat.example.org', { invite: 'abc' }, 'invite_invalid'],
		['neu.example.org', {}, 'setup_token_required'],
		['neu.example.org', { setupToken: 'falsch' }, 'setup_token_invalid'],
		['neu.example.org', { setupToken: ' kalmuse-start ' }, null]
	])('registering on %s with %j', async (serverUrl, extra, code) => {
		const demo = createDemo();
		const result = await rejection(demo.backend.connect({ ...login, register: true, serverUrl, ...extra }));
		if (code === null) expect(result).toBe('resolved');
		else expect(result).toMatchObject({ code });
	});

	it('a second login to the same address and user keeps the id and resets the data', async () => {
		const { api, id } = await connected();
		await api.createCategory(id, 'Neu');
		const other = await api.connect({ ...login, serverUrl: 'other.example.org' });
		const again = await api.connect({ ...login, serverUrl: 'chat.example.org' });
		expect([id, other.info.id, again.info.id]).toEqual([1, 2, 1]);
		expect(again.view.categories).toHaveLength(2);
		expect((await api.restore()).map((i: any) => i.id)).toEqual([1, 2]);
	});

	it('an empty user name becomes "du"', async () => {
		const demo = createDemo();
		const reply = await demo.backend.connect({ ...login, username: '  ', serverUrl: 'chat.example.org' });
		expect(reply.info.username).toBe('du');
	});

	describe('greeting', () => {
		beforeEach(() => {
			vi.useFakeTimers();
		});
		afterEach(() => {
			vi.useRealTimers();
		});

		it('arrives in offtopic after the delay, and not after a logout', async () => {
			const { api, id, events } = await connected();
			vi.advanceTimersByTime(GREETING_DELAY_MS - 1);
			expect(events.filter((e) => e.kind === 'message')).toEqual([]);
			vi.advanceTimersByTime(1);
			const [greeting] = events.filter((e) => e.kind === 'message');
			expect(greeting.payload).toMatchObject({ channel: 21, author: 2, mention_everyone: true });
			expect((await api.fetchMessages(id, 21, null)).map((m: any) => m.id)).toEqual([greeting.payload.id]);

			const second = await api.connect({ ...login, serverUrl: 'zwei.example.org' });
			await api.disconnect(second.info.id);
			vi.advanceTimersByTime(GREETING_DELAY_MS);
			expect(events.filter((e) => e.kind === 'message')).toHaveLength(1);
		});
	});
});

describe('messages and reactions', () => {
	it('records mentions only of members and outside code', async () => {
		const { api, id, events } = await connected();
		await api.sendMessage(id, 20, 'hi <@2> `<@3>` <@99> @everyone!', null);
		const message = events.find((e) => e.kind === 'message')!.payload;
		expect(message).toMatchObject({ author: 1, mentions: [2], mention_everyone: true });
		expect(message.attachments).toBeUndefined();
	});

	it('fetches the last 50 before an id', async () => {
		const { api, id } = await connected();
		for (let i = 0; i < 60; i++) await api.sendMessage(id, 21, `n${i}`, null);
		const newest = await api.fetchMessages(id, 21, null);
		expect(newest).toHaveLength(50);
		const older = await api.fetchMessages(id, 21, newest[0].id);
		expect(older.map((m: any) => m.body.data)).toEqual(Array.from({ length: 10 }, (_, i) => `n${i}`));
		expect(await api.fetchMessages(id, 999, null)).toEqual([]);
	});

	it('refuses a 21st reaction and ignores a repeated one', async () => {
		const { api, id, events } = await connected();
		for (let i = 0; i < 18; i++) await api.react(id, 20, 900, `e${i}`, true);
		expect(await rejection(api.react(id, 20, 900, 'e18', true))).toEqual({ code: 'conflict', detail: null });
		const before = events.length;
		await api.react(id, 20, 900, 'custom:60', true);
		expect(events.length).toBe(before);
		await api.react(id, 20, 900, '👋', true);
		expect(events.at(-1)).toMatchObject({ kind: 'reaction', payload: { message: 900, user: 1, emoji: '👋', added: true } });
	});

	it('removing the own last reaction drops the entry', async () => {
		const { api, id } = await connected();
		await api.react(id, 20, 900, 'custom:60', false);
		await api.react(id, 20, 900, 'neu', true);
		await api.react(id, 20, 900, 'neu', false);
		const [first] = await api.fetchMessages(id, 20, null);
		expect(first.reactions).toEqual([
			{ emoji: '👋', users: [3] },
			{ emoji: 'custom:60', users: [3] }
		]);
		expect(await rejection(api.react(id, 20, 12345, '👋', true))).toMatchObject({ code: 'not_found' });
	});

	it('hands out copies', async () => {
		const { api, id } = await connected();
		const view = (await api.getState(id))!;
		view.name = 'geändert';
		view.categories.length = 0;
		expect((await api.getState(id))?.name).toBe('Example');
		expect((await api.getState(id))?.categories).toHaveLength(2);
	});

	it('rejects every instance command for an unknown instance', async () => {
		const { api } = await connected();
		for (const call of [api.getState(7), api.fetchMessages(7, 20), api.listBots(7), api.createCategory(7, 'x')]) {
			expect(await rejection(call)).toEqual({ code: 'not_connected', detail: null });
		}
	});
});

describe('structure', () => {
	it('moving the lowest role before the top role makes it the top role', async () => {
		const { api, id, events } = await connected();
		await api.moveRole(id, 30, 31);
		const view = events.at(-1)!.payload;
		expect(view.roles.map((r: any) => [r.id, r.position])).toEqual([
			[30, 2],
			[31, 1],
			[32, 0]
		]);
		// member 2's roles follow the new order; hoist and colour with them
		expect(view.members.find((m: any) => m.user === 2)).toMatchObject({ roles: [30, 32], hoist: 30, color: '#6f9cf0' });
	});

	it('deleting a role recomputes hoist and colour', async () => {
		const { api, id, events } = await connected();
		await api.deleteRole(id, 32);
		const wenke = events.at(-1)!.payload.members.find((m: any) => m.user === 2);
		expect(wenke).toMatchObject({ roles: [30], hoist: 30, color: null });
	});

	it.each([
		['into a missing category', 20, 999, null, [[20, 21], [22, 23]], []],
		['to the end of another category', 20, 11, null, [[21], [22, 23, 20]], []],
		['before a channel', 23, 10, 21, [[20, 23, 21], [22]], []],
		['to the uncategorized ones', 21, null, null, [[20], [22, 23]], [21]]
	])('moving a channel %s', async (_name, channelId, category, before, categories, uncategorized) => {
		const { api, id, events } = await connected();
		await api.moveChannel(id, channelId, category, before);
		const view = events.at(-1)!.payload;
		expect(view.categories.map((c: any) => c.channels.map((ch: any) => ch.id))).toEqual(categories);
		expect(view.uncategorized.map((ch: any) => ch.id)).toEqual(uncategorized);
		for (const c of view.categories) for (const ch of c.channels) expect(ch.category).toBe(c.id);
	});

	it('deleting a category moves its channels to the uncategorized ones; an unknown one sends nothing', async () => {
		const { api, id, events } = await connected();
		const count = events.length;
		await api.deleteCategory(id, 999);
		expect(events.length).toBe(count);
		await api.deleteCategory(id, 11);
		const view = events.at(-1)!.payload;
		expect(view.uncategorized.map((c: any) => [c.id, c.category])).toEqual([
			[22, null],
			[23, null]
		]);
	});

	it.each([
		['only the own user', [1]],
		['the bot', [2, 3]],
		['nobody known', [42]]
	])('a conversation with %s is refused', async (_name, members) => {
		const { api, id } = await connected();
		expect(await rejection(api.createConversation(id, members, null))).toMatchObject({ code: 'invalid_input' });
	});

	it('a conversation is named after its participants', async () => {
		const { api, id, events } = await connected();
		const created = await api.createConversation(id, [1, 2], '  ');
		expect(created).toBe(1000);
		expect(events.at(-1)!.payload.conversations.at(-1)).toMatchObject({ id: 1000, name: 'Wenke', members: [1, 2] });
	});
});

describe('account, emoji and bots', () => {
	it('the account can never be deleted', async () => {
		const { api, id } = await connected();
		expect(await rejection(api.deleteAccount(id, 'falsch'))).toMatchObject({ code: 'password_wrong' });
		expect(await rejection(api.deleteAccount(id, 'hund-laternen'))).toMatchObject({ code: 'owner_cannot_delete' });
	});

	it('changing the password ends the other sessions', async () => {
		const { api, id } = await connected();
		expect(await rejection(api.changePassword(id, 'x', 'y'))).toMatchObject({ code: 'password_wrong' });
		await api.changePassword(id, 'hund-laternen', 'neu');
		expect((await api.sessions(id)).map((s: any) => s.id)).toEqual([71]);
	});

	it.each([
		['Upper', { code: 'invalid_input', detail: 'Upper' }],
		['x', { code: 'invalid_input', detail: 'x' }],
		['orvanta', { code: 'conflict', detail: 'orvanta' }]
	])('emoji name %s is refused', async (name, error) => {
		const { api, id } = await connected();
		expect(await rejection(api.createEmoji(id, name, 51))).toEqual(error);
	});

	it('the 201st emoji exceeds the default limit; emoji stay sorted by name', async () => {
		const { api, id, events } = await connected();
		await api.updateServer(id, { max_emojis: null });
		for (let i = 1; i < 200; i++) await api.createEmoji(id, `e${String(i).padStart(3, '0')}`, 51);
		expect(await rejection(api.createEmoji(id, 'zuviel', 51))).toMatchObject({ code: 'emoji_limit_reached' });
		const names = events.at(-1)!.payload.emojis.map((e: any) => e.name);
		expect(names[0]).toBe('e001');
		expect(names.at(-1)).toBe('orvanta');
	});

	it('bots: the seeded bot appears on first use, names are checked, a token is handed out once', async () => {
		const { api, id, events } = await connected();
		const [seeded] = await api.listBots(id);
		expect(seeded).toMatchObject({ id: 1000, username: 'musikbot', user: 3, stats: { messages_sent: 128 } });
		expect(await rejection(api.createBot(id, 'wenke'))).toEqual({ code: 'conflict', detail: 'wenke' });
		expect(await rejection(api.createBot(id, 'A'))).toEqual({ code: 'invalid_input', detail: 'A' });
		const created = await api.createBot(id, ' helfer.bot ');
		expect(created.bot).toMatchObject({ id: 1001, username: 'helfer.bot', user: null });
		expect(created.token).toMatch(/^[0-9a-f]{64}$/);
		await api.deleteBot(id, 1000);
		expect(events.at(-1)!.payload.members.map((m: any) => m.user)).toEqual([2, 1]);
	});
});

describe('joining', () => {
	it.each([
		['chat.example.org', null, { name: 'Example', join_policy: 'invite', protocol_version: 1, setup_required: false }],
		['open-neu.example.org', '  ', { name: 'Example', join_policy: 'open', protocol_version: 1, setup_required: true }],
		['chat.example.org', 'k7qd-m2xa-oi', { join_policy: 'invite', invite: 'valid' }],
		['chat.example.org', 'ZZZZZZZZZZ', { invite: 'expired' }],
		['chat.example.org', 'abc', { invite: 'invalid' }]
	])('preview of %s with invite %j', async (address, invite, expected) => {
		const { api } = await connected();
		const preview = await api.joinPreview(address, invite);
		expect(preview).toMatchObject(expected);
		if (invite === null || invite.trim() === '') expect(preview).not.toHaveProperty('invite');
	});

	it.each([
		['orvanta://join/localhost:8640/K7QDM2XA01', 'http://localhost:8640'],
		['orvanta://join/[::1]:8640/K7QDM2XA01', 'http://[::1]:8640'],
		['orvanta://join/chat.example.org/K7QDM2XA01', 'https://chat.example.org'],
		['http://chat.example.org/invite/K7QDM2XA01', 'http://chat.example.org']
	])('resolving %s', async (link, serverUrl) => {
		const { api } = await connected();
		const resolved = await api.joinResolve(link);
		expect(resolved).toMatchObject({ server_url: serverUrl, code: 'K7QDM2XA01', preview: { invite: 'valid' } });
	});

	it('an unreadable link is refused with the link as detail', async () => {
		const { api } = await connected();
		expect(await rejection(api.joinResolve('kein link'))).toEqual({ code: 'invite_link_invalid', detail: 'kein link' });
	});

	it('a created invite carries both links', async () => {
		const { api, id } = await connected('localhost:8080');
		const created = await api.createInvite(id, null, 5, null);
		expect(created.code).toMatch(/^[0-9A-HJKMNP-TV-Z]{10}$/);
		expect(created.client_link).toBe(`orvanta://join/localhost:8080/${created.code}`);
		expect(created.browser_link).toBe(`https://localhost:8080/invite/${created.code}`);
		expect(created.invite).toMatchObject({ prefix: created.code.slice(0, 4), expires_ms: null, max_uses: 5, uses: 0 });
		expect((await api.listInvites(id))[0].id).toBe(created.invite.id);
	});
});

describe('moderation', () => {
	it('kick, disconnect, ban and unban are logged newest first', async () => {
		const { api, id, events } = await connected();
		await api.kickMember(id, 3, '  laut ');
		expect(await rejection(api.disconnectMember(id, 3))).toMatchObject({ code: 'conflict' });
		await api.disconnectMember(id, 2);
		await api.banMember(id, 2, '');
		await api.unbanMember(id, 4);
		const log = await api.moderationLog(id);
		// a line without a reason leaves the member out, as the backend writes it
		expect(log.map((e) => [e.action, e.user, 'reason' in e ? e.reason : 'none', e.actor])).toEqual([
			['unban', 4, 'none', 1],
			['ban', 2, 'none', 1],
			['disconnect', 2, 'none', 1],
			['kick', 3, 'laut', 1]
		]);
		const view = events.at(-1)!.payload;
		expect(view.members.map((m: any) => m.user)).toEqual([1, 3]);
		expect(view.bans.map((b: any) => b.user)).toEqual([2]);
		expect(view.voice_states).toEqual({});
	});

	it('moves a member only into a voice channel', async () => {
		const { api, id, events } = await connected();
		expect(await rejection(api.moveMember(id, 2, 20))).toMatchObject({ code: 'not_found' });
		await api.moveMember(id, 2, 23);
		const voice = events.at(-1)!.payload.categories[1].channels.map((c: any) => c.voice_members);
		expect(voice).toEqual([[3], [2]]);
	});
});

describe('settings', () => {
	it('merges, removes null keys, reports and refuses reserved section names', async () => {
		const demo = createDemo();
		const seen: [string, unknown][] = [];
		demo.backend.onSettingsChanged((section, value) => seen.push([section, value]));
		await demo.backend.settingsSet('system', { tray: true, debugLog: false });
		expect(await demo.backend.settingsSet('system', { tray: null })).toEqual({ debugLog: false });
		expect(seen.at(-1)).toEqual(['system', { debugLog: false }]);
		expect(await demo.backend.settingsGet()).toEqual({ version: 1, system: { debugLog: false } });
		for (const section of ['', 'version']) {
			expect(await rejection(demo.backend.settingsSet(section, {}))).toEqual({ code: 'invalid_input', detail: section });
		}
	});
});

describe('file store', () => {
	it('seeded files have no contents; uploads are listed, counted and attached', async () => {
		const { demo, api, id, events } = await connected();
		expect(await rejection(demo.files.content(id, 50))).toEqual({ code: 'not_found', detail: null });
		const bytes = new Uint8Array([1, 2, 3]);
		const file = await demo.files.upload(id, bytes, { name: 'notiz.txt' });
		expect(file).toBe(5000);
		expect([...(await demo.files.content(id, file))]).toEqual([1, 2, 3]);
		expect(await demo.files.usage(id)).toEqual({ used_bytes: 482113 + 12480 + 3, max_storage: 5_000_000_000 });
		await api.sendMessage(id, 20, 'anbei', [file, 4242]);
		const message = events.filter((e) => e.kind === 'message').at(-1)!.payload;
		expect(message.attachments).toEqual([{ id: 5000, name: 'notiz.txt', content_type: 'application/octet-stream', size: 3 }]);
	});

	it('moves the avatar usage to the chosen file', async () => {
		const { demo, id, events } = await connected();
		await demo.files.setAvatar(id, 51);
		await demo.files.setAvatar(id, 50);
		const list = await demo.files.list(id);
		expect(list.map((f) => f.usages.filter((u) => u.type === 'avatar'))).toEqual([[{ type: 'avatar', user: 1 }], []]);
		expect(events.at(-1)!.payload.members.find((m: any) => m.user === 1).avatar).toBe(50);
		expect(await rejection(demo.files.setAvatar(id, 4711))).toMatchObject({ code: 'not_found' });
		expect(await rejection(demo.files.remove(id, 4711))).toMatchObject({ code: 'not_found' });
	});
});
