/**
 * The API object `api`: one wrapper per server, account, join and settings
 * command and the subscriptions to the events the client state needs. Inside
 * the shell every wrapper goes through the logged call; outside it the demo
 * backend provides the same members.
 */
import type { ChannelKind, CommandName, CommandReplies, Override, Scope } from './commands.gen';
import type { BridgeCore, CallArgs, JsonCommand, UiError } from './core';
import type { Id, JsonValue } from './json';
import type { ConnectionStatus, InstanceId, Message, ReactionEvent, ServerView } from './views';

export type { UiError, InstanceId, ConnectionStatus, ReactionEvent };

/** What command `C` resolves with (commands.gen.ts, from the backend's command list). */
export type Reply<C extends CommandName> = CommandReplies[C];

export interface OverrideHolder {
	kind: string;
	id: Id;
}

/** What the login screen hands to `connect`. */
export interface ConnectRequest {
	serverUrl: string;
	username: string;
	password: string;
	register: boolean;
	setupToken?: string | null;
	invite?: string | null;
	serverPassword?: string | null;
	remember: boolean;
}

export interface Api {
	/** False inside the shell, true for the demo backend. */
	readonly demo: boolean;

	restore(): Promise<Reply<'restore'>>;
	connect(request: ConnectRequest): Promise<Reply<'connect'>>;
	disconnect(instance: InstanceId): Promise<Reply<'disconnect'>>;
	getState(instance: InstanceId): Promise<Reply<'get_state'>>;
	reconnectInstance(instance: InstanceId): Promise<Reply<'reconnect_instance'>>;

	fetchMessages(instance: InstanceId, channel: Id, before?: Id | null): Promise<Reply<'fetch_messages'>>;
	sendMessage(instance: InstanceId, channel: Id, content: string, attachments?: Id[] | null): Promise<Reply<'send_message'>>;
	react(instance: InstanceId, channel: Id, message: Id, emoji: string, add: boolean): Promise<Reply<'react'>>;
	notify(title: string, body: string): Promise<Reply<'system_notify'>>;

	createChannel(instance: InstanceId, name: string, kind: ChannelKind, category: Id | null, overrides?: readonly Override[] | null): Promise<Reply<'create_channel'>>;
	deleteChannel(instance: InstanceId, channel: Id): Promise<Reply<'delete_channel'>>;
	renameChannel(instance: InstanceId, channel: Id, name: string): Promise<Reply<'rename_channel'>>;
	moveChannel(instance: InstanceId, channel: Id, category: Id | null, before: Id | null): Promise<Reply<'move_channel'>>;
	createCategory(instance: InstanceId, name: string): Promise<Reply<'create_category'>>;
	renameCategory(instance: InstanceId, category: Id, name: string): Promise<Reply<'rename_category'>>;
	deleteCategory(instance: InstanceId, category: Id): Promise<Reply<'delete_category'>>;
	moveCategory(instance: InstanceId, category: Id, before: Id | null): Promise<Reply<'move_category'>>;

	createRole(instance: InstanceId, name: string, color: string | null, position: number, permissions: number): Promise<Reply<'create_role'>>;
	updateRole(instance: InstanceId, role: Id, name: string, color: string | null, permissions: number): Promise<Reply<'update_role'>>;
	deleteRole(instance: InstanceId, role: Id): Promise<Reply<'delete_role'>>;
	moveRole(instance: InstanceId, role: Id, before: Id | null): Promise<Reply<'move_role'>>;
	setMemberRole(instance: InstanceId, user: Id, role: Id, assigned: boolean, scope?: Scope | null): Promise<Reply<'set_member_role'>>;
	setOverrides(instance: InstanceId, target: OverrideHolder, overrides: readonly Override[]): Promise<Reply<'set_overrides'>>;

	createConversation(instance: InstanceId, members: Id[], title?: string | null): Promise<Reply<'conversation_create'>>;
	leaveConversation(instance: InstanceId, conversation: Id): Promise<Reply<'conversation_leave'>>;
	conversationProblem(instance: InstanceId): Promise<Reply<'conversation_problem'>>;
	dismissConversationProblem(instance: InstanceId): Promise<Reply<'conversation_problem_dismiss'>>;

	updateProfile(instance: InstanceId, displayName: string, about: string): Promise<Reply<'update_profile'>>;
	changePassword(instance: InstanceId, current: string, next: string): Promise<Reply<'account_change_password'>>;
	sessions(instance: InstanceId): Promise<Reply<'account_sessions'>>;
	endSession(instance: InstanceId, id: Id): Promise<Reply<'account_end_session'>>;
	deleteAccount(instance: InstanceId, password: string): Promise<Reply<'account_delete'>>;

