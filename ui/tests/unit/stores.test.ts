import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientStore, connectionLabel, HISTORY_WINDOW, KEPT_HISTORIES, PAGE_SIZE, instanceColor, instanceName, PALETTE, type Message, type ServerView } from '../../src/lib/stores/client.svelte';
import { Preferences } from '../../src/lib/stores/preferences.svelte';
import { readSounds, SoundPlayer, type AudioOutput } from '../../src/lib/stores/sounds';
import { guardedStorage } from '../../src/lib/stores/storage';
import { NOTICE_LONG_MS, NOTICE_SHORT_MS, Overlays, UiState } from '../../src/lib/stores/ui.svelte';

/** A promise with its settle functions, to decide the order of replies. */
function deferred<T = any>() {
	let resolve!: (value: T) => void;
	let reject!: (error: unknown) => void;
	const promise = new Promise<T>((a, b) => {
		resolve = a;
		reject = b;
	});
	return { promise, resolve, reject };
}

/** Storage in memory, shaped like the web view's. */
function memoryStorage(initial: Record<string, string> = {}) {
	const map = new Map(Object.entries(initial));
	return {
		map,
		storage: guardedStorage({
			getItem: (k: string) => map.get(k) ?? null,
			setItem: (k: string, v: string) => void map.set(k, v),
			removeItem: (k: string) => void map.delete(k)
		} as Storage)
	};
}

function fakeApi() {
	const handlers: Record<string, ((...args: any[]) => void)[]> = {};
	const on = (name: string) => (handler: (...args: any[]) => void) => void (handlers[name] ??= []).push(handler);
	const api = {
		demo: false,
		restore: vi.fn(async (): Promise<any> => []),
		connect: vi.fn(),
		disconnect: vi.fn(async () => null),
		getState: vi.fn((_id: number): Promise<any> => new Promise(() => {})),
		reconnectInstance: vi.fn(async () => null),
		fetchMessages: vi.fn(async (..._args: any[]): Promise<any> => []),
		notify: vi.fn(async () => false),
		settingsGet: vi.fn(async (): Promise<any> => ({ version: 1 })),
		settingsSet: vi.fn(async (_section: string, values: any): Promise<any> => values),
		onState: on('state'),
		onMessage: on('message'),
		onReaction: on('reaction'),
		onConnection: on('connection'),
		onSettingsChanged: on('settings')
	};
	const emit = (name: string, ...args: any[]) => (handlers[name] ?? []).forEach((h) => h(...args));
	return { api, emit };
}

const view = (extra: Partial<ServerView> = {}): ServerView => ({
	me: 1,
	name: 'Mosaik',
	conversations: [{ id: 26, name: 'Wenke', kind: 'text', members: [1, 2] }],
	categories: [
		{ id: 10, name: 'Text', channels: [{ id: 22, name: 'Lobby', kind: 'voice' }, { id: 20, name: 'allgemein', kind: 'text' }] },
		{ id: 11, name: 'Mehr', channels: [{ id: 21, name: 'offtopic', kind: 'text' }] }
	],
	uncategorized: [],
	members: [
		{ user: 1, username: 'anna' },
		{ user: 2, username: 'wenke', display_name: 'Wenke' }
	],
	...extra
});
const info = (id: number, server_url = `https://s${id}.example.org`) => ({ id, server_url, username: 'anna', name: null, remembered: true });
const msg = (id: number, channel: number, author: number, extra: Partial<Message> = {}): Message => ({
	id,
	channel,
	author,
	body: { kind: 'plaintext', data: 'x' },
	timestamp_ms: 0,
	...extra
});
const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(options: { storage?: Record<string, string>; focus?: boolean } = {}) {
	const { api, emit } = fakeApi();
	const { storage, map } = memoryStorage(options.storage);
	const preferences = new Preferences({ api: api as any, storage });
	const uiState = new UiState(storage, preferences, 1280);
	const overlays = new Overlays();
	const played: [number, string][] = [];
	const store = new ClientStore({
		api: api as any,
		storage,
		preferences,
		uiState,
		overlays,
		translate: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
		hasFocus: () => options.focus ?? true,
		playSound: (instance, event) => played.push([instance, event])
	});
	return { api, emit, store, preferences, uiState, overlays, storage: map, played };
}

