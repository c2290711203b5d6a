/**
 * Override lists of channels and categories: privacy and access members, the
 * rewrite the access editor saves, and the per-target choices of the override
 * editor. Every function works on copies; the view is never changed here.
 */
import { Permission } from '$lib/bridge/constants';
import { idText, sameId, type Id } from '$lib/bridge/json';
import type { Override, OverrideTarget } from '$lib/bridge/views';
import { ACCESS_GRANT } from './permissions';

export type { Override, OverrideTarget };
export type Choice = 'allow' | 'deny' | 'inherit';

const VIEW = Permission.VIEW_CHANNEL;

const copyOf = (o: Override): Override => ({ target: { ...o.target }, allow: o.allow, deny: o.deny });

/** A copy of a view entry's override list, for an editor to change. */
export function copyOverrides(list: readonly Override[]): Override[] {
	return list.map(copyOf);
}

export function sameTarget(a: OverrideTarget, b: OverrideTarget): boolean {
	if (a.type === 'everyone' || b.type === 'everyone') return a.type === b.type;
	return a.type === b.type && sameId(a.id, b.id);
}

/** A holder is private when its "everyone" override denies seeing it. */
export function isPrivate(overrides: readonly Override[]): boolean {
	return overrides.some((o) => o.target.type === 'everyone' && (o.deny & VIEW) !== 0);
}

/** The members whose own override lets them see the holder, in list order. */
export function accessMembers(overrides: readonly Override[]): Id[] {
	return overrides.flatMap((o) => (o.target.type === 'member' && (o.allow & VIEW) !== 0 ? [o.target.id] : []));
}

/**
 * Rewrites an override list for the access editor: the "everyone" denial
 * follows `makePrivate`, each chosen member gets `grant` (other bits of their
 * override are kept), members taken off the list lose the access bits, role
 * overrides stay as they are, and entries left empty are dropped.
 */
export function applyAccess(overrides: readonly Override[], makePrivate: boolean, members: readonly Id[], grant: number): Override[] {
	const waiting = [...members];
	const result: Override[] = [];
	let everyone = false;
	for (const original of overrides) {
		const o = copyOf(original);
		if (o.target.type === 'everyone') {
			o.deny = (makePrivate ? o.deny | VIEW : o.deny & ~VIEW) >>> 0;
			everyone = true;
		} else if (o.target.type === 'member') {
			const id = o.target.id;
			const at = waiting.findIndex((m) => sameId(m, id));
			if (at >= 0) {
				waiting.splice(at, 1);
				o.allow = ((o.allow & ~ACCESS_GRANT) | grant) >>> 0;
				o.deny = (o.deny & ~grant) >>> 0;
			} else {
				o.allow = (o.allow & ~ACCESS_GRANT) >>> 0;
			}
		}
		if (o.allow !== 0 || o.deny !== 0) result.push(o);
	}
	if (makePrivate && !everyone) result.push({ target: { type: 'everyone' }, allow: 0, deny: VIEW });
	for (const id of waiting) result.push({ target: { type: 'member', id }, allow: grant >>> 0, deny: 0 });
	return result;
}

/**
 * The overrides a new private channel is created with: only the "everyone"
 * denial for the server owner, who sees every channel anyway; anyone else
 * also grants themselves access, limited to what they may do on the server.
 */
export function privateChannelOverrides(me: Id, owner: boolean, serverPermissions: number): Override[] {
	return applyAccess([], true, owner ? [] : [me], (ACCESS_GRANT & serverPermissions) >>> 0);
}

/** True when the access editor's state differs from the stored overrides. */
export function accessChanged(stored: readonly Override[], makePrivate: boolean, members: readonly Id[]): boolean {
	if (makePrivate !== isPrivate(stored)) return true;
	const sorted = (ids: readonly Id[]) =>
		[...ids]
			.map((id) => BigInt(id))
			.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
			.join(',');
	return sorted(members) !== sorted(accessMembers(stored));
}

/** What the override of `target` says about `bit`. */
export function choiceOf(overrides: readonly Override[], target: OverrideTarget, bit: number): Choice {
	const o = overrides.find((entry) => sameTarget(entry.target, target));
	if (!o) return 'inherit';
	if ((o.allow & bit) !== 0) return 'allow';
	if ((o.deny & bit) !== 0) return 'deny';
	return 'inherit';
}

/** Sets `bit` of `target` to `choice`, creating the target's override at the end when missing. */
export function setChoice(overrides: readonly Override[], target: OverrideTarget, bit: number, choice: Choice): Override[] {
	const list = overrides.map(copyOf);
	let o = list.find((entry) => sameTarget(entry.target, target));
	if (!o) {
		o = { target: { ...target }, allow: 0, deny: 0 };
		list.push(o);
	}
	o.allow = (choice === 'allow' ? o.allow | bit : o.allow & ~bit) >>> 0;
	o.deny = (choice === 'deny' ? o.deny | bit : o.deny & ~bit) >>> 0;
	return list;
}

/** True when the target's override changes anything. */
export function isChanged(overrides: readonly Override[], target: OverrideTarget): boolean {
	const o = overrides.find((entry) => sameTarget(entry.target, target));
	return !!o && (o.allow !== 0 || o.deny !== 0);
}

/** The entries that change something, in a fixed order, as comparable text. */
export function normalForm(overrides: readonly Override[]): string {
	return overrides
		.filter((o) => o.allow !== 0 || o.deny !== 0)
		.map((o) => `${o.target.type}:${o.target.type === 'everyone' ? '' : idText(o.target.id)}:${o.allow}:${o.deny}`)
		.sort()
		.join('|');
}

/** The list the override editor saves: its working copy without empty entries. */
export function savedOverrides(overrides: readonly Override[]): Override[] {
	return overrides.filter((o) => o.allow !== 0 || o.deny !== 0).map(copyOf);
}

/** Matches shown below the access editor's member search. */
export const MAX_ACCESS_MATCHES = 6;

interface SearchableMember {
	user: Id;
	username: string;
	display_name?: string | null;
	owner?: unknown;
}

/**
 * Members that may be given access for the query (trimmed, lower-cased): not
 * the owner, who sees everything anyway, not chosen yet, and the user name or
 * the lower-cased shown name contains the query; at most six, in view order.
 */
export function accessMatches<M extends SearchableMember>(
	members: readonly M[],
	chosen: readonly Id[],
	query: string,
	shownName: (member: M) => string
): M[] {
	const q = query.trim().toLowerCase();
	return members
		.filter(
			(m) =>
				!m.owner &&
				!chosen.some((c) => sameId(c, m.user)) &&
				(m.username.includes(q) || shownName(m).toLowerCase().includes(q))
		)
		.slice(0, MAX_ACCESS_MATCHES);
}