	joinPreview(serverUrl: string, invite: string | null): Promise<Reply<'join_preview'>>;
	joinResolve(link: string): Promise<Reply<'join_resolve'>>;
	joinCheckSetup(serverUrl: string, setupToken: string): Promise<Reply<'join_check_setup'>>;
	joinTake(): Promise<Reply<'join_take'>>;

	listInvites(instance: InstanceId): Promise<Reply<'invites_list'>>;
	createInvite(instance: InstanceId, expiresInMs: number | null, maxUses: number | null, role: Id | null): Promise<Reply<'invites_create'>>;
	revokeInvite(instance: InstanceId, invite: Id): Promise<Reply<'invites_revoke'>>;
	updateServer(instance: InstanceId, patch: Record<string, unknown>): Promise<Reply<'server_update'>>;
	setServerPassword(instance: InstanceId, password: string | null): Promise<Reply<'server_set_password'>>;

	kickMember(instance: InstanceId, user: Id, reason: string | null): Promise<Reply<'member_kick'>>;
	disconnectMember(instance: InstanceId, user: Id): Promise<Reply<'member_disconnect'>>;
	banMember(instance: InstanceId, user: Id, reason: string | null): Promise<Reply<'member_ban'>>;
	unbanMember(instance: InstanceId, user: Id): Promise<Reply<'member_unban'>>;
	moderateVoice(instance: InstanceId, user: Id, muted: boolean, deafened: boolean): Promise<Reply<'member_voice_moderate'>>;
	moveMember(instance: InstanceId, user: Id, channel: Id): Promise<Reply<'member_voice_move'>>;
	moderationLog(instance: InstanceId): Promise<Reply<'moderation_log'>>;

	createEmoji(instance: InstanceId, name: string, file: Id): Promise<Reply<'emoji_create'>>;
	renameEmoji(instance: InstanceId, emoji: Id, name: string): Promise<Reply<'emoji_rename'>>;
	deleteEmoji(instance: InstanceId, emoji: Id): Promise<Reply<'emoji_delete'>>;
	listBots(instance: InstanceId): Promise<Reply<'bots_list'>>;
	createBot(instance: InstanceId, username: string): Promise<Reply<'bots_create'>>;
	deleteBot(instance: InstanceId, bot: Id): Promise<Reply<'bots_delete'>>;

	settingsGet(): Promise<Reply<'settings_get'>>;
	settingsSet(section: string, values: Record<string, unknown>): Promise<Reply<'settings_set'>>;

	onState(handler: (instance: InstanceId, view: ServerView) => void): void;
	onMessage(handler: (instance: InstanceId, message: Message) => void): void;
	onReaction(handler: (instance: InstanceId, reaction: ReactionEvent) => void): void;
	onConnection(handler: (instance: InstanceId, status: ConnectionStatus) => void): void;
	onSound(handler: (instance: InstanceId, event: string) => void): void;
	onJoinLink(handler: () => void): void;
	onSettingsChanged(handler: (section: string, value: JsonValue) => void): void;
}

/** The values of positional parameters that were left out are sent as null. */
const orNull = <T>(value: T | undefined): T | null => (value === undefined ? null : value);

