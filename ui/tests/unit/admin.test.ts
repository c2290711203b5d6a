// The administration view's rules: which page shows, what the overview page
// sends, and the moderation flows' questions and notices.
import { describe, expect, it, vi } from 'vitest';
import { adminPages } from '../../src/lib/layout/commands';
import { banFlow, disconnectFlow, kickFlow, type ModerationDeps } from '../../src/lib/admin/moderation';
import { disconnectReason, menuReason, pageReason, scopeFrom, scopeValue, searchMembers, searchTexts } from '../../src/lib/admin/members';
import { shownPage } from '../../src/lib/admin/pages';
import { filterFiles, newestFirst, usageText } from '../../src/lib/admin/files';
import type { FileEntry } from '../../src/lib/bridge/commands.gen';
import { allowedTypes, readLimits, splitTypes, toAmount, toBytes, uploadsForm, uploadsPatch, uploadsProblem } from '../../src/lib/admin/uploads';
import { bareName, emojiNameValid, suggestedName } from '../../src/lib/admin/emoji';
import { botNameValid, botStatus, botSummary, connectionState, orderedBots, type BotEntry } from '../../src/lib/admin/bots';
import { expiryLabel, invitableRoles, inviteState, type InviteEntry } from '../../src/lib/admin/invites';
import { canMoveDown, canMoveUp, moveDownBefore, moveNote, roleDirty, roleForm, withPermission } from '../../src/lib/admin/roles';
import { overviewInput, overviewPatch, passwordAcceptable, textChannels } from '../../src/lib/admin/server';
import type { ServerView } from '../../src/lib/bridge/views';
import { channel, serverView, settings } from './view-fixtures';

const view: ServerView = serverView({
	name: 'Kiesel',
	settings: settings({ description: 'Steine', join_policy: 'password', default_channel: 20 }),
	categories: [{ id: 1, name: 'A', channels: [channel(20, 'allgemein'), channel(21, 'Lounge', { kind: 'voice' })], overrides: [] }],
	uncategorized: [channel(22, 'off')],
	conversations: [channel(30, 'Bert', { members: [1, 2] })]
});

describe('pages', () => {
	it('shows the wanted page when permitted, else the first permitted one', () => {
		const kickOnly = adminPages(256);
		expect(kickOnly).toEqual(['members']);
		expect(shownPage('roles', adminPages(8192))).toBe('server');
		expect(shownPage('uploads', adminPages(8192))).toBe('uploads');
		expect(shownPage('server', [])).toBe(null);
		expect(adminPages(0x3fffff)).toHaveLength(9);
	});
});

describe('overview page', () => {
	it.each<[string, Partial<ReturnType<typeof overviewInput>>, Record<string, unknown>]>([
		['an untouched form sends nothing', {}, {}],
		['a name is trimmed', { name: ' Kiesel 2 ' }, { name: 'Kiesel 2' }],
		['only spaces around the same name is no change', { name: ' Kiesel ' }, {}],
		['a cleared description is null', { description: '' }, { description: null }],
		['spaces only count as clearing', { description: '   ' }, { description: null }],
		['"none" as default channel is null', { defaultChannel: null }, { default_channel: null }],
		['the channel already set is no change', { defaultChannel: 20 }, {}],
		['another join rule', { policy: 'open' }, { join_policy: 'open' }]
	])('%s', (_, change, patch) => {
		expect(overviewPatch({ ...overviewInput(view), ...change }, view)).toEqual(patch);
	});

	it('reads a view with the default settings as invite only, no description and no default channel', () => {
		const bare = serverView({ name: 'Leer' });
		expect(overviewInput(bare)).toEqual({ name: 'Leer', description: '', policy: 'invite', defaultChannel: null });
		expect(overviewPatch({ name: 'Leer', description: '', policy: 'invite', defaultChannel: null }, bare)).toEqual({});
	});

	it('offers text channels only, categories first', () => {
		expect(textChannels(view).map((c) => c.id)).toEqual([20, 22]);
	});

	it('accepts a password from eight characters as entered, spaces included', () => {
		expect(passwordAcceptable('1234567')).toBe(false);
		expect(passwordAcceptable('        ')).toBe(true);
		expect(passwordAcceptable('x'.repeat(129))).toBe(false);
	});
});

