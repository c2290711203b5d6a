/**
 * The demo's world: the made-up servers of the logins, the settings, the
 * handlers the page registered, and the helpers every subsystem of the demo
 * backend shares. Replies are copies, so a caller never shares objects with
 * this state.
 */
import type { ConnectionStatus, InstanceId, ReactionEvent } from '../api';
import type { Bot, ChannelView, FileMeta, FileUsage, MemberView, ModerationAction, ModerationEntry, SessionInfo, UiErrorCode } from '../commands.gen';
import { Permission } from '../constants';
import type { Id, JsonValue } from '../json';
import { compareIds, idText, isJsonObject, parseJson, stringifyJson, toId } from '../json';
import type { AccountInfo, Message, ServerPreview, ServerView } from '../views';
import { isExpiredCode, joinPolicyFrom, normaliseInviteCode, normaliseServerAddress, serverNameFrom, setupRequiredFrom, uiError, EMOJI_NAME } from '../demo-rules';

export const DEMO_SETTINGS_KEY = 'orvanta.demo.settings';
/** Delay of the greeting message after a login. */
export const GREETING_DELAY_MS = 6000;
const DAY = 86_400_000;
const HOUR = 3_600_000;
const MINUTE = 60_000;
const FIRST_OBJECT_ID = 1000;
const FIRST_FILE_ID = 5000;
export const MAX_STORAGE = 5_000_000_000;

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

const reject = (code: UiErrorCode, detail: string | null = null): Promise<never> => Promise.reject(uiError(code, detail));
export const copy = <T>(value: T): T => parseJson(stringifyJson(value)) as T;

/** An id argument as the demo's numbers (NaN for anything that is no id). */
export const num = (id: unknown): number => {
	const value = toId(id);
	return value === null ? NaN : Number(value);
};

function loadSettings(): Record<string, JsonValue> {
	try {
		const parsed = parseJson(globalThis.localStorage?.getItem(DEMO_SETTINGS_KEY) ?? 'null');
		if (isJsonObject(parsed)) return parsed;
	} catch {
		// unreadable storage counts as empty
	}
	return { version: 1 };
}

/** Where a stored file is used. */
export type DemoUsage = FileUsage;

/** A message's attachment as its message carries it. */
export type DemoAttachment = NonNullable<Message['attachments']>[number];

export interface DemoInstance {
	info: AccountInfo;
	state: ServerView;
	usages: Map<number, DemoUsage[]>;
	sessions: SessionInfo[];
	messages: Map<number, Message[]>;
	bots: Bot[] | null;
	log: ModerationEntry[];
}

export interface StoredFile {
	record: FileMeta;
	usages: DemoUsage[];
	contents: Uint8Array | null;
}

function channel(id: number, name: string, kind: 'text' | 'voice', category: number | null, voice: number[] = []): ChannelView {
	return { id, name, kind, permissions: ALL_PERMISSIONS, voice_members: voice, category, overrides: [] };
}

