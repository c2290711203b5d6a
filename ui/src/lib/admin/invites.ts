/** The invites page's rules: choice labels, the roles an invite may give, and each invite's state. */
import type { Invite } from '$lib/bridge/commands.gen';
import { hasPermission, Permission } from '$lib/bridge/constants';
import { sameId, type Id } from '$lib/bridge/json';

export const EXPIRY_CHOICES: readonly (number | null)[] = [1800000, 3600000, 86400000, 604800000, 2592000000, null];
export const DEFAULT_EXPIRY = 604800000;
export const USE_CHOICES: readonly (number | null)[] = [null, 1, 5, 10, 25, 100];

/** Text key and count of an expiry choice. */
export function expiryLabel(ms: number | null): { key: string; count?: number } {
	if (ms === null) return { key: 'admin.invites.never' };
	if (ms < 3600000) return { key: 'admin.invites.minutes', count: ms / 60000 };
	if (ms < 86400000) return { key: 'admin.invites.hours', count: ms / 3600000 };
	return { key: 'admin.invites.days', count: ms / 86400000 };
}

interface RoleLike {
	id: Id;
	name: string;
	position?: number;
}

/**
 * Roles a new member may receive through an invite: none of them the default
 * role; every other one for the owner or an administrator, else those below
 * the highest of the user's own server-wide roles.
 */
export function invitableRoles<R extends RoleLike>(
	roles: readonly R[],
	defaultRole: Id | null,
	ownRoles: readonly Id[],
	owner: boolean,
	permissions: number
): R[] {
	const candidates = roles.filter((r) => defaultRole === null || !sameId(r.id, defaultRole));
	if (owner || hasPermission(permissions, Permission.ADMINISTRATOR)) return candidates;
	const held = roles.filter((r) => ownRoles.some((o) => sameId(o, r.id))).map((r) => r.position ?? 0);
	if (held.length === 0) return [];
	const highest = Math.max(...held);
	return candidates.filter((r) => (r.position ?? 0) < highest);
}

/** An invite as the server view and `invites_list` carry it. */
export type InviteEntry = Invite;

/** The invite's state line: the first that holds of used up, never expiring, expired, expiring. */
export function inviteState(invite: InviteEntry, now: number): { key: string; tone: 'danger' | 'muted' } {
	if (invite.max_uses !== null && invite.max_uses !== undefined && invite.uses >= invite.max_uses) return { key: 'admin.invites.usedUp', tone: 'danger' };
	if (invite.expires_ms === null || invite.expires_ms === undefined) return { key: 'admin.invites.neverExpires', tone: 'muted' };
	if (invite.expires_ms <= now) return { key: 'admin.invites.expired', tone: 'danger' };
	return { key: 'admin.invites.expires', tone: 'muted' };
}