describe('start', () => {
	it('with nothing saved: ready, nothing active, no instances', async () => {
		const { store } = setup();
		await store.init();
		expect([store.ready, store.active, store.instances.length]).toEqual([true, null, 0]);
	});

	it('a stored active key whose login is gone opens nothing', async () => {
		const { api, store } = setup({ storage: { 'orvanta.active': 'https://weg.example.org|anna' } });
		api.restore.mockResolvedValue([info(1)]);
		await store.init();
		expect(store.active).toBe(null);
	});

	it('reopens the stored login and asks each view once, without waiting', async () => {
		const { api, store } = setup({ storage: { 'orvanta.active': 'https://s2.example.org|anna' } });
		api.restore.mockResolvedValue([info(1), info(2)]);
		await store.init();
		expect(api.getState.mock.calls).toEqual([[1], [2]]);
		expect(store.instances.map((e) => e.connection.state)).toEqual(['connecting', 'connecting']);
		expect(store.active).toBe(2);
	});

	it('a failing restore still makes the store ready with an empty list and reports the error', async () => {
		const { api, store } = setup();
		api.restore.mockRejectedValue({ code: 'internal', detail: null });
		await expect(store.init()).rejects.toEqual({ code: 'internal', detail: null });
		expect([store.ready, store.instances.length]).toEqual([true, 0]);
	});

	// the first view of a restored login may come from the get_state answer or from a state event
	it.each(['answer first', 'event first'])('race of the first view: %s', async (order) => {
		const { api, emit, store } = setup({ storage: { 'orvanta.active': 'https://s1.example.org|anna' } });
		const answer = deferred();
		api.restore.mockResolvedValue([info(1)]);
		api.getState.mockReturnValue(answer.promise);
		api.fetchMessages.mockResolvedValue([msg(5, 20, 2)]);
		await store.init();
		const fromAnswer = view({ name: 'Antwort' });
		const fromEvent = view({ name: 'Ereignis' });
		if (order === 'answer first') {
			answer.resolve(fromAnswer);
			await flush();
			emit('state', 1, fromEvent);
		} else {
			emit('state', 1, fromEvent);
			answer.resolve(fromAnswer);
		}
		await flush();
		const entry = store.instance(1)!;
		expect(entry.connection).toEqual({ state: 'connected' });
		expect(entry.view!.name).toBe('Ereignis');
		expect(entry.selected).toBe(20);
		// the active instance's channel is loaded exactly once
		expect(api.fetchMessages.mock.calls).toEqual([[1, 20, null]]);
		expect(entry.messages['20'].map((m) => m.id)).toEqual([5]);
	});
});

describe('selection', () => {
	async function withView() {
		const s = setup();
		s.api.connect.mockResolvedValue({ info: info(1), view: view() });
		await s.store.connect({ serverUrl: 'x', username: 'anna', password: '', register: false, remember: true });
		await flush();
		s.api.fetchMessages.mockClear();
		return s;
	}

	it('connect opens the first text channel (not the conversation, not the voice room)', async () => {
		const { store, storage } = await withView();
		expect([store.active, store.selected, store.channel?.name]).toEqual([1, 20, 'allgemein']);
		expect(storage.get('orvanta.active')).toBe('https://s1.example.org|anna');
	});

	it('a state event that removes the selected channel moves to the first channel without loading', async () => {
		const { store, emit, api } = await withView();
		await store.select(21);
		api.fetchMessages.mockClear();
		emit('state', 1, view({ categories: [{ id: 10, name: 'Text', channels: [{ id: 20, name: 'allgemein', kind: 'text' }] }] }));
		expect(store.selected).toBe(20);
		expect(api.fetchMessages).not.toHaveBeenCalled();
		expect(store.instance(1)!.connection).toEqual({ state: 'connected' });
	});

	it.each([
		[20, 1, 21],
		[21, 1, 26],
		[26, -1, 21],
		[null, 1, 26],
		[null, -1, 21]
	])('from %s, step %s opens %s (order: conversations, categories)', async (from, step, to) => {
		const { store } = await withView();
		store.instance(1)!.selected = from;
		store.selectRelative(step);
		expect(store.selected).toBe(to);
	});

	it('selectWhenReady waits for the view that holds the channel, opening it only while active', async () => {
		const { store, emit } = await withView();
		store.selectWhenReady(30);
		expect(store.pending).toEqual({ instance: 1, channel: 30 });
		emit('state', 1, view());
		expect(store.pending).not.toBe(null);
		const withConversation = view({ conversations: [{ id: 30, name: 'Neu', kind: 'text', members: [1, 2] }] });
		emit('state', 1, withConversation);
		expect([store.pending, store.selected]).toEqual([null, 30]);

		store.selectWhenReady(31);
		store.open(null);
		emit('state', 1, view({ conversations: [{ id: 31, name: 'Neu', kind: 'text', members: [1, 2] }] }));
		expect(store.pending).toBe(null);
		expect(store.instance(1)!.selected).toBe(30);
	});

	it('opening another instance clears the inspector member and the inline form', async () => {
		const { store, uiState } = await withView();
		uiState.member = 2;
		uiState.creating = { category: 10, kind: 'text' };
		store.open(1);
		expect(uiState.member).toBe(2);
		store.open(null);
		expect([uiState.member, uiState.creating]).toEqual([null, null]);
	});

	it('logout removes the entry only when the backend agrees', async () => {
		const { store, api, storage } = await withView();
		api.disconnect.mockRejectedValueOnce({ code: 'timeout', detail: null });
		await expect(store.logout(1)).rejects.toMatchObject({ code: 'timeout' });
		expect(store.instances).toHaveLength(1);
		await store.logout(1);
		expect([store.instances.length, store.active, storage.has('orvanta.active')]).toEqual([0, null, false]);
	});

	it('a rejected reconnect leaves the login disconnected with the error', async () => {
		const { store, api } = await withView();
		api.reconnectInstance.mockRejectedValueOnce({ code: 'unreachable', detail: null });
		await store.reconnect(1);
		expect(store.connection).toEqual({ state: 'disconnected', reason: { code: 'unreachable', detail: null } });
		expect(store.usable).toBe(false);
	});
});

