/**
 * Reads the type check must refuse: the page reads the server view, the
 * bots, the voice status, a server's preview, the update download's
 * messages, the messages, logins, join links and connection states under the names the backend writes them with (commands.gen.ts,
 * made from the backend's record descriptions). A member renamed on one side
 * only makes a right read below fail, or a marked line compile and the check
 * fail on the unused marker.
 */
import type { Bot, ServerView } from '../../src/lib/bridge/commands.gen';
import type {
	Channel,
	ConnectionPayload,
	DownloadMessage,
	LoginReply,
	Member,
	Message,
	ResolvedLink,
	ServerPreview,
	UiError,
	VoiceStatusEvent
} from '../../src/lib/bridge/views';

export function reads(view: ServerView, channel: Channel, member: Member, bot: Bot): unknown[] {
	const right = [
		view.settings.upload.max_file_size,
		view.voice_states['2']?.streaming,
		channel.voice_members,
		member.display_name,
		member.scoped_roles[0]?.scope.type,
		bot.created_by,
		bot.stats.connections_open
	];
	// @ts-expect-error: the creator is `created_by`
	const creator = bot.creator;
	// @ts-expect-error: the figures are inside `stats`
	const sent = bot.messages_sent;
	// @ts-expect-error: a member's shown name is `display_name`
	const shown = member.displayName;
	// @ts-expect-error: a channel's voice members are `voice_members`
	const inVoice = channel.voiceMembers;
	// @ts-expect-error: the view's channels are in `categories` and `uncategorized`
	const channels = view.channels;
	// @ts-expect-error: the upload limits are inside `settings`
	const limits = view.upload;
	return [right, creator, sent, shown, inVoice, channels, limits];
}

export function eventReads(voice: VoiceStatusEvent, preview: ServerPreview, download: DownloadMessage): unknown[] {
	const status = voice.status;
	const right = [
		status?.group_code?.length,
		status?.network.jitter_ms?.toFixed(1),
		status?.speaking[0],
		status?.phase === 'connected',
		preview.protocol_version + 1,
		preview.invite === 'expired',
		download.event === 'Started' ? download.data.contentLength : download.event === 'Progress' ? download.data.chunkLength + 1 : null
	];
	// @ts-expect-error: the group code is `group_code`
	const code = status?.groupCode;
	// @ts-expect-error: the link figures are inside `network`
	const loss = status?.loss_percent;
	// @ts-expect-error: a phase the status does not have
	const ended = status?.phase === 'ended';
	// @ts-expect-error: the server's name is `name`
	const title = preview.title;
	// @ts-expect-error: a progress message carries `chunkLength`, not the total
	const total = download.event === 'Progress' && download.data.contentLength;
	// @ts-expect-error: the finished message has no data
	const last = download.event === 'Finished' && download.data;
	return [right, code, loss, ended, title, total, last];
}

/**
 * A message of the history or the message event, a login, a read join link,
 * the connection's state and an error, as the backend writes them.
 */
export function messageReads(
	message: Message,
	login: LoginReply,
	link: ResolvedLink,
	connection: ConnectionPayload,
	error: UiError
): unknown[] {
	const status = connection.status;
	const right = [
		message.timestamp_ms + 1,
		message.body.kind === 'plaintext' ? message.body.data.length : null,
		message.attachments?.[0]?.content_type,
		message.mentions?.[0],
		message.mention_everyone === true,
		message.reactions?.[0]?.users.length,
		login.info.server_url,
		login.view.name,
		link.preview.join_policy,
		status.state === 'connected' ? null : status.reason.code,
		error.detail?.length
	];
	// @ts-expect-error: the time is `timestamp_ms`
	const sent = message.timestamp;
	// @ts-expect-error: the author's id is `author`
	const user = message.user;
	// @ts-expect-error: the text is in `body.data`
	const text = message.content;
	// @ts-expect-error: a body kind the backend does not write
	const markdown = message.body.kind === 'markdown';
	// @ts-expect-error: a login's address is `server_url`
	const address = login.info.serverUrl;
	// @ts-expect-error: a connected state carries no reason
	const why = status.state === 'connected' && status.reason;
	// @ts-expect-error: an error code the backend does not have
	const odd = error.code === 'gone_fishing';
	return [right, sent, user, text, markdown, address, why, odd];
}
