/** Values and small rules that several screens share with the backend. */
import type { Id } from './json';

/** The 22 permission flags; the same bits as the backend's permission set. */
export const Permission = {
	VIEW_CHANNEL: 1 << 0,
	READ_HISTORY: 1 << 1,
	SEND_MESSAGES: 1 << 2,
	ADD_REACTIONS: 1 << 3,
	JOIN_VOICE: 1 << 4,
	SPEAK: 1 << 5,
	MUTE_MEMBERS: 1 << 6,
	MOVE_MEMBERS: 1 << 7,
	KICK_MEMBERS: 1 << 8,
	BAN_MEMBERS: 1 << 9,
	MANAGE_CHANNEL: 1 << 10,
	MANAGE_ROLES: 1 << 11,
	ADMINISTRATOR: 1 << 12,
	MANAGE_SERVER: 1 << 13,
	CREATE_INVITES: 1 << 14,
	MANAGE_INVITES: 1 << 15,
	MANAGE_FILES: 1 << 16,
	MANAGE_EMOJIS: 1 << 17,
	MENTION_EVERYONE: 1 << 18,
	MANAGE_BOTS: 1 << 19,
	STREAM: 1 << 20,
	VIDEO: 1 << 21
} as const;

export type PermissionFlag = keyof typeof Permission;

/**
 * True when `set` holds every bit of `flags`. `ADMINISTRATOR` has no special
 * meaning here; screens that let administrators through test for it themselves.
 */
export function hasPermission(set: number, flags: number): boolean {
	return ((set & flags) >>> 0) === flags >>> 0;
}

/** The twelve sound events, in the backend's order. */
export const soundEvents = [
	'voice_join',
	'voice_leave',
	'connected',
	'disconnected',
	'mute',
	'unmute',
	'deafen',
	'undeafen',
	'member_join',
	'kick',
	'ban',
	'mention'
] as const;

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
