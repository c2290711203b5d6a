/**
 * The in-page backend used when the page runs in an ordinary browser.
 *
 * `DemoBackend` has every member of `Api` and answers from memory, one made-up
 * server per login; `DemoFileStore` stands in for the file API. Both reject
 * with the same {code, detail} shape as the real backend and hand out copies
 * only, so a caller never shares objects with the demo's state. Voice, video,
 * screen sharing, system integration, the debug log and updates are not
 * emulated; their screens check `demo` themselves.
 */
import type { Api, ConnectionStatus, ConnectRequest, InstanceId, ReactionEvent } from './api';
import { Permission } from './constants';
import { byteLength, toBytes, type Bytes, type UiError } from './core';
import type { FilesApi, UploadOptions } from './direct';
import { parseJson, stringifyJson, toId, type Id, type JsonValue } from './json';
import type { Message, ServerPreview, ServerView } from './views';
import {
	BOT_NAME,
	DEMO_ACCOUNT_PASSWORD,
	DEMO_SETUP_TOKEN,
	EMOJI_NAME,
	INVITE_ALPHABET,
	checkRegistration,
	isExpiredCode,
	joinPolicyFrom,
	linkServerAddress,
	mentionedUsers,
	mentionsEveryone,
	normaliseInviteCode,
	normaliseServerAddress,
	parseInviteLink,
	serverNameFrom,
	setupRequiredFrom,
	uiError
} from './demo-rules';

/**
 * A reply of the demo: a plain value of its own, whose records may be read
 * member by member (the demo's tests look past what the page relies on).
 * This stays on the demo's side: the page sees it through `Api`.
 */
type DemoReply<R> = R extends null | boolean | string | number | bigint | Uint8Array ? R : DemoRecord;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type DemoRecord = any;

/** The members of `api`, answering with the demo's own values. */
type DemoOf<A> = {
	[K in keyof A]: A[K] extends (...args: infer P) => Promise<infer R> ? (...args: P) => Promise<DemoReply<R>> : A[K];
};

/** Every member of `Api`. */
export type DemoBackend = DemoOf<Omit<Api, 'demo'>> & { readonly demo: true };

export type DemoFileStore = DemoOf<FilesApi>;

export interface Demo {
	backend: DemoBackend;
	files: DemoFileStore;
}

export const DEMO_SETTINGS_KEY = 'orvanta.demo.settings';
/** Delay of the greeting message after a login. */
export const GREETING_DELAY_MS = 6000;
const DAY = 86_400_000;
const HOUR = 3_600_000;
const MINUTE = 60_000;
const FIRST_OBJECT_ID = 1000;
const FIRST_FILE_ID = 5000;
const MAX_STORAGE = 5_000_000_000;

/** Every permission flag. */
export const ALL_PERMISSIONS = 2 ** 22 - 1;
export const MEMBER_DEFAULT =
	Permission.VIEW_CHANNEL |
	Permission.READ_HISTORY |
	Permission.SEND_MESSAGES |
	Permission.JOIN_VOICE |
	Permission.SPEAK |
	Permission.STREAM |
	Permission.VIDEO;
export const CONVERSATION_PERMISSIONS = Permission.VIEW_CHANNEL | Permission.READ_HISTORY | Permission.SEND_MESSAGES;

const reject = (code: string, detail: string | null = null): Promise<never> => Promise.reject(uiError(code, detail));
const copy = <T>(value: T): T => parseJson(stringifyJson(value)) as T;
const isObject = (value: unknown): boolean =>
	value !== null && typeof value === 'object' && !Array.isArray(value);

/** An id argument as the demo's numbers (NaN for anything that is no id). */
const num = (id: unknown): number => {
	const value = toId(id);
	return value === null ? NaN : Number(value);
};

function loadSettings(): Record<string, unknown> {
	try {
		const parsed = parseJson(globalThis.localStorage?.getItem(DEMO_SETTINGS_KEY) ?? 'null');
		if (isObject(parsed)) return parsed as Record<string, unknown>;
	} catch {
		// unreadable storage counts as empty
	}
	return { version: 1 };
}

type Obj = Record<string, any>;

interface DemoInstance {
	info: { id: InstanceId; server_url: string; username: string; name: string; remembered: boolean };
	state: Obj;
	usages: Map<number, Obj[]>;
	sessions: Obj[];
	messages: Map<number, Obj[]>;
	bots: Obj[] | null;
	log: Obj[];
}

