import { describe, expect, it } from 'vitest';
import { Permission } from '../../src/lib/bridge/constants';
import type { Member, ServerView } from '../../src/lib/bridge/views';
import { holdsRole, listedMembers, memberGroups, memberRows, rightsLines, switchReason, type Scope } from '../../src/lib/inspector/inspector';
import { channel, member as viewMember, role, serverView } from './view-fixtures';

const member = (user: number, fields: Partial<Member> = {}): Member => viewMember(user, `u${user}`, fields);
const view = (fields: Partial<ServerView>): ServerView =>
	serverView({
		name: 'Kiesel',
		roles: [role(31, 'Admin', { color: '#ec5f67' }), role(32, 'Moderator'), role(30, 'Mitglied')],
		default_role: 30,
		manageable_roles: [32, 30],
		...fields
	});

describe('member groups', () => {
	it('consecutive members share a group; a vanished hoist counts as no role; a role can head two groups', () => {
		const members = [
			member(1, { hoist: 31 }),
			member(2, { hoist: 31 }),
			member(3, { hoist: 32 }),
			member(4, { hoist: 31 }),
			member(5, { hoist: 99 }),
			member(6, { hoist: null })
		];
		const groups = memberGroups(view({}), members);
		expect(groups.map((g) => [g.role?.name ?? null, g.members.map((m) => m.user)])).toEqual([
			['Admin', [1, 2]],
			['Moderator', [3]],
			['Admin', [4]],
			[null, [5, 6]]
		]);
	});

	it('the list lines: each group heading with the size of its group, then its members', () => {
		const groups = memberGroups(view({}), [member(1, { hoist: 31 }), member(2, { hoist: 31 }), member(3, { hoist: 32 }), member(4, { hoist: 31 })]);
		const lines = memberRows(groups).map((r) => (r.type === 'heading' ? `${r.role?.name} (${r.size})` : r.member.user));
		expect(lines).toEqual(['Admin (2)', 1, 2, 'Moderator (1)', 3, 'Admin (1)', 4]);
		expect(memberRows([])).toEqual([]);
	});

	it('a conversation lists only its participants, in view order; a channel lists everyone', () => {
		const v = view({ members: [member(1), member(2), member(3)] });
		const conversation = channel(26, 'Wenke', { members: [3, 1] });
		expect(listedMembers(v, conversation).map((m) => m.user)).toEqual([1, 3]);
		expect(listedMembers(v, channel(20, 'allgemein')).map((m) => m.user)).toEqual([1, 2, 3]);
		expect(listedMembers(v, null)).toHaveLength(3);
	});
});

describe('roles in a scope', () => {
	const channel: Scope = { type: 'channel', id: 20 };
	const someone = member(2, { roles: [32, 30], scoped_roles: [{ role: 31, scope: { type: 'channel', id: 20 } }, { role: 32, scope: { type: 'category', id: 20 } }] });

	it.each([
		['a server role in the server scope', 32, { type: 'server' }, true],
		['a scoped role is not held on the server', 31, { type: 'server' }, false],
		['a scoped role in its own channel', 31, channel, true],
		['a server role is not a scoped one', 30, channel, false],
		['the same id of another scope type', 32, { type: 'channel', id: 20 }, false],
		['the category scope with that id', 32, { type: 'category', id: 20 }, true],
		['another channel', 31, { type: 'channel', id: 21 }, false]
	] as [string, number, Scope, boolean][])('%s', (_, role, scope, held) => {
		expect(holdsRole(someone, role, scope)).toBe(held);
	});

	it('the default role is locked only in the server scope; roles above the user are locked everywhere', () => {
		const v = view({});
		expect(switchReason(v, 30, { type: 'server' })).toBe('inspector.defaultRole');
		expect(switchReason(v, 30, channel)).toBeNull();
		expect(switchReason(v, 31, channel)).toBe('inspector.aboveYou');
		expect(switchReason(v, 32, { type: 'server' })).toBeNull();
	});
});

describe('rights lines', () => {
	it('text channels show read, history and write; voice rooms join and speak', () => {
		const text = channel(20, 'a', { permissions: Permission.VIEW_CHANNEL | Permission.SEND_MESSAGES });
		expect(rightsLines(text)).toEqual([
			{ key: 'inspector.rights.read', granted: true },
			{ key: 'inspector.rights.history', granted: false },
			{ key: 'inspector.rights.write', granted: true }
		]);
		const voice = channel(22, 'b', { kind: 'voice', permissions: Permission.JOIN_VOICE });
		expect(rightsLines(voice)).toEqual([
			{ key: 'inspector.rights.join', granted: true },
			{ key: 'inspector.rights.speak', granted: false }
		]);
	});
});
