/** The demo's channel history, posting, reactions, desktop notifications and direct conversations. */
import type { ReactionEvent } from '../api';
import { idText } from '../json';
import type { Message } from '../views';
import { mentionedUsers, mentionsEveryone, uiError } from '../demo-rules';
import type { DemoBackend } from '../demo';
import { CONVERSATION_PERMISSIONS, copy, num, type DemoWorld } from './world';

export function messagesBackend(w: DemoWorld) {
	const { attachmentRegistry, reactionHandlers, on, change, deliver } = w;
	return {
		fetchMessages: (instance, channelId, before) =>
			on(instance, (inst) => {
				const list = inst.messages.get(num(channelId)) ?? [];
				const limit = before === null || before === undefined ? Infinity : num(before);
				return list.filter((m) => m.id < limit).slice(-50);
			}),

		sendMessage: (instance, channelId, content, attachments) =>
			on(instance, (inst) => {
				const message: Message = {
					id: w.nextObject++,
					channel: num(channelId),
					author: inst.state.me,
					body: { kind: 'plaintext', data: content },
					timestamp_ms: Date.now()
				};
				const records = (attachments ?? []).map((a) => attachmentRegistry.get(num(a))).filter((r) => r !== undefined);
				if (records.length > 0) message.attachments = records;
				const members = new Set(inst.state.members.map((m) => idText(m.user)));
				const mentions = mentionedUsers(content).filter((u) => members.has(u)).map(Number);
				if (mentions.length > 0) message.mentions = mentions;
				if (mentionsEveryone(content)) message.mention_everyone = true;
				deliver(num(instance), inst, message);
				return null;
			}),

		react: (instance, channelId, messageId, emoji, add) =>
			on(instance, (inst) => {
				const message = (inst.messages.get(num(channelId)) ?? []).find((m) => m.id === num(messageId));
				if (!message) throw uiError('not_found');
				const me = inst.state.me;
				const reactions = message.reactions ?? [];
				const entry = reactions.find((r) => r.emoji === emoji);
				const already = !!entry && entry.users.includes(me);
				if (already === add) return null;
				if (add) {
					if (entry) entry.users.push(me);
					else {
						if (reactions.length >= 20) throw uiError('conflict');
						reactions.push({ emoji, users: [me] });
					}
				} else {
					entry!.users = entry!.users.filter((u) => u !== me);
					if (entry!.users.length === 0) reactions.splice(reactions.indexOf(entry!), 1);
				}
				if (reactions.length > 0) message.reactions = reactions;
				else delete message.reactions;
				const event: ReactionEvent = { channel: num(channelId), message: num(messageId), user: me, emoji, added: add };
				for (const handler of reactionHandlers) handler(num(instance), copy(event));
				return null;
			}),

		notify: async (title, body) => {
			const NotificationClass = (globalThis as { Notification?: typeof Notification }).Notification;
			if (!NotificationClass || globalThis.document?.hasFocus()) return false;
			try {
				if (NotificationClass.permission === 'default') await NotificationClass.requestPermission();
				if (NotificationClass.permission === 'granted') new NotificationClass(title, { body });
			} catch {
				// a browser that refuses notifications shows nothing
			}
			return true;
		},

		createConversation: (instance, members, title) =>
			change(instance, (inst) => {
				const wanted = new Set(members.map(num));
				const others = inst.state.members.filter((m) => wanted.has(num(m.user)) && m.user !== inst.state.me);
				if (others.length === 0 || others.length > 9 || others.some((m) => m.bot)) throw uiError('invalid_input');
				const id = w.nextObject++;
				inst.state.conversations.push({
					id,
					name: (title ?? '').trim() || others.map((m) => m.display_name || m.username).join(', '),
					kind: 'text',
					permissions: CONVERSATION_PERMISSIONS,
					voice_members: [],
					category: null,
					overrides: [],
					members: [inst.state.me, ...others.map((m) => m.user)]
				});
				return id;
			}),
		leaveConversation: (instance, conversation) =>
			change(instance, (inst) => {
				inst.state.conversations = inst.state.conversations.filter((c) => c.id !== num(conversation));
				return null;
			}),
		conversationProblem: (instance) => on(instance, () => null),
		dismissConversationProblem: (instance) => on(instance, () => null)
	} satisfies Partial<DemoBackend>;
}