function member(fields: Partial<MemberView> & Pick<MemberView, 'user' | 'username'>): MemberView {
	return {
		display_name: null,
		about: null,
		bot: false,
		owner: false,
		color: null,
		roles: [30],
		scoped_roles: [],
		hoist: 30,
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
export function seed(name: string, username: string, now: number) {
	const state: ServerView = {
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
			max_emojis: 200,
			sounds: {}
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
	const messages = new Map<number, Message[]>([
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
	const usages = new Map<number, DemoUsage[]>([
		[50, [{ type: 'attachment', channel: 20, message: 900 }]],
		[51, [{ type: 'emoji', emoji: 60 }]]
	]);
	const sessions: SessionInfo[] = [
		{ id: 70, created_ms: now - 9 * DAY, current: false },
		{ id: 71, created_ms: now, current: true }
	];
	return { state, messages, usages, sessions };
}

/** Every channel list of a view: each category's, the uncategorized ones and the conversations. */
export function channelLists(state: ServerView): ChannelView[][] {
	return [...state.categories.map((c) => c.channels), state.uncategorized, state.conversations];
}

export function findChannel(state: ServerView, id: number): ChannelView | undefined {
	for (const list of channelLists(state)) {
		const found = list.find((c) => c.id === id);
		if (found) return found;
	}
	return undefined;
}

export function removeFromVoice(state: ServerView, user: Id): void {
	for (const list of channelLists(state)) {
		for (const c of list) c.voice_members = c.voice_members.filter((u) => u !== user);
	}
	delete state.voice_states[idText(user)];
}

/** Member roles, hoist and colour after a role change, then the role order. */
export function recomputeRoles(state: ServerView): void {
	const order = state.roles.map((r) => r.id);
	const byId = new Map(state.roles.map((r) => [idText(r.id), r]));
	for (const m of state.members) {
		m.roles = order.filter((id) => m.roles.includes(id));
		m.hoist = m.roles[0] ?? null;
		m.color = m.roles.map((id) => byId.get(idText(id))!.color).find((c) => c) ?? null;
	}
	state.roles.sort((a, b) => b.position - a.position || compareIds(a.id, b.id));
	state.manageable_roles = state.roles.map((r) => r.id);
}

export function randomBytes(n: number): Uint8Array {
	const bytes = new Uint8Array(n);
	globalThis.crypto.getRandomValues(bytes);
	return bytes;
}

export function hostWithPort(address: string): string {
	try {
		return new URL(address).host;
	} catch {
		return address;
	}
}

export function createWorld() {
	const settings = loadSettings();
	const instances = new Map<InstanceId, DemoInstance>();
	// the next ids handed out
	const w = { nextInstance: 1, nextObject: FIRST_OBJECT_ID, nextFile: FIRST_FILE_ID };
	const attachmentRegistry = new Map<number, DemoAttachment>();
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
		for (const handler of stateHandlers) handler(id, copy(inst.state));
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

	const memberOf = (inst: DemoInstance, user: unknown): MemberView => {
		const found = inst.state.members.find((m) => m.user === num(user));
		if (!found) throw uiError('not_found');
		return found;
	};
	const meOf = (inst: DemoInstance): MemberView => {
		const found = inst.state.members.find((m) => m.user === inst.state.me);
		if (!found) throw uiError('not_found');
		return found;
	};

	const botsOf = (inst: DemoInstance): Bot[] => {
		if (inst.bots === null) {
			const now = Date.now();
			inst.bots = [
				{
					id: w.nextObject++,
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

	const addLog = (inst: DemoInstance, action: ModerationAction, target: { user: Id; username: string }, reason: string | null) => {
		const entry: ModerationEntry = { action, user: target.user, username: target.username, actor: inst.state.me, created_ms: Date.now() };
		if (reason !== null) entry.reason = reason;
		inst.log.unshift(entry);
	};

	const trimmedOrNull = (text: string | null | undefined) => {
		const t = (text ?? '').trim();
		return t === '' ? null : t;
	};

	const checkEmojiName = (inst: DemoInstance, name: string, except: Id | null) => {
		if (!EMOJI_NAME.test(name)) throw uiError('invalid_input', name);
		if (inst.state.emojis.some((e) => e.name === name && e.id !== except)) throw uiError('conflict', name);
	};
	const sortEmoji = (inst: DemoInstance) => {
		const collator = new Intl.Collator(globalThis.navigator?.language);
		inst.state.emojis.sort((a, b) => collator.compare(a.name, b.name));
	};

	const preview = (serverUrl: string, invite: string | null | undefined): ServerPreview => {
		const address = normaliseServerAddress(serverUrl);
		const result: ServerPreview = {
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


	/** Stores a message in its channel's history and hands it to the message handlers. */
	function deliver(id: InstanceId, inst: DemoInstance, message: Message): void {
		const channel = num(message.channel);
		const list = inst.messages.get(channel) ?? [];
		list.push(message);
		inst.messages.set(channel, list);
		for (const handler of messageHandlers) handler(id, copy(message));
	}

	/** The instance's files, created on first use from its view at that moment. */
	const storeOf = (instance: InstanceId): Map<number, StoredFile> => {
		const id = num(instance);
		const inst = instances.get(id);
		if (!inst) throw uiError('not_connected');
		let store = fileStores.get(id);
		if (!store) {
			store = new Map();
			for (const record of inst.state.files) {
				store.set(num(record.id), { record: copy(record), usages: copy(inst.usages.get(num(record.id)) ?? []), contents: null });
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

	return Object.assign(w, {
		settings,
		instances,
		attachmentRegistry,
		fileStores,
		stateHandlers,
		messageHandlers,
		reactionHandlers,
		connectionHandlers,
		settingsHandlers,
		saveSettings,
		emitState,
		on,
		change,
		memberOf,
		meOf,
		botsOf,
		addLog,
		trimmedOrNull,
		checkEmojiName,
		sortEmoji,
		preview,
		sync,
		deliver,
		storeOf,
		known,
		withStore
	});
}

export type DemoWorld = ReturnType<typeof createWorld>;