interface StoredFile {
	record: Obj;
	usages: Obj[];
	contents: Uint8Array | null;
}

function channel(id: number, name: string, kind: 'text' | 'voice', category: number | null, voice: number[] = []): Obj {
	return { id, name, kind, permissions: ALL_PERMISSIONS, voice_members: voice, category, overrides: [] };
}

function member(fields: Obj): Obj {
	return {
		display_name: null,
		about: null,
		bot: false,
		owner: false,
		color: null,
		roles: [30],
		scoped_roles: [],
		hoist: 30,
		avatar: null,
		server_muted: false,
		server_deafened: false,
		kick: 'yes',
		ban: 'yes',
		mute: 'yes',
		move: 'yes',
		...fields
	};
}

/** The server view, histories, sessions and file usages of a fresh login. */
function seed(name: string, username: string, now: number) {
	const state: Obj = {
		me: 1,
		name,
		owner: 1,
		permissions: ALL_PERMISSIONS,
		categories: [
			{ id: 10, name: 'Textkanäle', channels: [channel(20, 'allgemein', 'text', 10), channel(21, 'offtopic', 'text', 10)], overrides: [] },
			{ id: 11, name: 'Sprachkanäle', channels: [channel(22, 'Lobby', 'voice', 11, [2, 3]), channel(23, 'Spieleabend', 'voice', 11)], overrides: [] }
		],
		uncategorized: [],
		conversations: [
			{ id: 26, name: 'Wenke', kind: 'text', permissions: CONVERSATION_PERMISSIONS, voice_members: [], category: null, overrides: [], members: [1, 2] }
		],
		roles: [
			{ id: 31, name: 'Admin', color: '#ec5f67', position: 100, permissions: Permission.ADMINISTRATOR, group: null },
			{ id: 32, name: 'Moderator', color: '#6f9cf0', position: 50, permissions: Permission.KICK_MEMBERS | Permission.MUTE_MEMBERS, group: null },
			{ id: 30, name: 'Mitglied', color: null, position: 0, permissions: MEMBER_DEFAULT, group: null }
		],
		default_role: 30,
		manageable_roles: [31, 32, 30],
		members: [
			member({ user: 2, username: 'wenke', display_name: 'Wenke', about: 'Moderiert den Laden.', color: '#6f9cf0', roles: [32, 30], hoist: 32 }),
			member({ user: 1, username, owner: true, kick: 'is_self', ban: 'is_self', mute: 'is_self', move: 'is_self' }),
			member({ user: 3, username: 'musikbot', display_name: 'Musik', bot: true })
		],
		voice_states: { '2': { muted: true, deafened: false, streaming: true, video: false } },
		settings: {
			description: 'Eine Demo-Instanz ohne Server.',
			icon: null,
			join_policy: 'invite',
			has_password: false,
			default_channel: 20,
			upload: { max_file_size: 25_000_000, max_storage: MAX_STORAGE, max_user_storage: null, allowed_types: [] },
			max_emojis: 200
		},
		invites: [
			{ id: 40, prefix: 'K7QD', creator: 1, created_ms: now - 2 * DAY, expires_ms: now + 5 * DAY, max_uses: null, uses: 3, role: null },
			{ id: 41, prefix: 'M2XA', creator: 2, created_ms: now - DAY, expires_ms: null, max_uses: 1, uses: 0, role: 32 }
		],
		bans: [{ user: 4, username: 'spam4you', reason: 'Werbung in allen Kanälen', actor: 2, created_ms: now - 3 * DAY }],
		files: [
			{ id: 50, uploader: 2, name: 'lageplan.png', content_type: 'image/png', size: 482113, sha256: '9f2c' + '0'.repeat(60), created_ms: now - DAY },
			{ id: 51, uploader: 1, name: 'orvanta.webp', content_type: 'image/webp', size: 12480, sha256: '41ab' + '0'.repeat(60), created_ms: now - 4 * DAY }
		],
		emojis: [{ id: 60, name: 'orvanta', file: 51, creator: 1, animated: false }]
	};
	const messages = new Map<number, Obj[]>([
		[
			20,
			[
				{
					id: 900,
					channel: 20,
					author: 2,
					body: { kind: 'plaintext', data: `Willkommen auf ${name}! <:orvanta:60>` },
					attachments: [{ id: 50, name: 'lageplan.png', content_type: 'image/png', size: 482113 }],
					timestamp_ms: now - HOUR,
					reactions: [
						{ emoji: '👋', users: [3] },
						{ emoji: 'custom:60', users: [1, 3] }
					]
				},
				{ id: 901, channel: 20, author: 3, body: { kind: 'plaintext', data: 'Ich spiele Musik im Sprachraum.' }, timestamp_ms: now - 10 * MINUTE },
				{
					id: 902,
					channel: 20,
					author: 2,
					body: {
						kind: 'plaintext',
						data: 'Hallo <@1>, die **Regeln** in Kürze:\n> Sei _freundlich_ und schreib `Code` in Backticks.\nMehr unter https://example.org/regeln'
					},
					timestamp_ms: now - 5 * MINUTE,
					mentions: [1]
				}
			]
		],
		[21, []]
	]);
	const usages = new Map<number, Obj[]>([
		[50, [{ type: 'attachment', channel: 20, message: 900 }]],
		[51, [{ type: 'emoji', emoji: 60 }]]
	]);
	const sessions = [
		{ id: 70, created_ms: now - 9 * DAY, current: false },
		{ id: 71, created_ms: now, current: true }
	];
	return { state, messages, usages, sessions };
}

