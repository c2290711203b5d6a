/** Records of the server view in the backend's shape (commands.gen.ts), with defaults the tests override. */
import type { CategoryView, ChannelView, FileMeta, MemberView, Role, ServerSettings, ServerView, VoiceStateView } from '../../src/lib/bridge/commands.gen';

export const channel = (id: number, name: string, extra: Partial<ChannelView> = {}): ChannelView => ({
	id,
	name,
	kind: 'text',
	permissions: 0x3fffff,
	voice_members: [],
	category: null,
	overrides: [],
	...extra
});

export const category = (id: number, name: string, channels: ChannelView[], extra: Partial<CategoryView> = {}): CategoryView => ({
	id,
	name,
	channels,
	overrides: [],
	...extra
});

export const voiceState = (extra: Partial<VoiceStateView> = {}): VoiceStateView => ({
	muted: false,
	deafened: false,
	streaming: false,
	video: false,
	...extra
});

export const member = (user: number, username: string, extra: Partial<MemberView> = {}): MemberView => ({
	user,
	username,
	display_name: null,
	about: null,
	bot: false,
	owner: false,
	color: null,
	roles: [],
	scoped_roles: [],
	hoist: null,
	server_muted: false,
	server_deafened: false,
	kick: 'no_permission',
	ban: 'no_permission',
	mute: 'no_permission',
	move: 'no_permission',
	...extra
});

export const role = (id: number, name: string, extra: Partial<Role> = {}): Role => ({ id, name, color: null, position: 0, permissions: 0, group: null, ...extra });

export const settings = (extra: Partial<ServerSettings> = {}): ServerSettings => ({
	description: null,
	icon: null,
	join_policy: 'invite',
	has_password: false,
	default_channel: null,
	upload: { max_file_size: 26214400, max_storage: null, max_user_storage: null, allowed_types: [] },
	max_emojis: 200,
	sounds: {},
	...extra
});

/** The owner of a test's server who is none of its members, so the viewer is no owner. */
export const OTHER_OWNER = 90;

export const serverView = (extra: Partial<ServerView> = {}): ServerView => ({
	me: 1,
	name: 'Mosaik',
	owner: 1,
	permissions: 0x3fffff,
	categories: [],
	uncategorized: [],
	roles: [],
	default_role: null,
	manageable_roles: [],
	members: [],
	files: [],
	invites: [],
	emojis: [],
	settings: settings(),
	bans: [],
	voice_states: {},
	conversations: [],
	...extra
});

/** A stored file's record; its digest is made from the id. */
export const fileMeta = (id: number, name: string, content_type: string, size: number, uploader: number): FileMeta => ({
	id,
	uploader,
	name,
	content_type,
	size,
	sha256: String(id).repeat(64).slice(0, 64),
	created_ms: id
});
