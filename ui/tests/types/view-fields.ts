/**
 * Reads the type check must refuse: the page reads the server view, the
 * bots, the voice status, a server's preview and the update download's
 * messages under the names the backend writes them with (commands.gen.ts,
 * made from the backend's record descriptions). A member renamed on one side
 * only makes a right read below fail, or a marked line compile and the check
 * fail on the unused marker.
 */
import type { Bot, ServerView } from '../../src/lib/bridge/commands.gen';
import type { Channel, DownloadMessage, Member, ServerPreview, VoiceStatusEvent } from '../../src/lib/bridge/views';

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
