import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionStatus } from '../../src/lib/bridge/api';
import type { VoiceStatusEvent } from '../../src/lib/bridge/direct';
import type { VoiceStateView } from '../../src/lib/bridge/views';
import { member, serverView } from './view-fixtures';
import { gainOf, PeopleStore, personEntry, readPerson } from '../../src/lib/stores/people.svelte';
import { meterFill } from '../../src/lib/settings/voice';
import { memoryStorage } from './store-fixtures';
import { announcementText, roomChanges, roomsOf, type RoomState } from '../../src/lib/voice/announcements';
import {
	linkVerdict,
	readVoicePrefs,
	VoiceStore,
	type ConnectionState,
	type VoiceCalls,
	type VoiceStatus
} from '../../src/lib/stores/voice.svelte';

const rejection = (code: string) => Promise.reject({ code, detail: null });

/** A store with recording fake calls; `reply` decides each call's outcome by command name. */
function store(options: { demo?: boolean; storage?: Record<string, string>; known?: ConnectionState; announcements?: boolean } = {}) {
	const sent: [string, unknown][] = [];
	const sounds: [number, string][] = [];
	const spoken: string[] = [];
	const replies: Record<string, () => Promise<unknown>> = {};
	let clock = 0;
	let voice: (event: VoiceStatusEvent) => void = () => {};
	let level: (event: { dbfs: number; open: boolean }) => void = () => {};
	let connection: (instance: number, status: ConnectionStatus) => void = () => {};
	let blur: () => void = () => {};
	const call =
		(name: string) =>
		(arg?: unknown): Promise<unknown> => {
			sent.push([name, arg]);
			return replies[name]?.() ?? Promise.resolve(name === 'devices' ? { inputs: [], outputs: [] } : null);
		};
	const names = ['join', 'leave', 'mute', 'deafen', 'ptt', 'mode', 'threshold', 'noiseSuppression', 'autoGain', 'testStart', 'testStop', 'devices'];
	const calls = Object.fromEntries(names.map((n) => [n, call(n)])) as unknown as VoiceCalls;
	const { storage, map } = memoryStorage(options.storage);
	const voiceStore = new VoiceStore({
		calls: options.demo ? null : calls,
		storage,
		onVoice: (h) => (voice = h),
		onVoiceLevel: (h) => (level = h),
		onConnection: (h) => (connection = h),
		onBlur: (h) => (blur = h),
		knownConnection: () => options.known ?? 'connected',
		playSound: (instance, event) => void sounds.push([instance, event]),
		errorText: (error) => `text:${(error as { code: string }).code}`,
		translate: (key) => key,
		announce: (text) => void spoken.push(text),
		now: () => clock
	});
	return {
		voice: voiceStore,
		sent,
		sounds,
		spoken,
		replies,
		map,
		names: () => sent.map(([name]) => name),
		advance: async (ms: number) => {
			clock += ms;
			await vi.advanceTimersByTimeAsync(ms);
		},
		emit: async (status: Partial<VoiceStatus> | null, error: { code: string } | null = null) => {
			voice({ instance: 1, status: status as never, error: error as never });
			await Promise.resolve();
		},
		level: (dbfs: number, open: boolean) => level({ dbfs, open }),
		connection: (instance: number, state: ConnectionState) =>
			connection(instance, (state === 'connected' ? { state } : { state, reason: { code: 'x', detail: null } }) as ConnectionStatus),
		blur: () => blur()
	};
}