/** Every channel list of a view: each category's, the uncategorized ones and the conversations. */
function channelLists(state: Obj): Obj[][] {
	return [...state.categories.map((c: Obj) => c.channels), state.uncategorized, state.conversations];
}

function findChannel(state: Obj, id: number): Obj | undefined {
	for (const list of channelLists(state)) {
		const found = list.find((c: Obj) => c.id === id);
		if (found) return found;
	}
	return undefined;
}

function removeFromVoice(state: Obj, user: number): void {
	for (const list of channelLists(state)) {
		for (const c of list) c.voice_members = c.voice_members.filter((u: number) => u !== user);
	}
	delete state.voice_states[String(user)];
}

/** Member roles, hoist and colour after a role change, then the role order. */
export function recomputeRoles(state: Obj): void {
	const order: number[] = state.roles.map((r: Obj) => r.id);
	const byId = new Map<number, Obj>(state.roles.map((r: Obj) => [r.id, r]));
	for (const m of state.members) {
		m.roles = order.filter((id) => m.roles.includes(id));
		m.hoist = m.roles[0] ?? null;
		m.color = m.roles.map((id: number) => byId.get(id)!.color).find((c: string | null) => c) ?? null;
	}
	state.roles.sort((a: Obj, b: Obj) => b.position - a.position || a.id - b.id);
	state.manageable_roles = state.roles.map((r: Obj) => r.id);
}

function randomBytes(n: number): Uint8Array {
	const bytes = new Uint8Array(n);
	globalThis.crypto.getRandomValues(bytes);
	return bytes;
}

function hostWithPort(address: string): string {
	try {
		return new URL(address).host;
	} catch {
		return address;
	}
}