/** The wrappers over the shell's command call. */
export function createShellApi(core: BridgeCore): Api {
	const call = <C extends JsonCommand>(command: C, ...args: CallArgs<C>) => core.callCommand(command, ...args);
	const on = core.listenEvent.bind(core);

	return {
		demo: false,

		restore: () => call('restore'),
		connect: (request) => call('connect', { ...request }),
		disconnect: (instance) => call('disconnect', { instance }),
		getState: (instance) => call('get_state', { instance }),
		reconnectInstance: (instance) => call('reconnect_instance', { instance }),

		fetchMessages: (instance, channel, before) =>
			call('fetch_messages', { instance, channel, before: orNull(before) }),
		sendMessage: (instance, channel, content, attachments) =>
			call('send_message', { instance, channel, content, attachments: orNull(attachments) }),
		react: (instance, channel, message, emoji, add) => call('react', { instance, channel, message, emoji, add }),
		notify: (title, body) => call('system_notify', { title, body }),

		createChannel: (instance, name, kind, category, overrides) =>
			call('create_channel', { instance, name, kind, category, overrides: orNull(overrides) }),
		deleteChannel: (instance, channel) => call('delete_channel', { instance, channel }),
		renameChannel: (instance, channel, name) => call('rename_channel', { instance, channel, name }),
		moveChannel: (instance, channel, category, before) =>
			call('move_channel', { instance, channel, category, before }),
		createCategory: (instance, name) => call('create_category', { instance, name }),
		renameCategory: (instance, category, name) => call('rename_category', { instance, category, name }),
		deleteCategory: (instance, category) => call('delete_category', { instance, category }),
		moveCategory: (instance, category, before) => call('move_category', { instance, category, before }),

		createRole: (instance, name, color, position, permissions) =>
			call('create_role', { instance, name, color, position, permissions }),
		updateRole: (instance, role, name, color, permissions) =>
			call('update_role', { instance, role, name, color, permissions }),
		deleteRole: (instance, role) => call('delete_role', { instance, role }),
		moveRole: (instance, role, before) => call('move_role', { instance, role, before }),
		setMemberRole: (instance, user, role, assigned, scope) =>
			call('set_member_role', { instance, user, role, assigned, scope: orNull(scope) }),
		setOverrides: (instance, target, overrides) =>
			call('set_overrides', {
				instance,
				channel: target.kind === 'channel' ? target.id : null,
				category: target.kind === 'category' ? target.id : null,
				overrides
			}),

		createConversation: (instance, members, title) =>
			call('conversation_create', { instance, members, title: orNull(title) }),
		leaveConversation: (instance, conversation) => call('conversation_leave', { instance, conversation }),
		conversationProblem: (instance) => call('conversation_problem', { instance }),
		dismissConversationProblem: (instance) => call('conversation_problem_dismiss', { instance }),

		updateProfile: (instance, displayName, about) => call('update_profile', { instance, displayName, about }),
		changePassword: (instance, current, next) => call('account_change_password', { instance, current, new: next }),
		sessions: (instance) => call('account_sessions', { instance }),
		endSession: (instance, id) => call('account_end_session', { instance, id }),
		deleteAccount: (instance, password) => call('account_delete', { instance, password }),

		joinPreview: (serverUrl, invite) => call('join_preview', { serverUrl, invite }),
		joinResolve: (link) => call('join_resolve', { link }),
		joinCheckSetup: (serverUrl, setupToken) => call('join_check_setup', { serverUrl, setupToken }),
		joinTake: () => call('join_take'),

		listInvites: (instance) => call('invites_list', { instance }),
		createInvite: (instance, expiresInMs, maxUses, role) =>
			call('invites_create', { instance, expiresInMs, maxUses, role }),
		revokeInvite: (instance, invite) => call('invites_revoke', { instance, invite }),
		updateServer: (instance, patch) => call('server_update', { instance, patch }),
		setServerPassword: (instance, password) => call('server_set_password', { instance, password }),

		kickMember: (instance, user, reason) => call('member_kick', { instance, user, reason }),
		disconnectMember: (instance, user) => call('member_disconnect', { instance, user }),
		banMember: (instance, user, reason) => call('member_ban', { instance, user, reason }),
		unbanMember: (instance, user) => call('member_unban', { instance, user }),
		moderateVoice: (instance, user, muted, deafened) =>
			call('member_voice_moderate', { instance, user, muted, deafened }),
		moveMember: (instance, user, channel) => call('member_voice_move', { instance, user, channel }),
		moderationLog: (instance) => call('moderation_log', { instance }),

		createEmoji: (instance, name, file) => call('emoji_create', { instance, name, file }),
		renameEmoji: (instance, emoji, name) => call('emoji_rename', { instance, emoji, name }),
		deleteEmoji: (instance, emoji) => call('emoji_delete', { instance, emoji }),
		listBots: (instance) => call('bots_list', { instance }),
		createBot: (instance, username) => call('bots_create', { instance, username }),
		deleteBot: (instance, bot) => call('bots_delete', { instance, bot }),

		settingsGet: () => call('settings_get'),
		settingsSet: (section, values) => call('settings_set', { section, values }),

		onState: (handler) => on('orvanta://state', (p) => handler(p.instance, p.view)),
		onMessage: (handler) => on('orvanta://message', (p) => handler(p.instance, p.message)),
		onReaction: (handler) =>
			on('orvanta://reaction', (p) => {
				const { instance, ...reaction } = p;
				handler(instance, reaction);
			}),
		onConnection: (handler) => on('orvanta://connection', (p) => handler(p.instance, p.status)),
		onSound: (handler) => on('orvanta://sound', (p) => handler(p.instance, p.event)),
		onJoinLink: (handler) => on('orvanta://join', () => handler()),
		onSettingsChanged: (handler) => on('orvanta://settings_changed', (p) => handler(p.section, p.value))
	};
}