const SESSION: Partial<VoiceStatus> = { instance: 1, channel: 22, phase: 'connected', mode: 'voice_activity', muted: true, deafened: false };
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('stored voice preferences', () => {
	it.each([
		['missing', undefined, { threshold: -45, noiseSuppression: true, autoGain: true, mode: 'voice_activity' }],
		['not an object', [1, 2], { threshold: -45, noiseSuppression: true }],
		['threshold below the range', { threshold: -90 }, { threshold: -70 }],
		['threshold above the range', { threshold: -5 }, { threshold: -10 }],
		['threshold as text', { threshold: '-30' }, { threshold: -45 }],
		['threshold inside', { threshold: -33.5 }, { threshold: -33.5 }],
		['switches of another type', { noiseSuppression: 0, autoGain: 'no' }, { noiseSuppression: true, autoGain: true }],
		['switches off', { noiseSuppression: false, autoGain: false }, { noiseSuppression: false, autoGain: false }],
		['devices and mode', { mode: 'push_to_talk', input: 'mic-2', output: 7 }, { mode: 'push_to_talk', input: 'mic-2', output: null }],
		['unknown mode', { mode: 'always' }, { mode: 'voice_activity' }]
	])('%s', (_name, stored, expected) => {
		expect(readVoicePrefs(stored)).toMatchObject(expected);
	});

	it('an unreadable entry starts with the defaults; every change rewrites the whole entry', () => {
		const t = store({ storage: { 'orvanta.voice': '{not json' } });
		expect(t.voice.prefs).toEqual({ mode: 'voice_activity', input: null, output: null, threshold: -45, noiseSuppression: true, autoGain: true });
		t.voice.setThreshold(-100);
		t.voice.setDevices('mic', null);
		expect(JSON.parse(t.map.get('orvanta.voice')!)).toEqual({
			mode: 'voice_activity',
			input: 'mic',
			output: null,
			threshold: -70,
			noiseSuppression: true,
			autoGain: true
		});
	});
});

describe('joining and steering', () => {
	it('joins with the stored preferences and unmuted; a failure becomes the error and clears busy', async () => {
		const t = store({ storage: { 'orvanta.voice': JSON.stringify({ mode: 'push_to_talk', threshold: -50, autoGain: false, input: 'mic' }) } });
		t.replies.join = () => rejection('audio_device');
		const joining = t.voice.join(1, 22);
		expect(t.voice.busy).toBe(true);
		await joining;
		expect(t.sent).toEqual([
			[
				'join',
				{ instance: 1, channel: 22, mode: 'push_to_talk', threshold: -50, noiseSuppression: true, autoGain: false, input: 'mic', output: null, muted: false, deafened: false }
			]
		]);
		expect(Object.keys(t.sent[0][1] as object)).toEqual(['instance', 'channel', 'mode', 'threshold', 'noiseSuppression', 'autoGain', 'input', 'output', 'muted', 'deafened']);
		expect(t.voice.error).toBe('text:audio_device');
		expect(t.voice.busy).toBe(false);
	});

	it('in the browser demo nothing is sent and joining says so', async () => {
		const t = store({ demo: true });
		await t.voice.join(1, 22);
		await t.voice.startTest();
		t.voice.setThreshold(-20);
		expect(t.voice.demo).toBe(true);
		expect(t.voice.error).toBe('voice.demo');
		expect(t.sent).toEqual([]);
	});

	it('steering commands go out only while a session runs; processing changes also reach a running test', async () => {
		const t = store();
		t.voice.toggleMute();
		t.voice.setMode('push_to_talk');
		t.voice.setThreshold(-30);
		t.voice.setNoiseSuppression(false);
		expect(t.sent).toEqual([]);
		await t.voice.startTest();
		t.voice.setAutoGain(false);
		t.voice.setThreshold(-200);
		expect(t.sent.slice(1)).toEqual([
			['autoGain', false],
			['threshold', -70]
		]);
		t.voice.stopTest();
		await t.emit(SESSION);
		t.sent.length = 0;
		t.voice.toggleMute();
		t.voice.toggleDeafen();
		t.voice.setMode('voice_activity');
		t.voice.setPtt(true);
		expect(t.sent).toEqual([
			['mute', false],
			['deafen', true],
			['mode', 'voice_activity'],
			['ptt', true]
		]);
	});

	it('a failed steering call shows its text; a failed leave ends the session in the page', async () => {
		const t = store();
		await t.emit(SESSION);
		t.replies.mute = () => rejection('no_voice_session');
		t.replies.leave = () => rejection('no_voice_session');
		t.voice.toggleMute();
		await settle();
		expect(t.voice.error).toBe('text:no_voice_session');
		t.voice.leave();
		await settle();
		expect(t.voice.status).toBeNull();
	});

	it('a join stops the microphone test first; the test runs without a gate in push-to-talk and restarts on a mode change', async () => {
		const t = store();
		await t.voice.startTest();
		t.level(-30, true);
		expect([t.voice.level, t.voice.levelOpen]).toEqual([-30, true]);
		t.voice.setMode('push_to_talk');
		await settle();
		await t.voice.join(1, 22);
		expect(t.names()).toEqual(['testStart', 'testStart', 'testStop', 'join']);
		expect((t.sent[0][1] as { threshold: unknown }).threshold).toBe(-45);
		expect((t.sent[1][1] as { threshold: unknown }).threshold).toBeNull();
		expect([t.voice.testing, t.voice.level, t.voice.levelOpen]).toEqual([false, null, false]);
		// stopping twice sends one stop
		t.voice.stopTest();
		expect(t.names().filter((n) => n === 'testStop')).toHaveLength(1);
	});

	it('losing the window focus releases a held push-to-talk, and only a held one', async () => {
		const t = store();
		await t.emit({ ...SESSION, mode: 'push_to_talk' });
		t.blur();
		await settle();
		expect(t.sent).toEqual([]);
		t.voice.setPtt(true);
		t.blur();
		await settle();
		expect(t.sent).toEqual([
			['ptt', true],
			['ptt', false]
		]);
		expect(t.voice.pttHeld).toBe(false);
	});

	it('announces joining and leaving when the link comes up and goes', async () => {
		const t = store();
		await t.emit({ ...SESSION, phase: 'connecting' });
		await t.emit(SESSION);
		await t.emit({ ...SESSION, muted: false });
		await t.emit(null);
		expect(t.spoken).toEqual(['voice.announceJoined', 'voice.announceLeft']);
	});
});

