/**
 * The demo's administration: invites, the server's settings, moderation,
 * custom emoji and bots.
 */
import { BOT_NAME, INVITE_ALPHABET, uiError } from '../demo-rules';
import type { Bot } from '../commands.gen';
import type { DemoBackend } from '../demo';
import { copy, num, channelLists, findChannel, removeFromVoice, randomBytes, hostWithPort, type DemoWorld } from './world';

export function adminBackend(w: DemoWorld) {
	const { emitState, on, change, memberOf, botsOf, addLog, trimmedOrNull, checkEmojiName, sortEmoji } = w;
	return {
		listInvites: (instance) => on(instance, (inst) => inst.state.invites),
		createInvite: (instance, expiresInMs, maxUses, role) =>
			change(instance, (inst) => {
				const code = [...randomBytes(10)].map((b) => INVITE_ALPHABET[b % 32]).join('');
				const now = Date.now();
				const invite = {
					id: w.nextObject++,
					prefix: code.slice(0, 4),
					creator: inst.state.me,
					created_ms: now,
					expires_ms: expiresInMs === null || expiresInMs === undefined ? null : now + expiresInMs,
					max_uses: maxUses ?? null,
					uses: 0,
					role: role ?? null
				};
				inst.state.invites.unshift(invite);
				return {
					invite,
					code,
					client_link: `orvanta://join/${hostWithPort(inst.info.server_url)}/${code}`,
					browser_link: `${inst.info.server_url}/invite/${code}`
				};
			}),
		revokeInvite: (instance, invite) =>
			change(instance, (inst) => {
				inst.state.invites = inst.state.invites.filter((i) => i.id !== num(invite));
				return null;
			}),
		updateServer: (instance, patch) =>
			change(instance, (inst) => {
				const { name, ...rest } = copy(patch);
				if (typeof name === 'string') inst.state.name = name.trim();
				Object.assign(inst.state.settings, rest);
				return null;
			}),
		setServerPassword: (instance, password) =>
			change(instance, (inst) => {
				inst.state.settings.has_password = typeof password === 'string';
				return null;
			}),

		kickMember: (instance, user, reason) =>
			change(instance, (inst) => {
				const target = memberOf(inst, user);
				addLog(inst, 'kick', target, trimmedOrNull(reason));
				removeFromVoice(inst.state, target.user);
				return null;
			}),
		disconnectMember: (instance, user) =>
			change(instance, (inst) => {
				const target = inst.state.members.find((m) => m.user === num(user));
				const inVoice = target && channelLists(inst.state).some((l) => l.some((c) => c.voice_members.includes(target.user)));
				if (!inVoice) throw uiError('conflict');
				addLog(inst, 'disconnect', target, null);
				removeFromVoice(inst.state, target.user);
				return null;
			}),
		banMember: (instance, user, reason) =>
			change(instance, (inst) => {
				const target = memberOf(inst, user);
				const why = trimmedOrNull(reason);
				inst.state.members = inst.state.members.filter((m) => m !== target);
				inst.state.bans.unshift({ user: target.user, username: target.username, reason: why, actor: inst.state.me, created_ms: Date.now() });
				addLog(inst, 'ban', target, why);
				return null;
			}),
		unbanMember: (instance, user) =>
			change(instance, (inst) => {
				const ban = inst.state.bans.find((b) => b.user === num(user));
				if (ban) {
					addLog(inst, 'unban', ban, null);
					inst.state.bans = inst.state.bans.filter((b) => b !== ban);
				}
				return null;
			}),
		moderateVoice: (instance, user, muted, deafened) =>
			change(instance, (inst) => {
				const target = memberOf(inst, user);
				target.server_muted = muted || deafened;
				target.server_deafened = deafened;
				return null;
			}),
		moveMember: (instance, user, channelId) =>
			change(instance, (inst) => {
				const target = findChannel(inst.state, num(channelId));
				if (!target || target.kind !== 'voice') throw uiError('not_found');
				const userId = num(user);
				for (const list of channelLists(inst.state)) {
					for (const c of list) c.voice_members = c.voice_members.filter((u) => u !== userId);
				}
				target.voice_members.push(userId);
				return null;
			}),
		moderationLog: (instance) => on(instance, (inst) => inst.log),

		createEmoji: (instance, name, file) =>
			change(instance, (inst) => {
				checkEmojiName(inst, name, null);
				const limit = typeof inst.state.settings.max_emojis === 'number' ? inst.state.settings.max_emojis : 200;
				if (inst.state.emojis.length >= limit) throw uiError('emoji_limit_reached');
				const id = w.nextObject++;
				inst.state.emojis.push({ id, name, file: num(file), creator: inst.state.me, animated: false });
				sortEmoji(inst);
				return id;
			}),
		renameEmoji: (instance, emoji, name) =>
			change(instance, (inst) => {
				const found = inst.state.emojis.find((e) => e.id === num(emoji));
				if (!found) throw uiError('not_found');
				checkEmojiName(inst, name, found.id);
				found.name = name;
				sortEmoji(inst);
				return null;
			}),
		deleteEmoji: (instance, emoji) =>
			change(instance, (inst) => {
				const index = inst.state.emojis.findIndex((e) => e.id === num(emoji));
				if (index < 0) throw uiError('not_found');
				inst.state.emojis.splice(index, 1);
				return null;
			}),

		listBots: (instance) => on(instance, (inst) => botsOf(inst)),
		createBot: (instance, username) =>
			on(instance, (inst) => {
				const bots = botsOf(inst);
				const name = (username ?? '').trim();
				if (!BOT_NAME.test(name)) throw uiError('invalid_input', name);
				if (inst.state.members.some((m) => m.username === name) || bots.some((b) => b.username === name)) {
					throw uiError('conflict', name);
				}
				const bot: Bot = {
					id: w.nextObject++,
					username: name,
					created_by: inst.state.me,
					created_ms: Date.now(),
					user: null,
					registered_ms: null,
					stats: {
						connections_open: 0,
						connections_total: 0,
						last_connected_ms: null,
						last_disconnected_ms: null,
						messages_sent: 0,
						last_message_ms: null
					}
				};
				bots.push(bot);
				const token = [...randomBytes(32)].map((b) => b.toString(16).padStart(2, '0')).join('');
				return { bot, token };
			}),
		deleteBot: (instance, bot) =>
			on(instance, (inst) => {
				const bots = botsOf(inst);
				const index = bots.findIndex((b) => b.id === num(bot));
				if (index < 0) throw uiError('not_found');
				const [removed] = bots.splice(index, 1);
				if (removed.user !== null) {
					inst.state.members = inst.state.members.filter((m) => m.user !== removed.user);
					emitState(num(instance), inst);
				}
				return null;
			})
	} satisfies Partial<DemoBackend>;
}