describe('history', () => {
	const page = (from: number, count: number) => Array.from({ length: count }, (_, i) => msg(from + i, 20, 2));

	it('a full page leaves the channel incomplete; the next empty page completes it', async () => {
		const { store, api } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		api.fetchMessages.mockResolvedValueOnce(page(100, 50)).mockResolvedValueOnce([]);
		await store.connect({} as any);
		await flush();
		expect([store.messages['20'].length, store.complete['20']]).toEqual([50, undefined]);
		await store.loadOlder(20);
		expect(api.fetchMessages.mock.calls.at(-1)).toEqual([1, 20, 100]);
		expect(store.complete['20']).toBe(true);
	});

	it('keeps messages that arrived while loading after the older page, without duplicates', async () => {
		const { store, api, emit } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		const first = deferred();
		api.fetchMessages.mockReturnValueOnce(first.promise);
		await store.connect({} as any);
		emit('message', 1, msg(10, 20, 2));
		first.resolve([msg(8, 20, 2), msg(9, 20, 2), msg(10, 20, 2)]);
		await flush();
		expect(store.messages['20'].map((m) => m.id)).toEqual([8, 9, 10]);
	});

	it('bounds a history that keeps growing and loads the dropped part again on request', async () => {
		const { store, api, emit } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		api.fetchMessages.mockResolvedValueOnce(page(100, 50)).mockResolvedValueOnce([msg(21, 21, 2)]);
		await store.connect({} as any);
		await flush();
		await store.select(21);
		store.select(20);
		// 21 is off screen: it trims itself; 20 is on screen and waits for the log.
		for (let id = 1000; id < 1300; id++) {
			emit('message', 1, msg(id, 20, 2));
			emit('message', 1, msg(id, 21, 2));
		}
		const ids = (channel: string) => store.messages[channel].map((m) => m.id as number);
		expect(ids('20')).toHaveLength(350);
		expect(ids('21').length).toBeLessThanOrEqual(HISTORY_WINDOW + PAGE_SIZE);
		expect(ids('21').at(-1)).toBe(1299);
		store.keepNewest(20);
		expect(ids('20')).toEqual(Array.from({ length: HISTORY_WINDOW }, (_, i) => 1100 + i));
		expect(store.complete['20']).toBeUndefined();
		api.fetchMessages.mockResolvedValueOnce(page(1050, 50));
		await store.loadOlder(20);
		expect(api.fetchMessages.mock.calls.at(-1)).toEqual([1, 20, 1100]);
		expect(ids('20').slice(0, 2)).toEqual([1050, 1051]);
		// a window that is not full is left alone
		store.keepNewest(20);
		expect(ids('20')).toHaveLength(HISTORY_WINDOW + PAGE_SIZE);
	});

	it('keeps the lists of the channels shown last; one left longer ago is given up and loads its newest page again', async () => {
		const channels = [20, 21, 26, 22];
		expect(channels.length).toBeGreaterThan(KEPT_HISTORIES);
		const { store, api, emit } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		api.fetchMessages.mockImplementation(async (_instance: number, channel: number) => [msg(channel * 100, channel, 2)]);
		await store.connect({} as any);
		await flush();
		for (const channel of channels) await store.select(channel);
		expect(Object.keys(store.messages).sort()).toEqual(['21', '22', '26']);
		// the given-up channel still counts what arrives, but keeps no list
		emit('message', 1, msg(1, 20, 2));
		expect([store.messages['20'], store.unread(20)]).toEqual([undefined, 1]);
		api.fetchMessages.mockClear();
		await store.select(20);
		expect(api.fetchMessages.mock.calls).toEqual([[1, 20, null]]);
		expect(store.messages['20'].map((m) => m.id)).toEqual([2000]);
		expect(Object.keys(store.messages).sort()).toEqual(['20', '22', '26']);
		// going back to one of the kept ones asks for nothing
		await store.select(26);
		expect(api.fetchMessages.mock.calls).toHaveLength(1);
	});

	it('a list left while scrolled back keeps only its newest window', async () => {
		const { store, api, emit } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		await store.connect({} as any);
		await flush();
		for (let id = 1000; id < 1400; id++) emit('message', 1, msg(id, 20, 2));
		expect(store.messages['20']).toHaveLength(400);
		await store.select(21);
		expect(store.messages['20'].map((m) => m.id)).toEqual(Array.from({ length: HISTORY_WINDOW }, (_, i) => 1200 + i));
	});

	it('a page that arrives for a list given up meanwhile is dropped', async () => {
		const { store, api } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		await store.connect({} as any);
		await flush();
		const slow = deferred();
		api.fetchMessages.mockReturnValueOnce(slow.promise);
		const loading = store.select(21);
		for (const channel of [26, 22, 20]) await store.select(channel);
		slow.resolve([msg(5, 21, 2)]);
		await loading;
		expect(store.messages['21']).toBeUndefined();
	});

	it('a failed load rejects and leaves an empty, incomplete history', async () => {
		const { store, api } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		await store.connect({} as any);
		await flush();
		api.fetchMessages.mockRejectedValue({ code: 'forbidden', detail: null });
		await expect(store.select(21)).rejects.toMatchObject({ code: 'forbidden' });
		expect([store.messages['21'], store.complete['21']]).toEqual([[], undefined]);
	});
});