describe('re-joining after a lost connection', () => {
	it('climbs the ladder on not_connected and rejoins with the lost mute state', async () => {
		const t = store();
		await t.emit({ ...SESSION, deafened: true });
		await t.emit(null, { code: 'connection_lost' });
		expect(t.voice.error).toBeNull();
		expect(t.voice.rejoin).toMatchObject({ instance: 1, channel: 22, muted: true, deafened: true, attempt: 0 });
		expect(t.sounds).toEqual([[1, 'disconnected']]);
		t.replies.join = () => rejection('not_connected');
		const attemptsAt: number[] = [];
		let elapsed = 0;
		for (const wait of [1000, 2000, 5000, 10000, 30000, 30000]) {
			await t.advance(wait - 1);
			expect(t.names().filter((n) => n === 'join')).toHaveLength(attemptsAt.length);
			await t.advance(1);
			elapsed += wait;
			attemptsAt.push(elapsed);
			expect(t.names().filter((n) => n === 'join')).toHaveLength(attemptsAt.length);
		}
		expect(t.voice.rejoin?.attempt).toBe(6);
		expect(t.sent[0][1]).toMatchObject({ instance: 1, channel: 22, muted: true, deafened: true });
		// another failure ends the re-join with its text
		t.replies.join = () => rejection('voice_rejected');
		await t.advance(30000);
		expect(t.voice.rejoin).toBeNull();
		expect(t.voice.error).toBe('text:voice_rejected');
		await t.advance(60000);
		expect(t.names().filter((n) => n === 'join')).toHaveLength(7);
	});

	it('waits for the connection: "connected" tries at once, "disconnected" cancels', async () => {
		const t = store();
		await t.emit(SESSION);
		t.connection(1, 'reconnecting');
		await t.emit(null, { code: 'connection_lost' });
		await t.advance(5000);
		expect(t.names()).toEqual([]);
		t.connection(1, 'connected');
		await settle();
		expect(t.names()).toEqual(['join']);
		// the new session is up: the record is dropped
		await t.emit(SESSION);
		expect(t.voice.rejoin).toBeNull();

		await t.emit(null, { code: 'connection_lost' });
		expect(t.voice.rejoin).not.toBeNull();
		t.connection(1, 'disconnected');
		expect(t.voice.rejoin).toBeNull();
		await t.advance(60000);
		expect(t.names()).toEqual(['join']);
	});

	it('a session lost on an instance already known as disconnected is not re-joined', async () => {
		const t = store({ known: 'disconnected' });
		await t.emit(SESSION);
		await t.emit(null, { code: 'connection_lost' });
		expect(t.voice.rejoin).toBeNull();
		expect(t.sounds).toEqual([]);
	});

	it('the lost sound plays once for a connection drop and the session loss within 5 s', async () => {
		const t = store();
		await t.emit(SESSION);
		t.connection(1, 'reconnecting');
		await t.advance(3000);
		await t.emit(null, { code: 'connection_lost' });
		expect(t.sounds).toEqual([[1, 'disconnected']]);
		t.connection(1, 'connected');
		await settle();
		await t.emit(SESSION);
		await t.advance(3000);
		t.connection(1, 'reconnecting');
		expect(t.sounds).toHaveLength(2);
	});

	it('without a session or pending re-join, connection_lost is an ordinary error; the user can cancel a re-join', async () => {
		const t = store();
		await t.emit(null, { code: 'connection_lost' });
		expect(t.voice.error).toBe('text:connection_lost');
		expect(t.voice.rejoin).toBeNull();
		await t.emit(SESSION);
		await t.emit(null, { code: 'connection_lost' });
		t.voice.cancelRejoin();
		await t.advance(60000);
		expect(t.names()).toEqual([]);
	});

	it('a re-joined session that is refused ends the re-join with its text', async () => {
		const t = store();
		await t.emit(SESSION);
		await t.emit(null, { code: 'connection_lost' });
		await t.advance(1000);
		expect(t.names()).toEqual(['join']);
		await t.emit({ ...SESSION, phase: 'connecting' });
		await t.emit(null, { code: 'voice_rejected' });
		expect(t.voice.rejoin).toBeNull();
		expect(t.voice.error).toBe('text:voice_rejected');
		await t.advance(60000);
		expect(t.names()).toEqual(['join']);
	});

	it('joining by hand cancels a pending re-join', async () => {
		const t = store();
		await t.emit(SESSION);
		await t.emit(null, { code: 'connection_lost' });
		await t.voice.join(1, 23);
		await t.advance(60000);
		expect(t.sent).toHaveLength(1);
		expect(t.sent[0][1]).toMatchObject({ channel: 23, muted: false });
	});
});

