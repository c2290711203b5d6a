/**
 * The permission catalogue the screens show (labels, descriptions, groups)
 * and the bits a member with access to a private channel receives.
 */
import { Permission, type PermissionFlag } from '$lib/bridge/constants';

export interface PermissionEntry {
	flag: PermissionFlag;
	bit: number;
	/** Key below "permissions.", e.g. "viewChannel": label at ".label", description at ".description". */
	key: string;
}
export interface PermissionGroup {
	/** Text key of the group's heading. */
	key: string;
	entries: PermissionEntry[];
}

const entry = (flag: PermissionFlag, key: string): PermissionEntry => ({ flag, bit: Permission[flag], key });

/** The four groups in the order the screens list them. */
export const PERMISSION_GROUPS: readonly PermissionGroup[] = [
	{
		key: 'permissions.groups.text',
		entries: [
			entry('VIEW_CHANNEL', 'viewChannel'),
			entry('READ_HISTORY', 'readHistory'),
			entry('SEND_MESSAGES', 'sendMessages'),
			entry('MENTION_EVERYONE', 'mentionEveryone'),
			entry('ADD_REACTIONS', 'addReactions')
		]
	},
	{
		key: 'permissions.groups.voice',
		entries: [entry('JOIN_VOICE', 'joinVoice'), entry('SPEAK', 'speak'), entry('STREAM', 'stream'), entry('VIDEO', 'video')]
	},
	{
		key: 'permissions.groups.moderation',
		entries: [
			entry('MUTE_MEMBERS', 'muteMembers'),
			entry('MOVE_MEMBERS', 'moveMembers'),
			entry('KICK_MEMBERS', 'kickMembers'),
			entry('BAN_MEMBERS', 'banMembers')
		]
	},
	{
		key: 'permissions.groups.admin',
		entries: [
			entry('MANAGE_CHANNEL', 'manageChannel'),
			entry('MANAGE_ROLES', 'manageRoles'),
			entry('MANAGE_SERVER', 'manageServer'),
			entry('CREATE_INVITES', 'createInvites'),
			entry('MANAGE_INVITES', 'manageInvites'),
			entry('MANAGE_FILES', 'manageFiles'),
			entry('MANAGE_EMOJIS', 'manageEmojis'),
			entry('MANAGE_BOTS', 'manageBots'),
			entry('ADMINISTRATOR', 'administrator')
		]
	}
];

/** What a member with access to a private channel or category may do there. */
export const ACCESS_GRANT =
	Permission.VIEW_CHANNEL |
	Permission.READ_HISTORY |
	Permission.SEND_MESSAGES |
	Permission.ADD_REACTIONS |
	Permission.JOIN_VOICE |
	Permission.SPEAK |
	Permission.STREAM |
	Permission.VIDEO;