describe('unread, mentions and notices', () => {
	async function twoLogins(focus = true, notifications?: Record<string, unknown>) {
		const s = setup({ focus });
		if (notifications) s.preferences.data = { notifications };
		s.api.connect.mockResolvedValueOnce({ info: info(1), view: view() }).mockResolvedValueOnce({ info: info(2), view: view() });
		await s.store.connect({} as any);
		await s.store.connect({} as any); // instance 2 is active now
		await flush();
		return s;
	}
	const counters = (s: Awaited<ReturnType<typeof twoLogins>>, id: number) => {
		const e = s.store.instance(id)!;
		return { unread: { ...e.unread }, mentions: { ...e.mentions } };
	};

	it.each([
		['a message in a never opened channel changes only the counters', msg(1, 21, 2), { unread: { '21': 1 }, mentions: {} }, []],
		['an own message from another device does not count', msg(1, 21, 1), { unread: {}, mentions: {} }, []],
		['an explicit mention counts', msg(1, 21, 2, { mentions: [1] }), { unread: { '21': 1 }, mentions: { '21': 1 } }, [[1, 'mention']]],
		['@everyone counts', msg(1, 21, 2, { mention_everyone: true }), { unread: { '21': 1 }, mentions: { '21': 1 } }, [[1, 'mention']]],
		['own @everyone does not', msg(1, 21, 1, { mention_everyone: true }), { unread: {}, mentions: {} }, []]
	])('%s', async (_name, message, expected, sounds) => {
		const s = await twoLogins();
		s.emit('message', 1, message);
		expect(counters(s, 1)).toEqual(expected);
		expect(s.store.instance(1)!.messages['21']).toBeUndefined();
		expect(s.played).toEqual(sounds);
	});

	it('@everyone is no mention for a muted login, an explicit mention still is', async () => {
		const s = await twoLogins(true, { mutedEveryone: ['https://s1.example.org|anna', 7] });
		s.emit('message', 1, msg(1, 21, 2, { mention_everyone: true }));
		s.emit('message', 1, msg(2, 21, 2, { mention_everyone: true, mentions: [1] }));
		expect(counters(s, 1)).toEqual({ unread: { '21': 2 }, mentions: { '21': 1 } });
	});

	it('a mention elsewhere tries the desktop notification, then shows an info notice', async () => {
		const s = await twoLogins();
		s.emit('message', 1, msg(1, 21, 2, { mentions: [1] }));
		await flush();
		const text = 'chat.mentionedBy {"name":"Wenke","channel":"offtopic","server":"Mosaik"}';
		expect(s.api.notify).toHaveBeenCalledWith('Mosaik', text);
		expect(s.overlays.notices.map((n) => [n.text, n.kind])).toEqual([[text, 'info']]);
	});

	it('a mention on screen in a window without focus notifies without the in-app fallback', async () => {
		const s = await twoLogins(false);
		s.emit('message', 2, msg(1, 20, 2, { mentions: [1] }));
		await flush();
		expect(s.api.notify).toHaveBeenCalledTimes(1);
		expect(s.overlays.notices).toEqual([]);
		expect(counters(s, 2)).toEqual({ unread: {}, mentions: {} });
		expect(s.store.messages['20'].map((m) => m.id)).toEqual([1]);
	});

	it('desktop notifications off: the notice is shown without asking the backend', async () => {
		const s = await twoLogins(true, { desktop: false });
		s.emit('message', 1, msg(1, 21, 2, { mentions: [1] }));
		await flush();
		expect(s.api.notify).not.toHaveBeenCalled();
		expect(s.overlays.notices).toHaveLength(1);
	});

	it('opening a channel clears its counters', async () => {
		const s = await twoLogins();
		s.emit('message', 2, msg(1, 21, 2, { mentions: [1] }));
		expect([s.store.unread(21), s.store.mentioned(21), s.store.unreadTotal(s.store.current!)]).toEqual([1, 1, 1]);
		await s.store.select(21);
		expect([s.store.unread(21), s.store.mentioned(21)]).toEqual([0, 0]);
	});
});

describe('reactions', () => {
	async function loaded(reactions: any[] | undefined) {
		const s = setup();
		s.api.connect.mockResolvedValue({ info: info(1), view: view() });
		s.api.fetchMessages.mockResolvedValue([msg(5, 20, 2, reactions ? { reactions } : {})]);
		await s.store.connect({} as any);
		await flush();
		return s;
	}
	it.each([
		['a new emoji is appended at the end', [{ emoji: 'a', users: [2] }], { user: 1, emoji: 'b', added: true }, [{ emoji: 'a', users: [2] }, { emoji: 'b', users: [1] }]],
		['a missing list is created', undefined, { user: 1, emoji: 'a', added: true }, [{ emoji: 'a', users: [1] }]],
		['a user is not added twice', [{ emoji: 'a', users: [1] }], { user: 1, emoji: 'a', added: true }, [{ emoji: 'a', users: [1] }]],
		['removing the last user removes the entry', [{ emoji: 'a', users: [1] }, { emoji: 'b', users: [2] }], { user: 1, emoji: 'a', added: false }, [{ emoji: 'b', users: [2] }]],
		['removing one of two users keeps the entry', [{ emoji: 'a', users: [1, 2] }], { user: 2, emoji: 'a', added: false }, [{ emoji: 'a', users: [1] }]]
	])('%s', async (_name, before, change, after) => {
		const s = await loaded(before);
		s.emit('reaction', 1, { channel: 20, message: 5, ...change });
		expect(JSON.parse(JSON.stringify(s.store.messages['20'][0].reactions))).toEqual(after);
	});

	it('a reaction on a message that is not loaded changes nothing', async () => {
		const s = await loaded(undefined);
		s.emit('reaction', 1, { channel: 21, message: 5, user: 1, emoji: 'a', added: true });
		s.emit('reaction', 1, { channel: 20, message: 6, user: 1, emoji: 'a', added: true });
		expect(s.store.messages['20'][0].reactions).toBeUndefined();
	});
});