function deps(answer: string | null, fail = false) {
	const notices: [string, string][] = [];
	const d: ModerationDeps = {
		prompt: vi.fn(async () => answer),
		notify: (text, kind) => void notices.push([text, kind]),
		translate: (key, options) => (options ? `${key} ${JSON.stringify(options)}` : key),
		errorText: (e) => (e as Error).message,
		kick: vi.fn(async () => (fail ? Promise.reject(new Error('verboten')) : null)),
		ban: vi.fn(async () => null),
		disconnect: vi.fn(async () => null)
	};
	return { d, notices };
}

describe('moderation flows', () => {
	it('does nothing when the question is cancelled', async () => {
		const { d, notices } = deps(null);
		expect(await kickFlow(d, 1, 5, 'Bert')).toBe(false);
		expect(d.kick).not.toHaveBeenCalled();
		expect(notices).toEqual([]);
	});

	it.each([
		['', null],
		['  spam  ', 'spam']
	])('kicks with reason %j as %j', async (answer, reason) => {
		const { d, notices } = deps(answer);
		expect(await kickFlow(d, 1, 5, 'Bert')).toBe(true);
		expect(d.kick).toHaveBeenCalledWith(1, 5, reason);
		expect(notices).toEqual([['admin.members.kicked {"name":"Bert"}', 'success']]);
	});

	it('reports a failed kick as a danger notice, and as carried out', async () => {
		const { d, notices } = deps('', true);
		expect(await kickFlow(d, 1, 5, 'Bert')).toBe(true);
		expect(notices).toEqual([['verboten', 'danger']]);
	});

	it('bans after the ban question, and disconnects without one', async () => {
		const { d, notices } = deps('x');
		await banFlow(d, 1, 5, 'Bert');
		expect(d.prompt).toHaveBeenCalledWith(expect.objectContaining({ title: 'memberMenu.banTitle {"name":"Bert"}', allowEmpty: true, danger: true, maxlength: 512 }));
		expect(d.ban).toHaveBeenCalledWith(1, 5, 'x');
		await disconnectFlow(d, 1, 5, 'Bert');
		expect(d.prompt).toHaveBeenCalledTimes(1);
		expect(d.disconnect).toHaveBeenCalledWith(1, 5);
		expect(notices.map((n) => n[1])).toEqual(['success', 'success']);
	});
});


describe('roles page', () => {
	// highest first; 12 and 13 share a position
	const roles = [
		{ id: 10, name: 'Owner', position: 4 },
		{ id: 11, name: 'Mod', position: 3, color: '#123456', permissions: 64 },
		{ id: 12, name: 'A', position: 2 },
		{ id: 13, name: 'B', position: 2 },
		{ id: 14, name: 'everyone', position: 0 }
	];
	const manageable = [11, 12, 13, 14];

	it.each([
		[10, false, false, 'locked'],
		[11, false, true, 'above'],
		[12, true, true, null],
		[14, true, false, null]
	] as const)('role %i: up %s, down %s, note %s', (id, up, down, note) => {
		expect(canMoveUp(roles, manageable, id)).toBe(up);
		expect(canMoveDown(roles, manageable, id)).toBe(down);
		expect(moveNote(roles, manageable, id)).toBe(note);
	});

	it('moves a role down past every role sharing the position of the one below it', () => {
		expect(moveDownBefore(roles, 11)).toBe(14);
		expect(moveDownBefore(roles, 12)).toBe(14);
		expect(moveDownBefore(roles, 13)).toBe(null);
	});

	it('is dirty only for a real change, the untrimmed name counting', () => {
		const form = roleForm(roles[1]);
		expect(roleDirty({ ...form, name: 'Mod' }, roles[1])).toBe(false);
		expect(roleDirty({ ...form, name: 'Mod ' }, roles[1])).toBe(true);
		expect(roleDirty({ ...form, color: null }, roles[1])).toBe(true);
		expect(roleDirty({ ...form, permissions: withPermission(form.permissions, 64, false) }, roles[1])).toBe(true);
		expect(withPermission(0, 1 << 21, true)).toBe(1 << 21);
	});
});


