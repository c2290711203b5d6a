/**
 * The page's names for what the backend sends. Every shape is generated from
 * the backend's record descriptions (commands.gen.ts); this file only names
 * them as the page reads them.
 */
import type { ReactionPayload } from './commands.gen';

export type {
	AccountInfo,
	LoginReply,
	ResolvedLink,
	Message,
	MessageBody,
	Attachment,
	Reaction,
	UiError,
	ConnectionStatus,
	StatePayload,
	MessagePayload,
	ReactionPayload,
	ConnectionPayload,
	SoundPayload,
	SettingsChangedPayload,
	GlobalShortcutEvent,
	VoiceStatusEvent,
	VoiceLevelEvent,
	VideoSource,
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

/** Id of a connected server within one run of the program. */
export type InstanceId = number;

/** A reaction event as a server's listeners get it, without the server. */
export type ReactionEvent = Omit<ReactionPayload, 'instance'>;