describe('instance presentation', () => {
	it.each([
		['the view name first', { name: 'Alt' }, { name: 'Neu' }, 'Neu'],
		['then the saved name', { name: 'Alt' }, null, 'Alt'],
		['then host and port', { server_url: 'https://chat.example.org:8443' }, null, 'chat.example.org:8443'],
		['an address that does not parse as itself', { server_url: 'kaputt' }, null, 'kaputt']
	])('name: %s', (_name, infoPart, viewPart, name) => {
		const entry = { info: { ...info(1), ...infoPart }, view: viewPart as any };
		expect(instanceName(entry)).toBe(name);
	});

	it.each([
		[{ state: 'connected' }, false, { key: 'status.connected', tone: 'success' }],
		[{ state: 'connected' }, true, { key: 'status.demo', tone: 'success' }],
		[{ state: 'connecting' }, false, { key: 'status.connecting', tone: 'muted' }],
		[{ state: 'reconnecting', reason: null }, false, { key: 'status.reconnecting', tone: 'warning' }],
		[{ state: 'disconnected', reason: null }, true, { key: 'status.disconnected', tone: 'danger' }]
	] as const)('connection %j (demo %s)', (connection, demo, label) => {
		expect(connectionLabel({ connection: connection as any }, demo)).toEqual(label);
	});
});

describe('instance colour', () => {
	it('follows the hash of the instance key and never picks limestone', () => {
		// "a|b": h = (97·31 + 124)·31 + 98 = 97 159, and 97 159 mod 9 = 4
		expect(instanceColor({ server_url: 'a', username: 'b' })).toBe(PALETTE[4]);
		// large keys wrap modulo 2^32 instead of losing precision
		const long = { server_url: 'https://' + 'z'.repeat(200), username: 'anna' };
		let h = 0n;
		for (const ch of 'https://' + 'z'.repeat(200) + '|anna') h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
		expect(instanceColor(long)).toBe(PALETTE[Number(h % 9n)]);
		const seen = new Set<string>();
		for (let i = 0; i < 500; i++) seen.add(instanceColor({ server_url: `https://s${i}.example.org`, username: 'x'.repeat(i % 40) }));
		expect(seen.has('lime')).toBe(false);
		expect(seen.size).toBe(9);
	});
});

describe('overlays', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	it.each([
		['danger', undefined, NOTICE_LONG_MS],
		['info', undefined, NOTICE_SHORT_MS],
		['success', undefined, NOTICE_SHORT_MS],
		['success', { label: 'Rückgängig', run: () => {} }, NOTICE_LONG_MS]
	] as const)('a %s notice (action %j) lives %i ms', (kind, action, lifetime) => {
		const overlays = new Overlays();
		overlays.notify('eins', kind, action);
		vi.advanceTimersByTime(lifetime - 1);
		expect(overlays.notices).toHaveLength(1);
		vi.advanceTimersByTime(1);
		expect(overlays.notices).toHaveLength(0);
	});

	it('ids count up; dismiss removes at once', () => {
		const overlays = new Overlays();
		const ids = [overlays.notify('a'), overlays.notify('b'), overlays.notify('c', 'info')];
		overlays.dismiss(ids[1]);
		expect(overlays.notices.map((n) => [n.id, n.kind])).toEqual([
			[1, 'danger'],
			[3, 'info']
		]);
	});

	it('a second question answers the first with no, a second prompt the first with null', async () => {
		const overlays = new Overlays();
		const first = overlays.ask({ title: 'eins' });
		const second = overlays.ask({ title: 'zwei' });
		overlays.answer(true);
		expect([await first, await second, overlays.confirmation]).toEqual([false, true, null]);
		const p1 = overlays.prompt({ title: 'a' });
		const p2 = overlays.prompt({ title: 'b' });
		overlays.submit('Text');
		expect([await p1, await p2]).toEqual([null, 'Text']);
	});
});