export function createDemo(): Demo {
	const settings = loadSettings();
	const instances = new Map<InstanceId, DemoInstance>();
	let nextInstance = 1;
	let nextObject = FIRST_OBJECT_ID;
	let nextFile = FIRST_FILE_ID;
	const attachmentRegistry = new Map<number, Obj>();
	const fileStores = new Map<InstanceId, Map<number, StoredFile>>();

	const stateHandlers: ((instance: InstanceId, view: ServerView) => void)[] = [];
	const messageHandlers: ((instance: InstanceId, message: Message) => void)[] = [];
	const reactionHandlers: ((instance: InstanceId, reaction: ReactionEvent) => void)[] = [];
	const connectionHandlers: ((instance: InstanceId, status: ConnectionStatus) => void)[] = [];
	const settingsHandlers: ((section: string, value: JsonValue) => void)[] = [];

	const saveSettings = () => {
		try {
			globalThis.localStorage?.setItem(DEMO_SETTINGS_KEY, stringifyJson(settings as never));
		} catch {
			// a failing write is ignored
		}
	};

	const emitState = (id: InstanceId, inst: DemoInstance) => {
		for (const c of inst.state.categories) for (const ch of c.channels) ch.category = c.id;
		for (const ch of inst.state.uncategorized) ch.category = null;
		for (const handler of stateHandlers) handler(id, copy(inst.state) as ServerView);
	};

	/** Looks the instance up, runs the operation and answers with a copy; unknown ids reject. */
	const on = <T>(instance: InstanceId, run: (inst: DemoInstance) => T): Promise<T> => {
		const inst = instances.get(num(instance));
		if (!inst) return reject('not_connected');
		try {
			return Promise.resolve(copy(run(inst)));
		} catch (error) {
			return Promise.reject(error);
		}
	};
	/** The same for an operation that changes the view: the state is emitted afterwards. */
	const change = <T>(instance: InstanceId, run: (inst: DemoInstance) => T): Promise<T> =>
		on(instance, (inst) => {
			const result = run(inst);
			emitState(num(instance), inst);
			return result;
		});

	const memberOf = (inst: DemoInstance, user: unknown): Obj => {
		const found = inst.state.members.find((m: Obj) => m.user === num(user));
		if (!found) throw uiError('not_found');
		return found;
	};
	const meOf = (inst: DemoInstance) => inst.state.members.find((m: Obj) => m.user === inst.state.me);

	const botsOf = (inst: DemoInstance): Obj[] => {
		if (inst.bots === null) {
			const now = Date.now();
			inst.bots = [
				{
					id: nextObject++,
					user: 3,
					username: 'musikbot',
					created_by: 2,
					created_ms: now - 72 * HOUR,
					registered_ms: now - 71 * HOUR,
					stats: {
						connections_open: 1,
						connections_total: 14,
						last_connected_ms: now - 2 * HOUR,
						last_disconnected_ms: now - 3 * HOUR,
						messages_sent: 128,
						last_message_ms: now - 20 * MINUTE
					}
				}
			];
		}
		return inst.bots;
	};

	const addLog = (inst: DemoInstance, action: string, target: Obj | { user: number; username: string }, reason: string | null) => {
		inst.log.unshift({ action, user: target.user, username: target.username, actor: inst.state.me, reason, created_ms: Date.now() });
	};

	const trimmedOrNull = (text: string | null | undefined) => {
		const t = (text ?? '').trim();
		return t === '' ? null : t;
	};

	const checkEmojiName = (inst: DemoInstance, name: string, except: number | null) => {
		if (!EMOJI_NAME.test(name)) throw uiError('invalid_input', name);
		if (inst.state.emojis.some((e: Obj) => e.name === name && e.id !== except)) throw uiError('conflict', name);
	};
	const sortEmoji = (inst: DemoInstance) => {
		const collator = new Intl.Collator(globalThis.navigator?.language);
		inst.state.emojis.sort((a: Obj, b: Obj) => collator.compare(a.name, b.name));
	};

	const preview = (serverUrl: string, invite: string | null) => {
		const address = normaliseServerAddress(serverUrl);
		const result: Obj = {
			name: serverNameFrom(address),
			join_policy: joinPolicyFrom(address),
			protocol_version: 1,
			setup_required: setupRequiredFrom(address)
		};
		const text = (invite ?? '').trim();
		if (text !== '') {
			const code = normaliseInviteCode(text);
			result.invite = code === null ? 'invalid' : isExpiredCode(code) ? 'expired' : 'valid';
		}
		return result;
	};

	const sync = <T>(run: () => T): Promise<T> => {
		try {
			return Promise.resolve(copy(run()));
		} catch (error) {
			return Promise.reject(error);
		}
	};

	const backend: DemoBackend = {
		demo: true,

		restore: async () => copy([...instances.values()].map((inst) => inst.info)),

		connect: (request: ConnectRequest) =>
			sync(() => {
				const address = normaliseServerAddress(request.serverUrl);
				if (request.register) {
					if (setupRequiredFrom(address)) {
						if (!request.setupToken) throw uiError('setup_token_required');
						if (request.setupToken.trim() !== DEMO_SETUP_TOKEN) throw uiError('setup_token_invalid');
					} else {
						checkRegistration(address, request.invite, request.serverPassword);
					}
				}
				const username = (request.username ?? '').trim() || 'du';
				const existing = [...instances.values()].find(
					(inst) => inst.info.server_url === address && inst.info.username === username
				);
				const id = existing ? existing.info.id : nextInstance++;
				const now = Date.now();
				const name = serverNameFrom(address);
				const seeded = seed(name, username, now);
				const inst: DemoInstance = {
					info: { id, server_url: address, username, name, remembered: !!request.remember },
					state: seeded.state,
					usages: seeded.usages,
					sessions: seeded.sessions,
					messages: seeded.messages,
					bots: null,
					log: []
				};
				instances.set(id, inst);
				fileStores.delete(id);
				setTimeout(() => {
					if (instances.get(id) !== inst) return;
					const text = '@everyone Schön, dass du da bist. Schau dich ruhig um.';
					deliver(id, inst, { id: nextObject++, channel: 21, author: 2, body: { kind: 'plaintext', data: text }, timestamp_ms: Date.now(), mention_everyone: true });
				}, GREETING_DELAY_MS);
				return { info: inst.info, view: inst.state as ServerView };
			}),

		disconnect: async (instance) => {
			instances.delete(num(instance));
			fileStores.delete(num(instance));
			return null;
		},
		getState: (instance) => on(instance, (inst) => inst.state as ServerView),
		reconnectInstance: (instance) =>
			on(instance, () => {
				for (const handler of connectionHandlers) handler(num(instance), { state: 'connected' });
				return null;
			}),

		fetchMessages: (instance, channelId, before) =>
			on(instance, (inst) => {
				const list = inst.messages.get(num(channelId)) ?? [];
				const limit = before === null || before === undefined ? Infinity : num(before);
				return list.filter((m) => m.id < limit).slice(-50) as Message[];
			}),

		sendMessage: (instance, channelId, content, attachments) =>
			on(instance, (inst) => {
				const message: Obj = {
					id: nextObject++,
					channel: num(channelId),
					author: inst.state.me,
					body: { kind: 'plaintext', data: content },
					timestamp_ms: Date.now()
				};
				const records = (attachments ?? []).map((a) => attachmentRegistry.get(num(a))).filter((r) => r !== undefined);
				if (records.length > 0) message.attachments = records;
				const members = new Set(inst.state.members.map((m: Obj) => String(m.user)));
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
				const reactions: Obj[] = message.reactions ?? [];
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
					entry!.users = entry!.users.filter((u: number) => u !== me);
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

		createChannel: (instance, name, kind, category, overrides) =>
			change(instance, (inst) => {
				const target = inst.state.categories.find((c: Obj) => c.id === num(category));
				const created = {
					id: nextObject++,
					name,
					kind,
					permissions: ALL_PERMISSIONS,
					voice_members: [],
					category: target ? target.id : null,
					overrides: copy(overrides ?? [])
				};
				(target ? target.channels : inst.state.uncategorized).push(created);
				return created.id;
			}),
		deleteChannel: (instance, channelId) =>
			change(instance, (inst) => {
				for (const list of channelLists(inst.state)) {
					const index = list.findIndex((c: Obj) => c.id === num(channelId));
					if (index >= 0) list.splice(index, 1);
				}
				return null;
			}),
		renameChannel: (instance, channelId, name) =>
			change(instance, (inst) => {
				const found = findChannel(inst.state, num(channelId));
				if (found) found.name = name.trim();
				return null;
			}),
		moveChannel: (instance, channelId, category, before) =>
			change(instance, (inst) => {
				const moving = findChannel(inst.state, num(channelId));
				const target: Obj[] | undefined =
					category === null || category === undefined
						? inst.state.uncategorized
						: inst.state.categories.find((c: Obj) => c.id === num(category))?.channels;
				if (!moving || !target) return null;
				for (const list of channelLists(inst.state)) {
					const index = list.indexOf(moving);
					if (index >= 0) list.splice(index, 1);
				}
				const at = before === null || before === undefined ? -1 : target.findIndex((c) => c.id === num(before));
				if (at < 0) target.push(moving);
				else target.splice(at, 0, moving);
				return null;
			}),
		createCategory: (instance, name) =>
			change(instance, (inst) => {
				const id = nextObject++;
				inst.state.categories.push({ id, name, channels: [], overrides: [] });
				return id;
			}),
		renameCategory: (instance, category, name) =>
			change(instance, (inst) => {
				const found = inst.state.categories.find((c: Obj) => c.id === num(category));
				if (found) found.name = name.trim();
				return null;
			}),
		deleteCategory: (instance, category) =>
			on(instance, (inst) => {
				const index = inst.state.categories.findIndex((c: Obj) => c.id === num(category));
				if (index < 0) return null;
				const [removed] = inst.state.categories.splice(index, 1);
				inst.state.uncategorized.push(...removed.channels);
				emitState(num(instance), inst);
				return null;
			}),
		moveCategory: (instance, category, before) =>
			change(instance, (inst) => {
				const list: Obj[] = inst.state.categories;
				const index = list.findIndex((c) => c.id === num(category));
				if (index < 0) return null;
				const [moving] = list.splice(index, 1);
				const at = before === null || before === undefined ? -1 : list.findIndex((c) => c.id === num(before));
				if (at < 0) list.push(moving);
				else list.splice(at, 0, moving);
				return null;
			}),

		createRole: (instance, name, color, position, permissions) =>
			change(instance, (inst) => {
				const id = nextObject++;
				inst.state.roles.push({ id, name, color, position, permissions, group: null });
				recomputeRoles(inst.state);
				return id;
			}),
		updateRole: (instance, role, name, color, permissions) =>
			change(instance, (inst) => {
				const found = inst.state.roles.find((r: Obj) => r.id === num(role));
				if (found) Object.assign(found, { name, color, permissions });
				recomputeRoles(inst.state);
				return null;
			}),
		deleteRole: (instance, role) =>
			change(instance, (inst) => {
				inst.state.roles = inst.state.roles.filter((r: Obj) => r.id !== num(role));
				recomputeRoles(inst.state);
				return null;
			}),
		moveRole: (instance, role, before) =>
			change(instance, (inst) => {
				const list: Obj[] = inst.state.roles;
				const index = list.findIndex((r) => r.id === num(role));
				if (index >= 0) {
					const [moving] = list.splice(index, 1);
					const at = before === null || before === undefined ? -1 : list.findIndex((r) => r.id === num(before));
					if (at < 0) list.push(moving);
					else list.splice(at, 0, moving);
					list.forEach((r, i) => (r.position = list.length - 1 - i));
				}
				recomputeRoles(inst.state);
				return null;
			}),
		setMemberRole: (instance, user, role, assigned, scope) =>
			change(instance, (inst) => {
				const target = inst.state.members.find((m: Obj) => m.user === num(user));
				const roleId = num(role);
				if (target) {
					if (isObject(scope) && (scope as Obj).type !== 'server') {
						const text = stringifyJson(scope as never);
						target.scoped_roles = target.scoped_roles.filter(
							(s: Obj) => !(s.role === roleId && stringifyJson(s.scope) === text)
						);
						if (assigned) target.scoped_roles.push({ role: roleId, scope: copy(scope) });
					} else if (assigned) {
						if (!target.roles.includes(roleId)) target.roles.push(roleId);
					} else {
						target.roles = target.roles.filter((r: number) => r !== roleId);
					}
				}
				recomputeRoles(inst.state);
				return null;
			}),
		setOverrides: (instance, target, overrides) =>
			change(instance, (inst) => {
				const holder =
					target.kind === 'category'
						? inst.state.categories.find((c: Obj) => c.id === num(target.id))
						: findChannel(inst.state, num(target.id));
				if (holder) holder.overrides = copy(overrides);
				return null;
			}),

		createConversation: (instance, members, title) =>
			change(instance, (inst) => {
				const wanted = new Set(members.map(num));
				const others: Obj[] = inst.state.members.filter((m: Obj) => wanted.has(m.user) && m.user !== inst.state.me);
				if (others.length === 0 || others.length > 9 || others.some((m) => m.bot)) throw uiError('invalid_input');
				const id = nextObject++;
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
				inst.state.conversations = inst.state.conversations.filter((c: Obj) => c.id !== num(conversation));
				return null;
			}),
		conversationProblem: (instance) => on(instance, () => null),

		updateProfile: (instance, displayName, about) =>
			change(instance, (inst) => {
				const me = meOf(inst);
				me.display_name = trimmedOrNull(displayName);
				me.about = trimmedOrNull(about);
				return null;
			}),
		changePassword: (instance, current) =>
			on(instance, (inst) => {
				if (current !== DEMO_ACCOUNT_PASSWORD) throw uiError('password_wrong');
				inst.sessions = inst.sessions.filter((s) => s.current);
				return null;
			}),
		sessions: (instance) => on(instance, (inst) => inst.sessions),
		endSession: (instance, id) =>
			on(instance, (inst) => {
				const index = inst.sessions.findIndex((s) => s.id === num(id));
				if (index < 0) throw uiError('not_found');
				inst.sessions.splice(index, 1);
				return null;
			}),
		deleteAccount: (instance, password) =>
			on(instance, () => {
				if (password !== DEMO_ACCOUNT_PASSWORD) throw uiError('password_wrong');
				throw uiError('owner_cannot_delete');
			}),

		joinPreview: (serverUrl, invite) => sync(() => preview(serverUrl, invite) as ServerPreview),
		joinResolve: (link) =>
			sync(() => {
				const parsed = parseInviteLink(link);
				if (!parsed) throw uiError('invite_link_invalid', link);
				const server_url = linkServerAddress(parsed);
				return { server_url, code: parsed.code, preview: preview(server_url, parsed.code) as ServerPreview };
			}),
		joinCheckSetup: (serverUrl, setupToken) =>
			sync(() => {
				const address = normaliseServerAddress(serverUrl);
				if (!setupRequiredFrom(address) || (setupToken ?? '').trim() !== DEMO_SETUP_TOKEN) throw uiError('setup_token_invalid');
				return null;
			}),
		joinTake: async () => {
			const location = globalThis.location;
			if (!location) return [];
			const link = new URLSearchParams(location.search).get('join');
			if (link === null) return [];
			globalThis.history?.replaceState(globalThis.history.state, '', location.pathname + location.hash);
			return [link];
		},

		listInvites: (instance) => on(instance, (inst) => inst.state.invites),
		createInvite: (instance, expiresInMs, maxUses, role) =>
			change(instance, (inst) => {
				const code = [...randomBytes(10)].map((b) => INVITE_ALPHABET[b % 32]).join('');
				const now = Date.now();
				const invite = {
					id: nextObject++,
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
				inst.state.invites = inst.state.invites.filter((i: Obj) => i.id !== num(invite));
				return null;
			}),
		updateServer: (instance, patch) =>
			change(instance, (inst) => {
				const { name, ...rest } = copy(patch) as Obj;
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
				const target = inst.state.members.find((m: Obj) => m.user === num(user));
				const inVoice = target && channelLists(inst.state).some((l) => l.some((c: Obj) => c.voice_members.includes(target.user)));
				if (!inVoice) throw uiError('conflict');
				addLog(inst, 'disconnect', target, null);
				removeFromVoice(inst.state, target.user);
				return null;
			}),
		banMember: (instance, user, reason) =>
			change(instance, (inst) => {
				const target = memberOf(inst, user);
				const why = trimmedOrNull(reason);
				inst.state.members = inst.state.members.filter((m: Obj) => m !== target);
				inst.state.bans.unshift({ user: target.user, username: target.username, reason: why, actor: inst.state.me, created_ms: Date.now() });
				addLog(inst, 'ban', target, why);
				return null;
			}),
		unbanMember: (instance, user) =>
			change(instance, (inst) => {
				const ban = inst.state.bans.find((b: Obj) => b.user === num(user));
				if (ban) {
					addLog(inst, 'unban', ban, null);
					inst.state.bans = inst.state.bans.filter((b: Obj) => b !== ban);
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
					for (const c of list) c.voice_members = c.voice_members.filter((u: number) => u !== userId);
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
				const id = nextObject++;
				inst.state.emojis.push({ id, name, file: num(file), creator: inst.state.me, animated: false });
				sortEmoji(inst);
				return id;
			}),
		renameEmoji: (instance, emoji, name) =>
			change(instance, (inst) => {
				const found = inst.state.emojis.find((e: Obj) => e.id === num(emoji));
				if (!found) throw uiError('not_found');
				checkEmojiName(inst, name, found.id);
				found.name = name;
				sortEmoji(inst);
				return null;
			}),
		deleteEmoji: (instance, emoji) =>
			change(instance, (inst) => {
				const index = inst.state.emojis.findIndex((e: Obj) => e.id === num(emoji));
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
				if (inst.state.members.some((m: Obj) => m.username === name) || bots.some((b) => b.username === name)) {
					throw uiError('conflict', name);
				}
				const bot = {
					id: nextObject++,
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
					inst.state.members = inst.state.members.filter((m: Obj) => m.user !== removed.user);
					emitState(num(instance), inst);
				}
				return null;
			}),

		settingsGet: async () => copy(settings),
		settingsSet: (section, values) =>
			sync(() => {
				if (section === '' || section === 'version') throw uiError('invalid_input', section);
				const current = settings[section];
				const next: Obj = isObject(current) ? (copy(current) as Obj) : {};
				for (const [key, value] of Object.entries(copy(values))) {
					if (value === null) delete next[key];
					else next[key] = value;
				}
				settings[section] = next;
				saveSettings();
				for (const handler of settingsHandlers) handler(section, copy(next));
				return next;
			}),

		onState: (handler) => void stateHandlers.push(handler),
		onMessage: (handler) => void messageHandlers.push(handler),
		onReaction: (handler) => void reactionHandlers.push(handler),
		onConnection: (handler) => void connectionHandlers.push(handler),
		onSound: () => {},
		onJoinLink: () => {},
		onSettingsChanged: (handler) => void settingsHandlers.push(handler)
	};

	/** Stores a message in its channel's history and hands it to the message handlers. */
	function deliver(id: InstanceId, inst: DemoInstance, message: Obj): void {
		const list = inst.messages.get(message.channel) ?? [];
		list.push(message);
		inst.messages.set(message.channel, list);
		for (const handler of messageHandlers) handler(id, copy(message) as Message);
	}

	// ---- file store ----

	/** The instance's files, created on first use from its view at that moment. */
	const storeOf = (instance: InstanceId): Map<number, StoredFile> => {
		const id = num(instance);
		const inst = instances.get(id);
		if (!inst) throw uiError('not_connected');
		let store = fileStores.get(id);
		if (!store) {
			store = new Map();
			for (const record of inst.state.files) {
				store.set(record.id, { record: copy(record), usages: copy(inst.usages.get(record.id) ?? []), contents: null });
			}
			fileStores.set(id, store);
		}
		return store;
	};
	const known = (store: Map<number, StoredFile>, file: Id): StoredFile => {
		const entry = store.get(num(file));
		if (!entry) throw uiError('not_found');
		return entry;
	};
	const withStore = <T>(instance: InstanceId, run: (store: Map<number, StoredFile>) => T): Promise<T> =>
		sync(() => run(storeOf(instance)));

	const files: DemoFileStore = {
		async upload(instance, file: Bytes, options: UploadOptions = {}) {
			const store = storeOf(instance);
			const inst = instances.get(num(instance))!;
			const own = file as Partial<File>;
			const contents = await toBytes(file);
			const record = {
				id: nextFile++,
				uploader: inst.state ? inst.state.me : 0,
				name: options.name || (typeof own.name === 'string' && own.name) || 'file',
				content_type: (typeof own.type === 'string' && own.type) || 'application/octet-stream',
				size: byteLength(file),
				sha256: '',
				created_ms: Date.now()
			};
			store.set(record.id, { record, usages: [], contents });
			attachmentRegistry.set(record.id, { id: record.id, name: record.name, content_type: record.content_type, size: record.size });
			inst.state.files.push(copy(record));
			emitState(num(instance), inst);
			return record.id;
		},
		list: (instance) => withStore(instance, (store) => [...store.values()].map((f) => ({ ...f.record, usages: f.usages }))),
		usage: (instance) =>
			withStore(instance, (store) => ({
				used_bytes: [...store.values()].reduce((sum, f) => sum + f.record.size, 0),
				max_storage: MAX_STORAGE
			})),
		content: async (instance, file) => {
			const entry = known(storeOf(instance), file);
			if (!entry.contents) throw uiError('not_found');
			return new Uint8Array(entry.contents);
		},
		save: (instance, file, name) =>
			sync(() => {
				const entry = known(storeOf(instance), file);
				if (!entry.contents) throw uiError('not_found');
				const url = URL.createObjectURL(new Blob([entry.contents as BlobPart], { type: entry.record.content_type }));
				const anchor = document.createElement('a');
				anchor.href = url;
				anchor.download = name;
				anchor.click();
				setTimeout(() => URL.revokeObjectURL(url), 10_000);
				return null;
			}),
		reveal: async () => null,
		remove: (instance, file) =>
			withStore(instance, (store) => {
				known(store, file);
				store.delete(num(file));
				return null;
			}),
		setAvatar: (instance, file) =>
			withStore(instance, (store) => {
				const chosen = file === null || file === undefined ? null : known(store, file);
				const inst = instances.get(num(instance))!;
				const me = inst.state.me;
				for (const entry of store.values()) entry.usages = entry.usages.filter((u) => u.type !== 'avatar');
				if (chosen) chosen.usages.push({ type: 'avatar', user: me });
				meOf(inst).avatar = chosen ? chosen.record.id : null;
				emitState(num(instance), inst);
				return null;
			})
	};

	return { backend, files };
}

export type { UiError };