describe('presence and link quality', () => {
	const state = (flags: Partial<VoiceStateView>): VoiceStateView => ({ muted: false, deafened: false, streaming: false, video: false, ...flags });
	const view = serverView({
		me: 1,
		voice_states: { '1': state({}), '2': state({ streaming: true, video: true }), '3': state({ deafened: true }) },
		members: [member(1, 'ada'), member(2, 'bert', { server_muted: true }), member(3, 'cleo'), member(4, 'dora', { server_deafened: true })]
	});

	it.each([
		['own user: the session wins, deafened implies muted', 1, { muted: true, deafened: true, streaming: false, video: false, speaking: true }],
		['server-muted member keeps its streams', 2, { muted: true, deafened: false, streaming: true, video: true, speaking: true }],
		['deafened member counts as muted', 3, { muted: true, deafened: true, streaming: false, video: false, speaking: false }],
		['server-deafened member without a voice state', 4, { muted: true, deafened: true, streaming: false, video: false, speaking: false }]
	])('%s', async (_name, user, expected) => {
		const t = store();
		await t.emit({ ...SESSION, muted: false, deafened: true, transmitting: true, speaking: [2] });
		expect(t.voice.presence(view, 1, 22, user)).toEqual(expected);
	});

	it('outside the session room the view alone counts and nobody speaks', async () => {
		const t = store();
		await t.emit({ ...SESSION, deafened: true, transmitting: true, speaking: [2] });
		expect(t.voice.presence(view, 1, 23, 1)).toEqual({ muted: false, deafened: false, streaming: false, video: false, speaking: false });
		expect(t.voice.presence(view, 2, 22, 2).speaking).toBe(false);
	});

	const network = (loss: number | null, jitter: number | null) => ({ loss_percent: loss, jitter_ms: jitter, send_kbps: null, receive_kbps: null });
	it.each([
		['fair by round trip alone', 'connected', 130, network(null, 5), 'fair'],
		['still connecting', 'connecting', 10, network(0, 0), 'unknown'],
		['nothing measured', 'connected', null, network(null, null), 'unknown'],
		['poor loss wins over good round trip', 'connected', 20, network(5, 1), 'poor'],
		['just under every limit', 'connected', 119.9, network(1.49, 19.9), 'good'],
		['jitter at the poor limit', 'connected', 50, network(0, 40), 'poor']
	])('verdict: %s', (_name, phase, rtt, net, verdict) => {
		expect(linkVerdict({ ...(SESSION as VoiceStatus), phase: phase as 'connected', rtt_ms: rtt, network: net, speaking: [] })).toBe(verdict);
	});
});

