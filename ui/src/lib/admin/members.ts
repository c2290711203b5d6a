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

/**
 * What a query is looked for in: for each member, the user name and the
 * lower-cased shown name with a line break (which a search field never holds)
 * between and after, all in one text; and where each member's part starts.
 * A search of the whole list is then one scan of one text.
 */
export interface SearchTexts {
	all: string;
	starts: Int32Array;
}

export function searchTexts<M extends ListedMember>(members: readonly M[], shownName: (m: M) => string): SearchTexts {
	const starts = new Int32Array(members.length + 1);
	const parts: string[] = [];
	let at = 0;
	for (let i = 0; i < members.length; i++) {
		const part = `${members[i].username}\n${shownName(members[i]).toLowerCase()}\n`;
		starts[i] = at;
		at += part.length;
		parts.push(part);
	}
	starts[members.length] = at;
	return { all: parts.join(''), starts };
}

/**
 * The members for the query (in the user name or the lower-cased shown name)
 * and the role filter, in view order; `texts` are the members' `searchTexts`.
 */
export function searchMembers<M extends ListedMember>(members: readonly M[], texts: SearchTexts, query: string, role: Id | null): M[] {
	const q = query.trim().toLowerCase();
	const holds = (i: number) => role === null || (members[i].roles ?? []).some((r) => sameId(r, role));
	const found: M[] = [];
	if (q === '') {
		for (let i = 0; i < members.length; i++) if (holds(i)) found.push(members[i]);
		return found;
	}
	const anyRole = role === null;
	// each find is placed in its member, found by leaps from the last one, and
	// the scan goes on at the next member (or further on in the same one, when
	// the find ran on past its end)
	const { all, starts } = texts;
	const count = members.length;
	for (let at = all.indexOf(q), member = 0; at !== -1; ) {
		let step = 1;
		while (member + step < count && starts[member + step] <= at) {
			member += step;
			step *= 2;
		}
		for (; step > 1; step >>= 1) if (member + (step >> 1) < count && starts[member + (step >> 1)] <= at) member += step >> 1;
		if (at + q.length >= starts[member + 1]) {
			at = all.indexOf(q, at + 1);
			continue;
		}
		if (anyRole || holds(member)) found.push(members[member]);
		member++;
		at = member < count ? all.indexOf(q, starts[member]) : -1;
	}
	return found;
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
