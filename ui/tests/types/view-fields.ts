/**
 * Reads the type check must refuse: the page reads the server view and the
 * bots under the names the backend writes them with (commands.gen.ts, made
 * from the backend's record descriptions). A member renamed on one side
 * only makes a right read below fail, or a marked line compile and the check
 * fail on the unused marker.
 */
import type { Bot, ServerView } from '../../src/lib/bridge/commands.gen';
import type { Channel, Member } from '../../src/lib/bridge/views';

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
