/**
 * The shapes of the backend's replies and events that the page reads. The
 * server view and the records of the replies are generated from the
 * backend's descriptions (commands.gen.ts); this file names them for the page
 * and holds the shapes of the events.
 */
import type { UiError } from './core';
import type { InstanceInfo as ServerPreview, ServerView, VoiceStatus } from './commands.gen';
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

/**
 * What the backend describes itself (generated from its descriptions): a server view and its records,
 * the voice session's status, what a server tells before any login and the update download's messages.
 */
export type {
	ServerView,
	ServerSettings,
	ChannelView as Channel,
	CategoryView as Category,
	MemberView as Member,
	Role,
	Scope,
	Emoji,
	Override,
	OverrideTarget,
	VoiceStateView,
	VoiceStatus,
	VoiceMode,
	LinkFigures,
	DownloadMessage,
	InstanceInfo as ServerPreview,
	JoinPolicy,
	InviteStatus as InviteState,
	UploadLimits
} from './commands.gen';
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

/** A join link read: the server's address, the invite code and what the server tells about both. */
export interface ResolvedLink {
	server_url: string;
	code: string;
	preview?: ServerPreview | null;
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
/** The voice session's status, null once none runs; the error that ended it. */
export interface VoiceStatusEvent {
	instance: InstanceId;
	status: VoiceStatus | null;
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