describe('preferences', () => {
	function prefs(all: unknown, storage: Record<string, string> = {}) {
		const { api, emit } = fakeApi();
		api.settingsGet.mockResolvedValue(all);
		const mem = memoryStorage(storage);
		const root = { dataset: {} as Record<string, string>, style: { props: {} as Record<string, string>, setProperty(k: string, v: string) { this.props[k] = v; } } };
		const regions: unknown[] = [];
		const media: Record<string, { matches: boolean; listeners: ((e: any) => void)[] }> = {};
		const matchMedia = (q: string) => {
			media[q] ??= { matches: false, listeners: [] };
			return { matches: media[q].matches, addEventListener: (_: string, l: any) => media[q].listeners.push(l) } as any;
		};
		const p = new Preferences({ api: api as any, storage: mem.storage, root: root as any, matchMedia, onRegion: (s) => regions.push(s) });
		const system = (q: string, matches: boolean) => media[q].listeners.forEach((l) => l({ matches }));
		return { p, api, emit, root, storage: mem.map, regions, system };
	}

	it('keeps only object members as sections', async () => {
		const { p } = prefs({ version: 1, system: { tray: true }, list: [1], text: 'x' });
		await p.load();
		expect(p.data).toEqual({ system: { tray: true } });
		expect(p.loaded).toBe(true);
	});

	it.each([
		[{ fontScale: 1.2, theme: 'blue', density: 'compact', memberColors: 'ja' }, { fontScale: 1, theme: 'system', density: 'compact', memberColors: true }],
		[{ fontScale: 1.25, theme: 'light' }, { fontScale: 1.25, theme: 'light', density: 'normal', memberColors: true }]
	])('appearance %j reads as %j', async (appearance, expected) => {
		const { p } = prefs({ appearance });
		await p.load();
		expect(p.appearance).toEqual(expected);
	});

	it('writes a null key as removal and keeps the backend answer', async () => {
		const { p, api } = prefs({ system: { tray: true, debugLog: true } });
		await p.load();
		api.settingsSet.mockResolvedValueOnce({ debugLog: true, fromBackend: 1 });
		await p.set('system', { tray: null });
		expect(api.settingsSet).toHaveBeenCalledWith('system', { tray: null });
		expect(p.data.system).toEqual({ debugLog: true, fromBackend: 1 });
	});

	it('a failed write rejects and keeps the attempted change until the next change event', async () => {
		const { p, api, emit } = prefs({});
		await p.load();
		api.settingsSet.mockRejectedValueOnce({ code: 'internal', detail: null });
		await expect(p.set('sounds', { volume: 10 })).rejects.toMatchObject({ code: 'internal' });
		expect(p.data.sounds).toEqual({ volume: 10 });
		emit('settings', 'sounds', { volume: 60 });
		expect(p.data.sounds).toEqual({ volume: 60 });
	});

	it.each([
		['legacy language moves to region when unset', {}, { 'orvanta.language': 'en' }, [['region', { language: 'en' }]]],
		['legacy language is only removed when region has one', { region: { language: 'de' } }, { 'orvanta.language': 'en' }, []],
		['legacy light theme is written when unset', {}, { 'orvanta.theme': 'light' }, [['appearance', { theme: 'light' }]]],
		['legacy dark theme is only removed', {}, { 'orvanta.theme': 'dark' }, []],
		['legacy theme does not override a stored theme', { appearance: { theme: 'dark' } }, { 'orvanta.theme': 'light' }, []]
	])('%s', async (_name, all, storage, writes) => {
		const s = prefs(all, storage);
		await s.p.load();
		expect(s.api.settingsSet.mock.calls).toEqual(writes);
		expect([s.storage.has('orvanta.language'), s.storage.has('orvanta.theme')]).toEqual([false, false]);
	});

	it('sets the root attributes and remembers them; a system change re-applies without writing settings', async () => {
		const s = prefs({ appearance: { density: 'spacious', fontScale: 1.5, memberColors: false }, accessibility: { focusAlways: true } });
		await s.p.load();
		expect(s.root.dataset).toEqual({
			theme: 'light',
			density: 'spacious',
			memberColors: 'off',
			motion: 'full',
			contrast: 'normal',
			focus: 'always',
			speakingIcon: 'off'
		});
		expect(s.root.style.props['--font-scale']).toBe('1.5');
		s.system('(prefers-color-scheme: dark)', true);
		s.system('(prefers-reduced-motion: reduce)', true);
		expect([s.root.dataset.theme, s.root.dataset.motion]).toEqual(['dark', 'reduced']);
		expect(JSON.parse(s.storage.get('orvanta.appearance')!)).toEqual({ data: { ...s.root.dataset }, fontScale: 1.5 });
		expect(s.api.settingsSet).not.toHaveBeenCalled();
	});

	it('before loading, nothing is applied unless an appearance section arrives', async () => {
		const s = prefs({});
		s.emit('settings', 'system', { tray: true });
		expect(s.root.dataset).toEqual({});
		s.emit('settings', 'appearance', { theme: 'dark' });
		expect(s.root.dataset.theme).toBe('dark');
	});

	it('toggling the theme writes the opposite of the theme in effect', async () => {
		const s = prefs({});
		await s.p.load();
		await s.p.toggleTheme();
		expect(s.api.settingsSet).toHaveBeenLastCalledWith('appearance', { theme: 'dark' });
		await s.p.toggleTheme();
		expect(s.api.settingsSet).toHaveBeenLastCalledWith('appearance', { theme: 'light' });
	});

	it('hands the region section over once loaded and on each change', async () => {
		const s = prefs({ region: { language: 'en' } });
		s.emit('settings', 'region', { language: 'de' });
		expect(s.regions).toEqual([]);
		await s.p.load();
		s.emit('settings', 'region', { language: 'en', hourCycle: 'h12' });
		expect(s.regions).toEqual([{ language: 'en' }, { language: 'en', hourCycle: 'h12' }]);
	});
});