describe('members page', () => {
	it.each([
		['yes', null, null],
		['no_permission', 'admin.members.reasons.noKick', 'admin.members.reasons.noKick'],
		['is_self', 'admin.members.reasons.self', 'admin.members.reasons.self'],
		['is_owner', 'admin.members.reasons.owner', 'memberMenu.reasons.owner'],
		['rank_too_low', 'admin.members.reasons.rank', 'admin.members.reasons.rank'],
		[undefined, 'admin.members.reasons.noKick', 'admin.members.reasons.noKick']
	])('kick verdict %s: page %s, menu %s', (verdict, page, menu) => {
		expect(pageReason('kick', verdict)).toBe(page);
		expect(menuReason('kick', verdict)).toBe(menu);
	});

	it('names the missing permission of each action and the voice state for disconnecting', () => {
		expect(pageReason('ban', 'no_permission')).toBe('admin.members.reasons.noBan');
		expect(menuReason('mute', undefined)).toBe('memberMenu.reasons.noMute');
		expect(disconnectReason('no_permission', 5, {})).toBe('admin.members.reasons.noDisconnect');
		const silent = { muted: false, deafened: false, streaming: false, video: false };
		expect(disconnectReason('yes', 5, { '6': silent })).toBe('admin.members.reasons.notInVoice');
		expect(disconnectReason('yes', 5, { '5': silent })).toBe(null);
		expect(disconnectReason('yes', 5, undefined)).toBe('admin.members.reasons.notInVoice');
	});

	it('searches by user name or shown name and by a server-wide role', () => {
		const members = [
			{ user: 1, username: 'anna', display_name: 'Anna Kiesel', roles: [7] },
			{ user: 2, username: 'bert', display_name: 'KIESELBERT', roles: [] },
			{ user: 3, username: 'carla', roles: [7, 8] },
			{ user: 4, username: 'Kiesel', roles: [8] },
			...Array.from({ length: 40 }, (_, i) => ({ user: 10 + i, username: `x${i}`, roles: i % 3 === 0 ? [8] : [] }))
		];
		const shown = (m: { username: string; display_name?: string }) => m.display_name ?? m.username;
		const texts = searchTexts(members, shown);
		const cases: { query: string; role: number | null; users: number[] }[] = [
			{ query: ' kiesel ', role: null, users: [1, 2, 4] },
			{ query: 'K', role: null, users: [1, 2, 4] },
			{ query: '', role: 7, users: [1, 3] },
			{ query: 'ar', role: 8, users: [3] },
			{ query: 'annaanna', role: null, users: [] },
			// a find is a member's own, never one running from one member's text into the next
			{ query: 'kiesel\nb', role: null, users: [] },
			{ query: 'anna\nanna', role: null, users: [1] },
			{ query: 'carla', role: null, users: [3] },
			// members far apart and side by side, the last one among them
			{ query: 'x3', role: null, users: [13, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49] },
			{ query: 'x3', role: 8, users: [13, 40, 43, 46, 49] },
			{ query: '9', role: null, users: [19, 29, 39, 49] },
			{ query: 'x39', role: null, users: [49] }
		];
		for (const { query, role, users } of cases) {
			expect(
				searchMembers(members, texts, query, role).map((m) => m.user),
				`${JSON.stringify(query)} ${role}`
			).toEqual(users);
		}
		// every query finds what a look at each member on its own finds
		const own = (m: (typeof members)[number], q: string) => m.username.includes(q) || shown(m).toLowerCase().includes(q);
		for (const query of ['x', 'x1', '1', '2', '0', 'e', 'a', 'l', 'x49', 'zz'])
			expect(searchMembers(members, texts, query, null), query).toEqual(members.filter((m) => own(m, query)));
		expect(searchMembers([], searchTexts([], shown), 'a', null)).toEqual([]);
	});

	it('reads and writes the scope choice', () => {
		expect(scopeValue({ type: 'category', id: 4 })).toBe('category:4');
		expect(scopeFrom('channel:9', [4, 9])).toEqual({ type: 'channel', id: 9 });
		expect(scopeFrom('channel:10', [4, 9])).toEqual({ type: 'server' });
		expect(scopeFrom('server', [4])).toEqual({ type: 'server' });
	});
});

