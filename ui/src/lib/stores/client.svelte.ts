/**
 * The page's one picture of everything it is connected to: the logins
 * (instances), the instance and channel on screen, each instance's latest
 * server view, the loaded message histories and the unread and mention
 * counters. Fed by the backend's state, message, reaction and connection
 * events; screens only read it and call its operations.
 */
import type { Api, ConnectionStatus, ConnectRequest, InstanceId, ReactionEvent, UiError } from '$lib/bridge/api';
import { memberName } from '$lib/bridge/constants';
import { idText, sameId, type Id } from '$lib/bridge/json';
import type { AccountInfo, Channel, Member, Message, Reaction, ServerView } from '$lib/bridge/views';
import { StorageKeys, type Preferences } from './preferences.svelte';
import type { SafeStorage } from './storage';
import type { Overlays, UiState } from './ui.svelte';

export type { AccountInfo, Channel, Member, Message, Reaction, ServerView };

export type Connection =
	| { state: 'connecting' }
	| { state: 'connected' }
	| { state: 'reconnecting' | 'disconnected'; reason: UiError | unknown };

/** Messages per page of history. */
export const PAGE_SIZE = 50;

/**
 * Messages a channel keeps while nobody reads further back: a channel left
 * open for hours would otherwise hold every message it ever received, and the
 * log every node. Beyond this plus a page the oldest are dropped; they load
 * again through "load older". Two pages: each drawn message costs the page
 * some 40 KB, and a busy channel's log costs processor time for every row
 * it draws.
 */
export const HISTORY_WINDOW = 2 * PAGE_SIZE;

/**
 * Messages the log on screen keeps while the window is idle: about what a
 * tall window shows. The rows above cost the page memory that the user is
 * not looking at; they load again through "load older".
 */
export const IDLE_WINDOW = PAGE_SIZE;

/**
 * Messages the log draws while it follows the newest: about what a tall
 * window shows. The rest of the channel's kept messages appear above them as
 * soon as the reader scrolls back or asks for older messages, without asking
 * the server again.
 */
export const FOLLOW_DRAWN = PAGE_SIZE;

/**
 * Channels of a login whose messages stay loaded: the one on screen and the
 * ones left most recently, so going back and forth between a few is
 * instant. A channel left longer ago gives its list up (its counters stay)
 * and loads its newest page again when opened.
 */
export const KEPT_HISTORIES = 3;

/** One login. The maps are keyed by the channel id's decimal text. */
export class InstanceEntry {
	info = $state() as AccountInfo;
	view = $state.raw<ServerView | null>(null);
	connection = $state.raw<Connection>({ state: 'connecting' });
	selected = $state<Id | null>(null);
	/**
	 * The cached messages of each channel. Plain values, not reactive copies:
	 * a channel's list and its messages are replaced, never changed in place,
	 * so the page's state holds no per-message proxies and signals.
	 */
	messages = $state.raw<Record<string, readonly Message[]>>({});
	complete = $state<Record<string, boolean>>({});
	unread = $state<Record<string, number>>({});
	mentions = $state<Record<string, number>>({});
	/** Keys of the channels shown, least recently shown first. */
	shown: string[] = [];

	constructor(info: AccountInfo, view: ServerView | null = null, connection: Connection = { state: 'connecting' }) {
		this.info = info;
		this.view = view;
		this.connection = connection;
		if (view) this.selected = firstChannel(view);
	}
}

/** Replaces (or, with undefined, drops) one channel's cached messages. */
function setHistory(entry: InstanceEntry, key: string, list: readonly Message[] | undefined): void {
	const next = { ...entry.messages };
	if (list === undefined) delete next[key];
	else next[key] = list;
	entry.messages = next;
}

/** Conversations, then the channels of each category in order, then the uncategorized ones. */
export function allChannels(view: ServerView | null | undefined): Channel[] {
	if (!view) return [];
	return [
		...(view.conversations ?? []),
		...(view.categories ?? []).flatMap((c) => c.channels),
		...(view.uncategorized ?? [])
	];
}

/** The first text channel (conversations left out), else the first channel, else null. */
export function firstChannel(view: ServerView | null | undefined): Id | null {
	const channels = allChannels(view).filter((c) => !c.members);
	return (channels.find((c) => c.kind === 'text') ?? channels[0])?.id ?? null;
}

