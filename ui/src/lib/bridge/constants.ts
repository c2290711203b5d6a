/** Values and small rules that several screens share with the backend. */
import type { Id } from './json';
import { Permission, soundEvents } from './lists.gen';

export { Permission, soundEvents };

export type PermissionFlag = keyof typeof Permission;

/**
 * True when `set` holds every bit of `flags`. `ADMINISTRATOR` has no special
 * meaning here; screens that let administrators through test for it themselves.
 */
export function hasPermission(set: number, flags: number): boolean {
	return ((set & flags) >>> 0) === flags >>> 0;
}

export type SoundEvent = (typeof soundEvents)[number];

/** What `memberName` reads of a member. */
export interface NamedMember {
	user: Id;
	username: string;
	display_name?: string | null;
}

export type AliasResolver = (user: Id) => string | null | undefined;

let aliasResolver: AliasResolver = () => null;

/** Replaces the resolver of local aliases (the main page installs one per active server). */
export function setAliasResolver(resolver: AliasResolver): void {
	aliasResolver = resolver;
}

/** The name shown for a member: local alias, else display name, else user name. */
export function memberName(member: NamedMember): string {
	const alias = aliasResolver(member.user);
	if (alias) return alias;
	if (member.display_name) return member.display_name;
	return member.username;
}

const SCHEME_ADDRESS = /^https?:\/\/[^/\s]/i;
const BARE_ADDRESS = /^(\[[0-9a-f:.]+\]|[a-z0-9-]+(\.[a-z0-9-]+)+|localhost)(:[0-9]+)?(\/\S*)?$/i;

/** True for a text that looks like a server address (with or without scheme). */
export function isServerAddress(text: string): boolean {
	return SCHEME_ADDRESS.test(text) || BARE_ADDRESS.test(text);
}

const INVITE_LINK = /^\s*(orvanta:\/\/join\/|https?:\/\/[^/\s]+\/invite\/)/i;

/** True for a text that starts like an invite link (the app scheme or a web invite page). */
export function isInviteLink(text: string): boolean {
	return INVITE_LINK.test(text);
}
