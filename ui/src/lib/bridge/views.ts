/**
 * The shapes of the backend's replies and events that the page reads. Only
 * the members the page reads are typed; everything else a view carries is
 * `unknown`.
 */
import type { UiError } from './core';
import type { Id, JsonValue } from './json';

export type { UiError };

/** Id of a connected server within one run of the program. */
export type InstanceId = number;

/** A saved login. */
export interface AccountInfo {
	id: InstanceId;
	server_url: string;
	username: string;
	name: string | null;
	remembered: boolean;
}

/** A server view as the backend sends it. */
export interface ServerView {
	me: Id;
	name: string;
	categories?: { id: Id; name: string; channels: Channel[] }[];
	uncategorized?: Channel[];
	conversations?: Channel[];
	members?: Member[];
	settings?: ServerSettings;
	[key: string]: unknown;
}
/** The server's settings within its view. */
export interface ServerSettings {
	icon?: Id | null;
	/** Own notification sounds: sound event to file id. */
	sounds?: Record<string, Id>;
	upload?: { max_file_size?: number | null; [key: string]: unknown };
	[key: string]: unknown;
}
export interface Channel {
	id: Id;
	name: string;
	kind: 'text' | 'voice';
	members?: Id[];
	/** The own permission set in this channel. */
	permissions?: number;
	[key: string]: unknown;
}
export interface Member {
	user: Id;
	username: string;
	display_name?: string | null;
	/** The stored file of the member's picture; absent or null: none. */
	avatar?: Id | null;
	[key: string]: unknown;
}
export interface Reaction {
	emoji: string;
	users: Id[];
}
export interface Message {
	id: Id;
	channel: Id;
	author: Id;
	body: { kind: string; data: string };
	timestamp_ms: number;
	attachments?: { id: Id; name: string; content_type: string; size: number }[];
	mentions?: Id[];
	mention_everyone?: boolean;
	reactions?: Reaction[];
}

/** The answer to a login: the saved login and the server's first view. */
export interface LoginReply {
	info: AccountInfo;
	view: ServerView;
}

export type JoinPolicy = 'invite' | 'password' | 'open';
export type InviteState = 'valid' | 'invalid' | 'expired';

/** What a server tells before any login. */
export interface ServerPreview {
	name: string;
	join_policy: JoinPolicy;
	setup_required: boolean;
	invite?: InviteState | null;
	[key: string]: unknown;
}
export interface ResolvedLink {
	server_url: string;
	code: string;
	preview?: ServerPreview | null;
}

/** What went wrong with a server's conversation device (`conversation_problem`): its saved state could not be read and was set aside, or it is not ready; `detail` is the backend's own account. */
export interface ConversationProblem {
	kind: 'store_set_aside' | 'not_ready';
	detail: string;
}

/** {state: "connected"} or {state: "reconnecting" | "disconnected", reason: UiError}. */
export type ConnectionStatus = { state: 'connected' } | { state: 'reconnecting' | 'disconnected'; reason: UiError };

export interface ReactionEvent {
	channel: Id;
	message: Id;
	user: Id;
	emoji: string;
	added: boolean;
}

export interface GlobalShortcutEvent {
	id: string;
	pressed: boolean;
}
export interface VoiceStatusEvent {
	instance: InstanceId;
	status: JsonValue;
	error: UiError | null;
}
export interface VoiceLevelEvent {
	dbfs: number;
	open: boolean;
}
export type VideoSource = 'screen' | 'camera';

/*
 * The payloads of the backend's events, by name in `PageEvents`
 * (commands.gen.ts).
 */
export interface StatePayload {
	instance: InstanceId;
	view: ServerView;
}
export interface MessagePayload {
	instance: InstanceId;
	message: Message;
}
export interface ReactionPayload extends ReactionEvent {
	instance: InstanceId;
}
export interface ConnectionPayload {
	instance: InstanceId;
	status: ConnectionStatus;
}
export interface SoundPayload {
	instance: InstanceId;
	event: string;
}
export interface SettingsChangedPayload {
	section: string;
	value: JsonValue;
}