/** Names a login across program runs: the server address as entered, "|" and the user name. */
export function instanceKey(info: Pick<AccountInfo, 'server_url' | 'username'>): string {
	return `${info.server_url}|${info.username}`;
}

/** Keys of the palette colours in palette order (the last one is the neutral limestone). */
export const PALETTE = ['terracotta', 'ochre', 'olive', 'verdigris', 'turquoise', 'lapis', 'amethyst', 'rose', 'carmine', 'lime'] as const;
export type PaletteColor = (typeof PALETTE)[number];

/** A stable palette colour for a login; the neutral limestone is never chosen. */
export function instanceColor(info: Pick<AccountInfo, 'server_url' | 'username'>): PaletteColor {
	const text = instanceKey(info);
	let h = 0;
	for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
	return PALETTE[h % 9];
}

export function instanceName(entry: Pick<InstanceEntry, 'info' | 'view'>): string {
	if (entry.view?.name) return entry.view.name;
	if (entry.info.name) return entry.info.name;
	try {
		return new URL(entry.info.server_url).host || entry.info.server_url;
	} catch {
		return entry.info.server_url;
	}
}

export type Tone = 'success' | 'muted' | 'warning' | 'danger';

/** Translation key and tone of an instance's connection state. */
export function connectionLabel(entry: Pick<InstanceEntry, 'connection'>, demo: boolean): { key: string; tone: Tone } {
	switch (entry.connection.state) {
		case 'connected':
			return { key: demo ? 'status.demo' : 'status.connected', tone: 'success' };
		case 'connecting':
			return { key: 'status.connecting', tone: 'muted' };
		case 'reconnecting':
			return { key: 'status.reconnecting', tone: 'warning' };
		default:
			return { key: 'status.disconnected', tone: 'danger' };
	}
}

export interface NotificationSettings {
	desktop: boolean;
	mutedEveryone: string[];
}

export function readNotifications(section: Record<string, unknown> | undefined): NotificationSettings {
	const s = section ?? {};
	return {
		desktop: typeof s.desktop === 'boolean' ? s.desktop : true,
		mutedEveryone: Array.isArray(s.mutedEveryone) ? s.mutedEveryone.filter((k): k is string => typeof k === 'string') : []
	};
}

/**
 * A cached message with one user's reaction added or removed: the same
 * message when nothing changes, else a new one (cached messages are never
 * changed in place).
 */
export function withReaction(message: Message, user: Id, emoji: string, added: boolean): Message {
	const reactions = message.reactions ?? [];
	const index = reactions.findIndex((r) => r.emoji === emoji);
	const had = index < 0 ? [] : reactions[index].users;
	if (had.some((u) => sameId(u, user)) === added) return message;
	const users = added ? [...had, user] : had.filter((u) => !sameId(u, user));
	let next: typeof reactions;
	if (index < 0) next = [...reactions, { emoji, users }];
	else if (users.length === 0) next = reactions.filter((_, i) => i !== index);
	else next = reactions.map((r, i) => (i === index ? { ...r, users } : r));
	return { ...message, reactions: next };
}

export interface ClientDeps {
	api: Pick<
		Api,
		| 'demo'
		| 'restore'
		| 'connect'
		| 'disconnect'
		| 'getState'
		| 'reconnectInstance'
		| 'fetchMessages'
		| 'notify'
		| 'onState'
		| 'onMessage'
		| 'onReaction'
		| 'onConnection'
	>;
	storage: SafeStorage;
	preferences: Preferences;
	uiState: UiState;
	overlays: Overlays;
	translate: (key: string, values?: Record<string, unknown>) => string;
	/** Whether the page's window has the focus. */
	hasFocus: () => boolean;
	/** Plays a notification sound (set once the sound player exists). */
	playSound?: (instance: InstanceId, event: string) => void;
}

export class ClientStore {
	ready = $state(false);
	instances = $state<InstanceEntry[]>([]);
	active = $state<InstanceId | null>(null);
	pending = $state.raw<{ instance: InstanceId; channel: Id } | null>(null);

	playSound: (instance: InstanceId, event: string) => void;
	#deps: ClientDeps;