describe('ui state', () => {
	it.each([
		[1280, undefined, true],
		[1280, 'false', false],
		[899, 'true', false],
		[900, undefined, true]
	])('window %i with stored %s starts with the inspector %s', (width, stored, shown) => {
		const { storage } = memoryStorage(stored ? { 'orvanta.inspector': stored } : {});
		const { api } = fakeApi();
		const state = new UiState(storage, new Preferences({ api: api as any, storage }), width);
		expect(state.inspector).toBe(shown);
	});

	it('showing a member opens the inspector and remembers that', () => {
		const { storage, map } = memoryStorage({ 'orvanta.inspector': 'false' });
		const { api } = fakeApi();
		const state = new UiState(storage, new Preferences({ api: api as any, storage }), 1280);
		state.showMember(2);
		expect([state.member, state.inspector, map.get('orvanta.inspector')]).toEqual([2, true, 'true']);
	});
});

describe('sounds', () => {
	it.each([
		[{ volume: 63.4 }, 63],
		[{ volume: 140 }, 100],
		[{ volume: -3 }, 0],
		[{ volume: '63' }, 60],
		[{}, 60]
	])('volume of %j reads as %i', (section, volume) => {
		expect(readSounds(section).volume).toBe(volume);
	});

	it('drops unknown sources, events and own entries', () => {
		expect(readSounds({ source: 'laut', perServer: { a: 'off', b: 'laut' }, off: ['kick', 'nope', 3], own: { kick: 'k.ogg', nope: 'x', ban: 4 } })).toEqual({
			enabled: true,
			volume: 60,
			source: 'server',
			perServer: { a: 'off' },
			off: ['kick'],
			own: { kick: 'k.ogg' }
		});
	});

	function player(sounds: Record<string, unknown>, serverSounds: Record<string, number> | undefined = { mention: 77 }) {
		const { api } = fakeApi();
		const preferences = new Preferences({ api: api as any });
		preferences.data = { sounds };
		const log: string[] = [];
		const fileBytes = vi.fn(async (_i: number, file: any) => new Uint8Array([Number(file)]));
		const ownGet = vi.fn(async (event: string) => new Uint8Array([event.length]));
		const audio: AudioOutput = {
			play: vi.fn(async (url: string, volume: number) => void log.push(`play ${url} ${volume}`)),
			tone: (event, volume) => void log.push(`tone ${event} ${volume}`),
			urlFor: (bytes) => `blob:${bytes[0]}`,
			release: (url) => void log.push(`release ${url}`)
		};
		const p = new SoundPlayer({
			preferences,
			instance: (id) => (id === 1 ? { key: 'https://s1|anna', sounds: serverSounds } : id === 2 ? { key: 'https://s2|anna', sounds: undefined } : undefined),
			fileBytes,
			own: { get: ownGet, set: vi.fn(async () => null), remove: vi.fn(async () => null) },
			audio
		});
		return { p, log, fileBytes, ownGet, audio, preferences, api };
	}

	it.each([
		['server sound first', {}, 1, 'mention', ['play blob:77 0.6']],
		['own sound when the server has none', { own: { mention: 'm.ogg' } }, 2, 'mention', ['play blob:7 0.6']],
		['tone without any sound', {}, 2, 'kick', ['tone kick 0.6']],
		['source own skips the server sound', { source: 'own', volume: 30, own: { mention: 'm.ogg' } }, 1, 'mention', ['play blob:7 0.3']],
		['disabled', { enabled: false }, 1, 'mention', []],
		['event switched off', { off: ['mention'] }, 1, 'mention', []],
		['source off for this login only', { perServer: { 'https://s1|anna': 'off' } }, 1, 'mention', []],
		['another login still sounds', { perServer: { 'https://s1|anna': 'off' } }, 2, 'mention', ['tone mention 0.6']],
		['unknown instance', {}, 9, 'mention', []],
		['volume 0 still runs the tone', { volume: 0 }, 2, 'ban', ['tone ban 0']]
	])('%s', async (_name, settings, instance, event, expected) => {
		const s = player(settings);
		await s.p.playSound(instance, event);
		expect(s.log).toEqual(expected);
	});

	it('a server sound that cannot be fetched falls back to the own sound, and the failure is cached', async () => {
		const s = player({ own: { mention: 'm.ogg' } });
		s.fileBytes.mockRejectedValue({ code: 'not_found', detail: null });
		await s.p.playSound(1, 'mention');
		await s.p.playSound(1, 'mention');
		expect(s.log).toEqual(['play blob:7 0.6', 'play blob:7 0.6']);
		expect(s.fileBytes).toHaveBeenCalledTimes(1);
	});

	it('refused playback plays the tone instead', async () => {
		const s = player({});
		(s.audio.play as any).mockRejectedValueOnce(new Error('NotAllowedError'));
		await s.p.playSound(1, 'mention');
		expect(s.log).toEqual(['tone mention 0.6']);
	});

	it('an event switched off still previews', async () => {
		const s = player({ off: ['mention'], volume: 50 });
		await s.p.previewSound('mention', 'server', 1);
		await s.p.previewSound('mention', 'builtin', 1);
		expect(s.log).toEqual(['play blob:77 0.5', 'tone mention 0.5']);
	});

	describe('lookup limit', () => {
		beforeEach(() => vi.useFakeTimers());
		afterEach(() => vi.useRealTimers());

		it('a slow lookup gives the tone this time; its result is cached for the next play', async () => {
			const s = player({});
			const slow = deferred<any>();
			s.fileBytes.mockReturnValueOnce(slow.promise);
			const first = s.p.playSound(1, 'mention');
			await vi.advanceTimersByTimeAsync(999);
			expect(s.log).toEqual([]);
			await vi.advanceTimersByTimeAsync(1);
			await first;
			expect(s.log).toEqual(['tone mention 0.6']);
			slow.resolve(new Uint8Array([77]));
			await s.p.playSound(1, 'mention');
			expect(s.log).toEqual(['tone mention 0.6', 'play blob:77 0.6']);
			expect(s.fileBytes).toHaveBeenCalledTimes(1);
		});
	});

	it.each([
		[1048576, 'accepted'],
		[1048577, 'file_too_large']
	])('an own sound of %i bytes is %s', async (size, outcome) => {
		const s = player({ own: { kick: 'alt.ogg' } });
		const file = Object.assign(new Blob([new Uint8Array(size)]), { name: 'neu.ogg' });
		const result = await s.p.setOwnSound('mention', file).then(() => 'accepted', (e) => e.code);
		expect(result).toBe(outcome);
		if (outcome === 'accepted') expect(s.api.settingsSet).toHaveBeenCalledWith('sounds', { own: { kick: 'alt.ogg', mention: 'neu.ogg' } });
		else expect(s.api.settingsSet).not.toHaveBeenCalled();
	});

	it('setting an own sound drops the cached one so the new one is fetched', async () => {
		const s = player({ source: 'own', own: { mention: 'm.ogg' } });
		await s.p.playSound(1, 'mention');
		await s.p.setOwnSound('mention', Object.assign(new Blob(['x']), { name: 'n.ogg' }));
		s.preferences.data = { sounds: { source: 'own', own: { mention: 'n.ogg' } } };
		await s.p.playSound(1, 'mention');
		expect(s.ownGet).toHaveBeenCalledTimes(2);
		await s.p.removeOwnSound('mention');
		expect(s.api.settingsSet).toHaveBeenLastCalledWith('sounds', { own: {} });
	});
});