describe('invites page', () => {
	it.each([
		[1800000, { key: 'admin.invites.minutes', count: 30 }],
		[3600000, { key: 'admin.invites.hours', count: 1 }],
		[86400000, { key: 'admin.invites.days', count: 1 }],
		[2592000000, { key: 'admin.invites.days', count: 30 }],
		[null, { key: 'admin.invites.never' }]
	])('labels %s', (ms, label) => {
		expect(expiryLabel(ms)).toEqual(label);
	});

	const roles = [
		{ id: 1, name: 'Admin', position: 5 },
		{ id: 2, name: 'Mod', position: 3 },
		{ id: 3, name: 'Gast', position: 1 },
		{ id: 4, name: 'everyone', position: 0 }
	];
	it('offers roles below the own highest, all for owners and administrators, none without a role, never the default role', () => {
		const ids = (list: { id: number }[]) => list.map((r) => r.id);
		expect(ids(invitableRoles(roles, 4, [2, 4], false, 0))).toEqual([3]);
		expect(ids(invitableRoles(roles, 4, [], true, 0))).toEqual([1, 2, 3]);
		expect(ids(invitableRoles(roles, 4, [3], false, 4096))).toEqual([1, 2, 3]);
		expect(ids(invitableRoles(roles, 4, [], false, 0x3fffff & ~4096))).toEqual([]);
	});

	it('shows used up before expiry, never expiring, expired and expiring', () => {
		const invite = (extra: Partial<InviteEntry>): InviteEntry => ({
			id: 1, prefix: 'AB', creator: 1, created_ms: 0, expires_ms: 1000, max_uses: null, uses: 0, role: null, ...extra
		});
		expect(inviteState(invite({ max_uses: 1, uses: 1 }), 10).key).toBe('admin.invites.usedUp');
		expect(inviteState(invite({ expires_ms: null }), 10).key).toBe('admin.invites.neverExpires');
		expect(inviteState(invite({}), 1000).key).toBe('admin.invites.expired');
		expect(inviteState(invite({}), 999).key).toBe('admin.invites.expires');
	});
});

describe('emoji page', () => {
	it.each([
		['Party Parrot!!.GIF', 'party_parrot'],
		['a.png', ''],
		['__ok__.webp', 'ok'],
		['x'.repeat(40) + '.png', 'x'.repeat(32)],
		['noext', 'noext'],
		['.hidden', 'hidden']
	])('suggests a name for %s: %j', (file, name) => {
		expect(suggestedName(file)).toBe(name);
	});

	it('strips one colon on each side and checks the rule', () => {
		expect(bareName(' :party: ')).toBe('party');
		expect(bareName('::a::')).toBe(':a:');
		expect(emojiNameValid('party_1')).toBe(true);
		expect(emojiNameValid('Party')).toBe(false);
		expect(emojiNameValid('a')).toBe(false);
		expect(emojiNameValid('a'.repeat(33))).toBe(false);
	});
});

describe('bots page', () => {
	const bot = (user: number | null, stats: Partial<BotEntry['stats']> = {}, id = 1): BotEntry => ({
		id,
		username: 'b',
		created_by: 1,
		created_ms: 0,
		user,
		registered_ms: null,
		stats: { connections_open: 0, connections_total: 0, last_connected_ms: null, last_disconnected_ms: null, messages_sent: 0, last_message_ms: null, ...stats }
	});
	it('counts a registered bot without open connections as offline even when it connected lately', () => {
		const list = [bot(9, { connections_open: 0, last_connected_ms: Date.now() }, 1), bot(null, {}, 2), bot(9, { connections_open: 2, last_connected_ms: 5 }, 3)];
		expect(botSummary(list)).toEqual({ registered: 2, online: 1, pending: 1 });
		expect(orderedBots(list).map((b) => b.id)).toEqual([1, 3, 2]);
		expect(list.map(botStatus)).toEqual(['admin.bots.statusOffline', 'admin.bots.statusPending', 'admin.bots.statusOnline']);
	});

	it('describes the connection and checks names', () => {
		expect(connectionState(bot(9, { connections_open: 1, last_connected_ms: 7 }))).toEqual({ key: 'admin.bots.connectedSince', when: 7 });
		expect(connectionState(bot(9))).toEqual({ key: 'admin.bots.neverConnected' });
		expect(connectionState(bot(9, { last_disconnected_ms: 8 }))).toEqual({ key: 'admin.bots.lastSeen', when: 8 });
		expect(botNameValid('my.bot-1_')).toBe(true);
		expect(botNameValid('My bot')).toBe(false);
	});
});

