/**
 * What the inspector shows of a view: the own rights in a channel, the
 * members listed and their groups by hoisted role, and which roles a member
 * holds in a scope and whether the user may switch them.
 */
import { hasPermission, Permission } from '$lib/bridge/constants';
import { sameId, type Id } from '$lib/bridge/json';
import type { Channel, Member, Role, Scope, ServerView } from '$lib/bridge/views';

export type { Role };

/** Where a role assignment holds: the whole server, or one channel or category. */
export type { Scope };
export const SERVER_SCOPE: Scope = { type: 'server' };

export function sameScope(a: Scope, b: Scope): boolean {
	if (a.type === 'server' || b.type === 'server') return a.type === b.type;
	return a.type === b.type && sameId(a.id, b.id);
}

/** Whether the member holds the role in the scope. */
export function holdsRole(member: Member, role: Id, scope: Scope): boolean {
	if (scope.type === 'server') return member.roles.some((r) => sameId(r, role));
	const scoped = member.scoped_roles;
	return scoped.some((entry) => sameId(entry.role, role) && sameScope(entry.scope, scope));
}

export const viewRoles = (view: ServerView | null): Role[] => view?.roles ?? [];

/** The rights lines of a channel: translation key and whether the own permissions grant it. */
export function rightsLines(channel: Channel): { key: string; granted: boolean }[] {
	const permissions = Number(channel.permissions ?? 0);
	const lines: [string, number][] =
		channel.kind === 'voice'
			? [
					['inspector.rights.join', Permission.JOIN_VOICE],
					['inspector.rights.speak', Permission.SPEAK]
				]
			: [
					['inspector.rights.read', Permission.VIEW_CHANNEL],
					['inspector.rights.history', Permission.READ_HISTORY],
					['inspector.rights.write', Permission.SEND_MESSAGES]
				];
	return lines.map(([key, flag]) => ({ key, granted: hasPermission(permissions, flag) }));
}

/** The members listed for a channel: a conversation's participants, else everyone, in view order. */
export function listedMembers(view: ServerView | null, channel: Channel | null): Member[] {
	const members = view?.members ?? [];
	const participants = channel?.members;
	if (!participants) return members;
	return members.filter((m) => participants.some((u) => sameId(u, m.user)));
}

export interface MemberGroup {
	role: Role | null;
	members: Member[];
}

/**
 * Consecutive members with the same hoisted role form one group; a hoist that
 * names no role of the view counts as no role. The same role can head two
 * groups when another role's member stands between them.
 */
export function memberGroups(view: ServerView | null, members: readonly Member[]): MemberGroup[] {
	const roles = viewRoles(view);
	const groups: MemberGroup[] = [];
	for (const member of members) {
		const hoist = member.hoist;
		const role = hoist === null || hoist === undefined ? null : (roles.find((r) => sameId(r.id, hoist)) ?? null);
		const last = groups[groups.length - 1];
		if (last && (last.role === role || (last.role && role && sameId(last.role.id, role.id)))) last.members.push(member);
		else groups.push({ role, members: [member] });
	}
	return groups;
}

/** One line of the member list: a group's heading with the size of the group, or a member. */
export type MemberRow = { type: 'heading'; role: Role | null; size: number; group: number } | { type: 'member'; member: Member };

/** The groups as the lines of one list, each heading before its members. */
export function memberRows(groups: readonly MemberGroup[]): MemberRow[] {
	const rows: MemberRow[] = [];
	groups.forEach((group, i) => {
		rows.push({ type: 'heading', role: group.role, size: group.members.length, group: i });
		for (const member of group.members) rows.push({ type: 'member', member });
	});
	return rows;
}

/**
 * Why the switch of a role cannot be changed (a translation key), or null:
 * the default role holds for everyone on the server, and only roles below the
 * user's highest role can be given.
 */
export function switchReason(view: ServerView | null, role: Id, scope: Scope): string | null {
	const defaultRole = view?.default_role;
	if (scope.type === 'server' && defaultRole !== null && defaultRole !== undefined && sameId(defaultRole, role)) return 'inspector.defaultRole';
	const manageable = view?.manageable_roles ?? [];
	if (!manageable.some((r) => sameId(r, role))) return 'inspector.aboveYou';
	return null;
}

/** Whether the user may give and take roles on this view. */
export function canManageRoles(view: ServerView | null): boolean {
	return hasPermission(Number(view?.permissions ?? 0), Permission.MANAGE_ROLES);
}