describe('stored files as page addresses', () => {
	it('fetches once per instance and file; a failed fetch is tried again', async () => {
		const { createFileUrls } = await import('../../src/lib/stores/files');
		const fetchBytes = vi
			.fn()
			.mockRejectedValueOnce({ code: 'not_found', detail: null })
			.mockResolvedValue(new Uint8Array([1]));
		const fileUrl = createFileUrls(fetchBytes, (_bytes, type) => `blob:${type}`);
		await expect(fileUrl(1, 50, 'image/webp')).rejects.toMatchObject({ code: 'not_found' });
		expect(await fileUrl(1, 50, 'image/webp')).toBe('blob:image/webp');
		expect(await fileUrl(1, 50, 'image/webp')).toBe('blob:image/webp');
		await fileUrl(2, 50, 'image/png');
		expect(fetchBytes.mock.calls).toEqual([
			[1, 50],
			[1, 50],
			[2, 50]
		]);
	});

	it('releases the URLs used longest ago once the bytes held pass the budget, and fetches those again when asked', async () => {
		const { createFileUrls } = await import('../../src/lib/stores/media');
		const fetchBytes = vi.fn(async (_instance: number, file: any) => new Uint8Array(file === 4 ? 250 : 100));
		let made = 0;
		const released: string[] = [];
		const fileUrl = createFileUrls(fetchBytes, () => `blob:${++made}`, (url) => released.push(url), 300);
		for (const file of [1, 2, 3]) await fileUrl(1, file, 'image/webp');
		// 1 is used again, so 2 is now the one used longest ago
		await fileUrl(1, 1, 'image/webp');
		expect(released).toEqual([]);
		await fileUrl(1, 4, 'image/webp');
		// 550 bytes held: the files used longest ago go until at most 300 remain
		expect(released).toEqual(['blob:2', 'blob:3', 'blob:1']);
		expect(await fileUrl(1, 4, 'image/webp')).toBe('blob:4');
		expect(await fileUrl(1, 2, 'image/webp')).toBe('blob:5');
		expect(fetchBytes.mock.calls.map((c) => c[1])).toEqual([1, 2, 3, 4, 2]);
	});

	it('a file larger than the budget is still shown, and released once another one comes', async () => {
		const { createFileUrls } = await import('../../src/lib/stores/media');
		const released: string[] = [];
		let made = 0;
		const fileUrl = createFileUrls(async (_i, file) => new Uint8Array(file === 1 ? 500 : 10), () => `blob:${++made}`, (url) => released.push(url), 300);
		expect(await fileUrl(1, 1, 'image/png')).toBe('blob:1');
		expect(released).toEqual([]);
		await fileUrl(1, 2, 'image/png');
		expect(released).toEqual(['blob:1']);
	});

	it.each([
		['image/png', true],
		['image/webp', true],
		['image/svg+xml', false],
		['application/pdf', false],
		['text/image/png', false]
	])('%s is shown inline: %s', async (type, shown) => {
		const { isDisplayableImage } = await import('../../src/lib/stores/files');
		expect(isDisplayableImage(type)).toBe(shown);
	});
});
