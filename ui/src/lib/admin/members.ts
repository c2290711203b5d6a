/**
 * The members page's rules: the filter, the texts of the moderation
 * verdicts, and the scope choice of the role form.
 */
import { sameId, idText, type Id } from '$lib/bridge/json';
import type { Scope } from '$lib/inspector/inspector';
import type { ServerView } from '$lib/bridge/views';

export type Verdict = 'yes' | 'no_permission' | 'is_self' | 'is_owner' | 'rank_too_low';
export type Action = 'kick' | 'ban' | 'disconnect' | 'mute' | 'move';

const OWN_PERMISSION: Record<Action, string> = {
	kick: 'admin.members.reasons.noKick',
	ban: 'admin.members.reasons.noBan',
	disconnect: 'admin.members.reasons.noDisconnect',
	mute: 'memberMenu.reasons.noMute',
	move: 'memberMenu.reasons.noMove'
};

/** Why the members page's kick or ban button is disabled, or null for "yes". */
export function pageReason(action: 'kick' | 'ban', verdict: unknown): string | null {
	switch (verdict) {
		case 'yes':
			return null;
		case 'is_self':
			return 'admin.members.reasons.self';
		case 'is_owner':
			return 'admin.members.reasons.owner';
		case 'rank_too_low':
			return 'admin.members.reasons.rank';
		default:
			return OWN_PERMISSION[action];
	}
}

/**
 * Why an action of the per-member menu (or any disconnect button) is
 * disabled, or null; a missing verdict counts as no permission.
 */
export function menuReason(action: Action, verdict: unknown): string | null {
	switch (verdict) {
		case 'yes':
			return null;
		case 'is_self':
			return 'admin.members.reasons.self';
		case 'is_owner':
			return 'memberMenu.reasons.owner';
		case 'rank_too_low':
			return 'admin.members.reasons.rank';
		default:
			return OWN_PERMISSION[action];
	}
}

/** The disconnect button's reason: the move verdict's, or "not in voice" when it allows but the member is in no room. */
export function disconnectReason(moveVerdict: unknown, user: Id, voiceStates: ServerView['voice_states'] | undefined): string | null {
	const reason = menuReason('disconnect', moveVerdict);
	if (reason !== null) return reason;
	return voiceStates?.[idText(user)] === undefined ? 'admin.members.reasons.notInVoice' : null;
}

interface ListedMember {
	user: Id;
	username: string;
	roles?: Id[];
}

/** What a query is looked for in, per member: the user name and the lower-cased shown name, a line break (which a search field never holds) between. */
export function searchTexts<M extends ListedMember>(members: readonly M[], shownName: (m: M) => string): string[] {
	return members.map((m) => `${m.username}\n${shownName(m).toLowerCase()}`);
}

/**
 * Members shown for the query (user name or lower-cased shown name) and the
 * role filter, in view order; `texts`, when given, are the members'
 * `searchTexts`, which spares a long list the names on each keystroke.
 */
export function filterMembers<M extends ListedMember>(
	members: readonly M[],
	query: string,
	role: Id | null,
	shownName: (m: M) => string,
	texts: readonly string[] | null = null
): M[] {
	const q = query.trim().toLowerCase();
	const shown: M[] = [];
	for (let i = 0; i < members.length; i++) {
		const m = members[i];
		if (q !== '' && !(texts ? texts[i].includes(q) : m.username.includes(q) || shownName(m).toLowerCase().includes(q))) continue;
		if (role !== null && !(m.roles ?? []).some((r) => sameId(r, role))) continue;
		shown.push(m);
	}
	return shown;
}

/** The scope choice's value: "server", "category:<id>" or "channel:<id>". */
export function scopeValue(scope: Scope): string {
	return scope.type === 'server' ? 'server' : `${scope.type}:${idText(scope.id)}`;
}
export function scopeFrom(value: string, ids: readonly Id[]): Scope {
	const [type, text] = value.split(':');
	const id = ids.find((x) => idText(x) === text);
	if ((type === 'category' || type === 'channel') && id !== undefined) return { type, id };
	return { type: 'server' };
}