describe('uploads page', () => {
	const { limits, maxEmojis } = readLimits(settings());

	it('shows stored sizes rounded and sends an untouched one back exactly', () => {
		expect(toAmount(26214400)).toEqual({ amount: '26.21', unit: 'MB' });
		expect(toAmount(2500000000)).toEqual({ amount: '2.5', unit: 'GB' });
		expect(toBytes({ amount: '26.21', unit: 'MB' }, 26214400)).toBe(26214400);
		expect(toBytes({ amount: '26.2', unit: 'MB' }, 26214400)).toBe(26200000);
		expect(uploadsPatch(uploadsForm(limits, maxEmojis), limits, maxEmojis)).toEqual({});
	});

	it('proposes 10 GB and 1 GB for limits switched on the first time', () => {
		const form = { ...uploadsForm(limits, maxEmojis), storageOn: true, userStorageOn: true };
		expect(uploadsPatch(form, limits, maxEmojis)).toEqual({
			upload: { max_file_size: 26214400, max_storage: 10000000000, max_user_storage: 1000000000, allowed_types: [] }
		});
	});

	it('reads further types and keeps each type once, presets first', () => {
		expect(splitTypes('application/zip; FONT/*')).toEqual(['application/zip', 'font/*']);
		const form = { ...uploadsForm(limits, maxEmojis), typesOn: true, presets: ['image/*'], extraTypes: 'image/*, text/plain' };
		expect(allowedTypes(form)).toEqual(['image/*', 'text/plain']);
		expect(allowedTypes({ ...form, typesOn: false })).toEqual([]);
		// loading splits stored types into presets and the rest
		const loaded = uploadsForm({ ...limits, allowed_types: ['font/*', 'image/*', 'application/zip'] }, 3);
		expect([loaded.typesOn, loaded.presets, loaded.extraTypes]).toEqual([true, ['image/*'], 'font/*, application/zip']);
	});

	it.each<[string, Record<string, unknown>, string | null]>([
		['a zero size', { fileSize: { amount: '0', unit: 'MB' } }, 'admin.uploads.invalidSize'],
		['a size that rounds to no byte', { fileSize: { amount: '0.0000001', unit: 'MB' } }, 'admin.uploads.invalidSize'],
		['a storage limit that rounds to no byte', { userStorageOn: true, userStorage: { amount: '1e-10', unit: 'GB' } }, 'admin.uploads.invalidStorage'],
		['an empty storage limit', { storageOn: true, storage: { amount: '', unit: 'GB' } }, 'admin.uploads.invalidStorage'],
		['an invalid type', { typesOn: true, extraTypes: 'zip, font/*' }, 'admin.uploads.invalidTypes'],
		['no type at all', { typesOn: true }, 'admin.uploads.noTypes'],
		['a fractional emoji limit', { maxEmojis: '2.5' }, 'admin.uploads.invalidEmojis'],
		['a negative emoji limit', { maxEmojis: '-1' }, 'admin.uploads.invalidEmojis'],
		['an emoji limit of 0', { maxEmojis: '0' }, null],
		['several faults: the first rule wins', { fileSize: { amount: '-1', unit: 'MB' }, maxEmojis: '-1' }, 'admin.uploads.invalidSize']
	])('refuses %s', (_, change, key) => {
		const problem = uploadsProblem({ ...uploadsForm(limits, maxEmojis), ...change });
		expect(problem?.key ?? null).toBe(key);
		if (key === 'admin.uploads.invalidTypes') expect(problem?.values).toEqual({ types: 'zip' });
	});

	it('uses the defaults for a view without settings', () => {
		expect(readLimits(undefined)).toEqual({
			limits: { max_file_size: 26214400, max_storage: null, max_user_storage: null, allowed_types: [] },
			maxEmojis: 200
		});
	});
});

describe('files page', () => {
	const file = (id: number, name: string, created_ms: number, usages: FileEntry['usages'] = []): FileEntry => ({
		id, name, content_type: 'image/png', size: 1, sha256: 'ab', uploader: 1, created_ms, usages
	});
	it('lists newest first and filters by name and by use', () => {
		const list = newestFirst([file(1, 'Alt.png', 1), file(2, 'neu.PNG', 3, [{ type: 'server_icon' }]), file(3, 'x.txt', 2)]);
		expect(list.map((f) => f.id)).toEqual([2, 3, 1]);
		expect(filterFiles(list, ' png ', false).map((f) => f.id)).toEqual([2, 1]);
		expect(filterFiles(list, '', true).map((f) => f.id)).toEqual([3, 1]);
		expect(filterFiles([list[0]], '', true)).toEqual([]);
	});

	it('names each use, with fallbacks for what the user cannot see', () => {
		const t = (key: string, values?: Record<string, unknown>) => (values ? `${key} ${JSON.stringify(values)}` : key);
		const c = { channelName: () => null, memberName: () => null, emojiName: () => null, translate: t };
		expect(usageText({ type: 'attachment', channel: 5, message: 1 }, c)).toBe('admin.files.usage.attachment {"channel":"admin.files.hiddenChannel"}');
		expect(usageText({ type: 'avatar', user: 5 }, c)).toBe('admin.files.usage.avatar {"name":"admin.files.unknownMember"}');
		expect(usageText({ type: 'emoji', emoji: 5 }, c)).toBe('admin.files.usage.emoji {"name":"?"}');
		expect(usageText({ type: 'server_sound' }, c)).toBe('admin.files.usage.serverSound');
	});
});