describe('people settings', () => {
	it.each([
		['defaults', {}, { volume: 1, muted: false, alias: null }],
		['volume clamped', { volume: 3 }, { volume: 2, muted: false, alias: null }],
		['volume not a number', { volume: 'loud' }, { volume: 1, muted: false, alias: null }],
		['blank alias', { alias: '   ' }, { volume: 1, muted: false, alias: null }],
		['long alias', { alias: 'x'.repeat(40), muted: true }, { volume: 1, muted: true, alias: 'x'.repeat(32) }]
	])('reads %s', (_name, entry, expected) => {
		expect(readPerson(entry)).toEqual(expected);
	});

	it.each([
		['defaults remove the entry', { volume: 1, muted: false, alias: null }, null],
		['only what differs', { volume: 1.5, muted: false, alias: '  Bo ' }, { volume: 1.5, alias: 'Bo' }],
		['alias cut', { volume: 1, muted: true, alias: 'y'.repeat(40) }, { muted: true, alias: 'y'.repeat(32) }]
	])('writes %s', (_name, settings, expected) => {
		expect(personEntry(settings)).toEqual(expected);
	});

	it('gains list members whose gain is not 1, muted ones silent; keys name the server address', async () => {
		const section: Record<string, unknown> = {};
		const written: Record<string, unknown>[] = [];
		const people = new PeopleStore({
			section: () => section,
			write: async (values) => {
				written.push(values);
				for (const [k, v] of Object.entries(values)) {
					if (v === null) delete section[k];
					else section[k] = v;
				}
			},
			address: (instance) => (instance === 1 ? 'mosaik.example' : undefined),
			members: () => [{ user: 2 }, { user: 3 }, { user: 4 }],
			session: () => ({ instance: 1, channel: 22 })
		});
		await people.set(1, 2, { volume: 1.5, muted: true });
		await people.set(1, 3, { volume: 1.5 });
		await people.set(1, 4, { alias: 'Vier' });
		await people.set(9, 2, { volume: 0.5 });
		expect(people.gains(1)).toEqual([
			[2, 0],
			[3, 1.5]
		]);
		expect(gainOf(people.get(9, 2))).toBe(0.5);
		await people.set(1, 2, { volume: 1, muted: false });
		expect(written.at(-1)).toEqual({ 'mosaik.example#2': null });
		expect(Object.keys(section).sort()).toEqual(['9#2', 'mosaik.example#3', 'mosaik.example#4']);
		expect(people.get(null, 3)).toEqual({ volume: 1, muted: false, alias: null });
		expect(people.sessionKey).toBe('1:22');
	});

	it('names the aliases of the open server, made anew with each written section', async () => {
		// the settings store replaces a section on every write
		let section: Record<string, unknown> = { 'mosaik.example#7': { alias: ' Sieben ' }, 'other.example#7': { alias: 'Fremd' }, 'mosaik.example#8': { volume: 0.5 } };
		const people = new PeopleStore({
			section: () => section,
			write: async (values) => {
				section = { ...section, ...values };
			},
			address: (instance) => ({ 1: 'mosaik.example', 2: 'other.example' })[instance as number],
			members: () => [],
			session: () => null
		});
		expect([...people.aliases(1)]).toEqual([['7', 'Sieben']]);
		expect(people.aliases(1)).toBe(people.aliases(1));
		expect([...people.aliases(2)]).toEqual([['7', 'Fremd']]);
		expect(people.aliases(null).size).toBe(0);
		await people.set(1, 8, { alias: 'Acht' });
		expect([...people.aliases(1)].sort()).toEqual([
			['7', 'Sieben'],
			['8', 'Acht']
		]);
		await people.set(1, 7, { alias: '' });
		expect([...people.aliases(1)]).toEqual([['8', 'Acht']]);
	});
});

