import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientStore, connectionLabel, HISTORY_WINDOW, IDLE_WINDOW, KEPT_HISTORIES, PAGE_SIZE, instanceColor, instanceName, PALETTE, type Message, type ServerView } from '../../src/lib/stores/client.svelte';
import { Preferences } from '../../src/lib/stores/preferences.svelte';
import { readSounds, SoundPlayer, type AudioOutput } from '../../src/lib/stores/sounds';
import { NOTICE_LONG_MS, NOTICE_SHORT_MS, Overlays, UiState } from '../../src/lib/stores/ui.svelte';
import { deferred, fakeApi, info, memoryStorage } from './store-fixtures';
import { channel, member, serverView } from './view-fixtures';

const view = (extra: Partial<ServerView> = {}): ServerView =>
	serverView({
		conversations: [channel(26, 'Wenke', { members: [1, 2] })],
		categories: [
			{ id: 10, name: 'Text', channels: [channel(22, 'Lobby', { kind: 'voice' }), channel(20, 'allgemein')], overrides: [] },
			{ id: 11, name: 'Mehr', channels: [channel(21, 'offtopic')], overrides: [] }
		],
		members: [member(1, 'anna'), member(2, 'wenke', { display_name: 'Wenke' })],
		...extra
	});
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
		emit('state', 1, view({ categories: [{ id: 10, name: 'Text', channels: [channel(20, 'allgemein')], overrides: [] }] }));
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
		const withConversation = view({ conversations: [channel(30, 'Neu', { members: [1, 2] })] });
		emit('state', 1, withConversation);
		expect([store.pending, store.selected]).toEqual([null, 30]);

		store.selectWhenReady(31);
		store.open(null);
		emit('state', 1, view({ conversations: [channel(31, 'Neu', { members: [1, 2] })] }));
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
		const kept = 1300 - HISTORY_WINDOW;
		expect(ids('20')).toEqual(Array.from({ length: HISTORY_WINDOW }, (_, i) => kept + i));
		expect(store.complete['20']).toBeUndefined();
		api.fetchMessages.mockResolvedValueOnce(page(kept - 50, 50));
		await store.loadOlder(20);
		expect(api.fetchMessages.mock.calls.at(-1)).toEqual([1, 20, kept]);
		expect(ids('20').slice(0, 2)).toEqual([kept - 50, kept - 49]);
		// a window that is not full is left alone
		store.keepNewest(20);
		expect(ids('20')).toHaveLength(HISTORY_WINDOW + PAGE_SIZE);
	});

	it('a smaller window drops down to it at once; the next older page is the one dropped last', async () => {
		const { store, api, emit } = setup();
		api.connect.mockResolvedValue({ info: info(1), view: view() });
		await store.connect({} as any);
		await flush();
		for (let id = 1200 - IDLE_WINDOW - PAGE_SIZE; id < 1200; id++) emit('message', 1, msg(id, 20, 2));
		const ids = () => store.messages['20'].map((m) => m.id as number);
		// within a page above the window nothing goes
		expect(ids()).toHaveLength(IDLE_WINDOW + PAGE_SIZE);
		expect(store.keepNewest(20, IDLE_WINDOW)).toBe(false);
		emit('message', 1, msg(1200, 20, 2));
		expect(store.keepNewest(20, IDLE_WINDOW)).toBe(true);
		expect(ids()).toEqual(Array.from({ length: IDLE_WINDOW }, (_, i) => 1151 + i));
		expect(store.complete['20']).toBeUndefined();
		api.fetchMessages.mockResolvedValueOnce(page(1101, 50));
		await store.loadOlder(20);
		expect(api.fetchMessages.mock.calls.at(-1)).toEqual([1, 20, 1151]);
		expect(ids()).toEqual(Array.from({ length: IDLE_WINDOW + 50 }, (_, i) => 1101 + i));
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
		expect(store.messages['20'].map((m) => m.id)).toEqual(Array.from({ length: HISTORY_WINDOW }, (_, i) => 1400 - HISTORY_WINDOW + i));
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