	constructor(deps: ClientDeps) {
		this.#deps = deps;
		this.playSound = deps.playSound ?? (() => {});
		deps.api.onState((instance, view) => this.#onState(instance, view));
		deps.api.onMessage((instance, message) => this.#onMessage(instance, message));
		deps.api.onReaction((instance, reaction) => this.#onReaction(instance, reaction));
		deps.api.onConnection((instance, status) => this.#onConnection(instance, status));
	}

	// ---- derived ----

	get current(): InstanceEntry | null {
		return this.active === null ? null : (this.instance(this.active) ?? null);
	}
	get view(): ServerView | null {
		return this.current?.view ?? null;
	}
	get selected(): Id | null {
		return this.current?.selected ?? null;
	}
	get connection(): Connection {
		return this.current?.connection ?? { state: 'connected' };
	}
	get messages(): Record<string, readonly Message[]> {
		return this.current?.messages ?? {};
	}
	get complete(): Record<string, boolean> {
		return this.current?.complete ?? {};
	}
	get usable(): boolean {
		return !!this.view && this.connection.state !== 'disconnected';
	}
	get channels(): Channel[] {
		return allChannels(this.view);
	}
	get channel(): Channel | null {
		const selected = this.selected;
		return selected === null ? null : (this.channels.find((c) => sameId(c.id, selected)) ?? null);
	}
	get me(): Member | null {
		const view = this.view;
		return view?.members?.find((m) => sameId(m.user, view.me)) ?? null;
	}

	// ---- queries ----

	instance(id: InstanceId): InstanceEntry | undefined {
		return this.instances.find((e) => e.info.id === id);
	}
	member(user: Id): Member | undefined {
		return this.view?.members?.find((m) => sameId(m.user, user));
	}
	unread(channel: Id): number {
		return this.current?.unread[idText(channel)] ?? 0;
	}
	mentioned(channel: Id): number {
		return this.current?.mentions[idText(channel)] ?? 0;
	}
	unreadTotal(entry: InstanceEntry): number {
		return Object.values(entry.unread).reduce((a, b) => a + b, 0);
	}
	/** The active instance's id; throws when the overview is on screen. */
	activeInstance(): InstanceId {
		if (this.active === null) throw new Error(this.#deps.translate('errors.noInstanceOpen'));
		return this.active;
	}

	mentionsMe(entry: InstanceEntry, message: Message): boolean {
		const view = entry.view;
		if (!view || sameId(message.author, view.me)) return false;
		if (message.mentions?.some((u) => sameId(u, view.me))) return true;
		if (message.mention_everyone) {
			const { mutedEveryone } = readNotifications(this.#deps.preferences.data.notifications);
			return !mutedEveryone.includes(instanceKey(entry.info));
		}
		return false;
	}

	// ---- start ----

	/**
	 * Asks the backend for the saved logins, for a later `init`. A failure
	 * reaches `init`; until then it does not count as an unhandled rejection.
	 */
	requestSaved(): Promise<AccountInfo[]> {
		const saved = this.#deps.api.restore();
		saved.catch(() => {});
		return saved;
	}

	/**
	 * Reads the saved logins and asks each one's view. When the saved logins
	 * cannot be read the store still becomes ready with an empty list (so the
	 * first-login screen appears) and the error reaches the caller for its notice.
	 */
	async init(saved: Promise<AccountInfo[]> = this.requestSaved()): Promise<void> {
		let list: AccountInfo[];
		try {
			list = await saved;
		} catch (error) {
			this.ready = true;
			throw error;
		}
		this.instances = (Array.isArray(list) ? list : []).map((info) => new InstanceEntry(info));
		for (const entry of this.instances) {
			const id = entry.info.id;
			this.#deps.api.getState(id).then(
				(view) => {
					const current = this.instance(id);
					if (current && view && typeof view === 'object' && !current.view) this.#firstView(current, view);
				},
				() => {
					// the state event brings the view once the login is back
				}
			);
		}
		const key = this.#deps.storage.get(StorageKeys.active);
		this.ready = true;
		const reopen = key === null ? undefined : this.instances.find((e) => instanceKey(e.info) === key);
		if (reopen) this.open(reopen.info.id);
	}

	/** The first view of a restored login, by whichever way it came first. */
	#firstView(entry: InstanceEntry, view: ServerView): void {
		entry.view = view;
		if (view.name) entry.info.name = view.name;
		entry.connection = { state: 'connected' };
		if (entry.selected === null || !allChannels(view).some((c) => sameId(c.id, entry.selected))) {
			entry.selected = firstChannel(view);
		}
		if (this.active === entry.info.id) void this.select(entry.selected);
	}

	// ---- events ----

	#onState(instance: InstanceId, view: ServerView): void {
		const entry = this.instance(instance);
		if (!entry || !view || typeof view !== 'object') return;
		if (!entry.view) {
			this.#firstView(entry, view);
			this.#takePending(entry, view);
			return;
		}
		entry.view = view;
		entry.info.name = view.name;
		if (this.#takePending(entry, view)) return;
		if (entry.selected === null || !allChannels(view).some((c) => sameId(c.id, entry.selected))) {
			entry.selected = firstChannel(view);
		}
	}

	/** Opens the channel waiting for this view; true when there was one. */
	#takePending(entry: InstanceEntry, view: ServerView): boolean {
		const pending = this.pending;
		if (!pending || pending.instance !== entry.info.id) return false;
		if (!allChannels(view).some((c) => sameId(c.id, pending.channel))) return false;
		this.pending = null;
		if (this.active === entry.info.id) void this.select(pending.channel);
		return true;
	}

	#onMessage(instance: InstanceId, message: Message): void {
		const entry = this.instance(instance);
		if (!entry || !message) return;
		const key = idText(message.channel);
		const history = entry.messages[key];
		if (history && !history.some((m) => sameId(m.id, message.id))) setHistory(entry, key, [...history, message]);
		const onScreen = this.active === instance && entry.selected !== null && sameId(entry.selected, message.channel);
		// The log on screen trims itself while it follows the newest message;
		// a reader scrolled back keeps everything until they return.
		if (!onScreen) this.#trim(entry, key);
		const mentioned = this.mentionsMe(entry, message);
		if (onScreen) {
			if (mentioned && !this.#deps.hasFocus()) void this.notifyMention(entry, message, true);
		} else if (!entry.view || !sameId(message.author, entry.view.me)) {
			entry.unread[key] = (entry.unread[key] ?? 0) + 1;
			if (mentioned) {
				entry.mentions[key] = (entry.mentions[key] ?? 0) + 1;
				void this.notifyMention(entry, message, false);
			}
		}
		if (mentioned) this.playSound(instance, 'mention');
	}

	#onReaction(instance: InstanceId, reaction: ReactionEvent): void {
		const entry = this.instance(instance);
		const key = idText(reaction.channel);
		const history = entry?.messages[key];
		const index = history?.findIndex((m) => sameId(m.id, reaction.message)) ?? -1;
		if (!entry || !history || index < 0) return;
		const changed = withReaction(history[index], reaction.user, reaction.emoji, reaction.added);
		if (changed !== history[index]) setHistory(entry, key, history.map((m, i) => (i === index ? changed : m)));
	}

	#onConnection(instance: InstanceId, status: ConnectionStatus): void {
		const entry = this.instance(instance);
		if (entry) entry.connection = status;
	}

	/** Tells the user about a mention: desktop notification when allowed, else an in-app notice. */
	async notifyMention(entry: InstanceEntry, message: Message, noFallback: boolean): Promise<void> {
		const view = entry.view;
		const author = view?.members?.find((m) => sameId(m.user, message.author));
		const channel = allChannels(view).find((c) => sameId(c.id, message.channel));
		if (!view || !author || !channel) return;
		const text = this.#deps.translate('chat.mentionedBy', { name: memberName(author), channel: channel.name, server: view.name });
		if (readNotifications(this.#deps.preferences.data.notifications).desktop) {
			try {
				if ((await this.#deps.api.notify(view.name || 'Orvanta', text)) === true) return;
			} catch {
				// fall back to the notice
			}
		}
		if (!noFallback) this.#deps.overlays.notify(text, 'info');
	}

	// ---- operations ----

	async connect(request: ConnectRequest): Promise<void> {
		const reply = await this.#deps.api.connect(request);
		const entry = new InstanceEntry(reply.info, reply.view, { state: 'connected' });
		const index = this.instances.findIndex((e) => e.info.id === reply.info.id);
		if (index >= 0) this.instances[index] = entry;
		else this.instances.push(entry);
		this.open(reply.info.id);
	}

	async reconnect(instance: InstanceId): Promise<void> {
		const entry = this.instance(instance);
		if (entry) entry.connection = { state: 'connecting' };
		try {
			await this.#deps.api.reconnectInstance(instance);
		} catch (reason) {
			const still = this.instance(instance);
			if (still) still.connection = { state: 'disconnected', reason };
		}
	}

	open(instance: InstanceId | null): void {
		if (instance !== this.active) {
			this.#deps.uiState.member = null;
			this.#deps.uiState.creating = null;
		}
		this.active = instance;
		const entry = instance === null ? undefined : this.instance(instance);
		if (entry) this.#deps.storage.set(StorageKeys.active, instanceKey(entry.info));
		else if (instance === null) this.#deps.storage.remove(StorageKeys.active);
		if (entry?.view) void this.select(entry.selected ?? firstChannel(entry.view));
	}

	async logout(instance: InstanceId): Promise<void> {
		await this.#deps.api.disconnect(instance);
		this.instances = this.instances.filter((e) => e.info.id !== instance);
		if (this.active === instance) this.open(null);
	}

	/**
	 * Opens a channel of the current instance and clears its counters; a channel
	 * opened for the first time loads its newest page (the returned promise).
	 */
	select(channel: Id | null): Promise<void> | undefined {
		const entry = this.current;
		if (!entry) return undefined;
		const left = entry.selected;
		entry.selected = channel;
		// a list left while scrolled back held everything the reader loaded
		if (left !== null && (channel === null || !sameId(left, channel))) this.#trim(entry, idText(left));
		if (channel === null) return undefined;
		const key = idText(channel);
		delete entry.unread[key];
		delete entry.mentions[key];
		this.#keepRecent(entry, key);
		if (allChannels(entry.view).some((c) => sameId(c.id, channel)) && !entry.messages[key]) {
			setHistory(entry, key, []);
			return this.loadOlder(channel);
		}
		return undefined;
	}

	/** Opens the channel now when the view holds it, else as soon as a view does. */
	selectWhenReady(channel: Id): void {
		if (this.channels.some((c) => sameId(c.id, channel))) {
			void this.select(channel);
		} else if (this.active !== null) {
			this.pending = { instance: this.active, channel };
		}
	}

	/** Opens the channel `step` places away from the selected one, wrapping around. */
	selectRelative(step: number): void {
		const channels = this.channels;
		if (channels.length === 0) return;
		const selected = this.selected;
		const index = selected === null ? -1 : channels.findIndex((c) => sameId(c.id, selected));
		let next: number;
		if (index < 0) next = step > 0 ? step - 1 : channels.length + step;
		else next = index + step;
		next = ((next % channels.length) + channels.length) % channels.length;
		void this.select(channels[next].id);
	}

	/**
	 * Drops the oldest cached messages of a channel of the current instance
	 * beyond `window` (once they exceed it by a page); true when it dropped any.
	 */
	keepNewest(channel: Id, window = HISTORY_WINDOW): boolean {
		const entry = this.current;
		return entry ? this.#trim(entry, idText(channel), window) : false;
	}

	/** Marks `key` as shown last and gives up the lists of the channels shown longest ago. */
	#keepRecent(entry: InstanceEntry, key: string): void {
		entry.shown = [...entry.shown.filter((k) => k !== key), key];
		for (const old of entry.shown.splice(0, Math.max(0, entry.shown.length - KEPT_HISTORIES))) {
			if (old in entry.messages) setHistory(entry, old, undefined);
			delete entry.complete[old];
		}
	}

	#trim(entry: InstanceEntry, key: string, window = HISTORY_WINDOW): boolean {
		const history = entry.messages[key];
		if (!history || history.length <= window + PAGE_SIZE) return false;
		setHistory(entry, key, history.slice(history.length - window));
		delete entry.complete[key];
		return true;
	}

	/** Loads the next older page of a channel of the current instance. */
	async loadOlder(channel: Id): Promise<void> {
		const entry = this.current;
		if (!entry) return;
		const key = idText(channel);
		const had = entry.messages[key];
		const cached = had ?? [];
		const before = cached.length > 0 ? cached[0].id : null;
		const page: Message[] = await this.#deps.api.fetchMessages(entry.info.id, channel, before);
		// given up while the page was on its way (the reader went on through other channels)
		if (had !== undefined && entry.messages[key] === undefined) return;
		const list = Array.isArray(page) ? page : [];
		if (list.length < PAGE_SIZE) entry.complete[key] = true;
		const now = entry.messages[key] ?? [];
		const fresh = list.filter((m) => !now.some((c) => sameId(c.id, m.id)));
		setHistory(entry, key, [...fresh, ...now]);
	}
}