describe('level meter', () => {
	it.each([
		[null, 0],
		[-70, 0],
		[-90, 0],
		[-40, 0.5],
		[-10, 1],
		[0, 1],
		[Number.NaN, 0]
	])('level %s fills %s', (level, fill) => {
		expect(meterFill(level)).toBe(fill);
	});
});

describe('room announcements', () => {
	const state = (instance: number | null, rooms: Record<string, number[]>, me: number | null = 1): RoomState => ({
		instance,
		me,
		rooms: new Map(Object.entries(rooms))
	});
	const names: Record<number, string> = { 2: 'Bert', 3: 'Cleo', 4: 'Dora' };
	const text = (before: RoomState | null, after: RoomState) =>
		announcementText(
			roomChanges(before, after),
			(user) => names[user as number] ?? String(user),
			(key, values) => `${key}:${values!.count}:${values!.names}`,
			(items) => items.join(' & ')
		);

	it.each([
		['joins and leaves in the own room', state(1, { '22': [1, 2] }), state(1, { '22': [1, 3, 4] }), 'a11y.voice.joined:2:Cleo & Dora a11y.voice.left:1:Bert'],
		['another room is not announced', state(1, { '22': [1], '23': [2] }), state(1, { '22': [1], '23': [2, 3] }), ''],
		['the own arrival is not announced', state(1, { '22': [2] }), state(1, { '22': [1, 2, 3] }), ''],
		['the own departure is not announced', state(1, { '22': [1, 2] }), state(1, { '22': [2, 3] }), ''],
		['another instance than before', state(2, { '22': [1, 2] }), state(1, { '22': [1, 3] }), ''],
		['own user unknown', state(1, { '22': [1, 2] }, null), state(1, { '22': [1, 3] }, null), ''],
		['two rooms in one text', state(1, { '22': [1, 2], '23': [1] }), state(1, { '22': [1], '23': [1, 4] }), 'a11y.voice.left:1:Bert a11y.voice.joined:1:Dora']
	])('%s', (_name, before, after, expected) => {
		expect(text(before, after)).toBe(expected);
	});

	it('reads the rooms of a view, voice channels only', () => {
		const rooms = roomsOf([
			{ id: 20, kind: 'text', voice_members: [] },
			{ id: 22, kind: 'voice', voice_members: [1, 2] },
			{ id: 23, kind: 'voice', voice_members: [] }
		]);
		expect([...rooms]).toEqual([
			['22', [1, 2]],
			['23', []]
		]);
	});
});
