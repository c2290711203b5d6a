/**
 * The voice store: the page's mirror of the backend's one voice session, the
 * voice preferences of this device ("orvanta.voice"), joining, leaving and
 * re-joining rooms after a lost connection, the microphone test, and the
 * answers to "who in this room is muted, deafened, streaming, on camera or
 * speaking". In the browser demo it sends nothing and says so.
 */
import type { ConnectionStatus, InstanceId } from '$lib/bridge/api';
import type { ListedDevice, VoiceDevices } from '$lib/bridge/commands.gen';
import type { VoiceLevelEvent, VoiceStatusEvent } from '$lib/bridge/direct';
import { idText, isJsonObject, sameId, type Id } from '$lib/bridge/json';
import type { Member, ServerView, VoiceStateView } from '$lib/bridge/views';
import type { SafeStorage } from './storage';
import { VoiceSession, type VoiceMode, type VoiceStatus } from './voice-session.svelte';

export type { VoiceMode, VoiceNetwork, VoiceStatus } from './voice-session.svelte';

export const VOICE_STORAGE_KEY = 'orvanta.voice';
/** Waits before the re-join attempts, by the number of attempts made so far (the last repeats). */
export const REJOIN_LADDER_MS = [1000, 2000, 5000, 10000, 30000] as const;
/** The connection-lost sound plays at most once in this time per instance. */
export const LOST_SOUND_GAP_MS = 5000;
export const THRESHOLD_MIN = -70;
export const THRESHOLD_MAX = -10;
export const THRESHOLD_DEFAULT = -45;

export interface VoicePrefs {
	mode: VoiceMode;
	input: string | null;
	output: string | null;
	threshold: number;
	noiseSuppression: boolean;
	autoGain: boolean;
}

export type AudioDevice = ListedDevice;

export interface JoinArgs extends Omit<VoicePrefs, never> {
	instance: InstanceId;
	channel: Id;
	muted: boolean;
	deafened: boolean;
}

export interface TestArgs {
	input: string | null;
	output: string | null;
	/** The gate's level; null runs the test without a gate (push-to-talk). */
	threshold: number | null;
	noiseSuppression: boolean;
	autoGain: boolean;
}

export interface RejoinRecord {
	instance: InstanceId;
	channel: Id;
	muted: boolean;
	deafened: boolean;
	/** Join attempts made for this record. */
	attempt: number;
}

export type ConnectionState = 'connected' | 'reconnecting' | 'disconnected';

/** The backend's voice commands as the store calls them (absent in the browser demo). */
export interface VoiceCalls {
	join(args: JoinArgs): Promise<unknown>;
	leave(): Promise<unknown>;
	mute(muted: boolean): Promise<unknown>;
	deafen(deafened: boolean): Promise<unknown>;
	ptt(pressed: boolean): Promise<unknown>;
	mode(mode: VoiceMode): Promise<unknown>;
	threshold(threshold: number): Promise<unknown>;
	noiseSuppression(enabled: boolean): Promise<unknown>;
	autoGain(enabled: boolean): Promise<unknown>;
	testStart(args: TestArgs): Promise<unknown>;
	testStop(): Promise<unknown>;
	devices(): Promise<VoiceDevices>;
}

export interface VoiceStoreDeps {
	/** Null in the browser demo. */
	calls: VoiceCalls | null;
	storage: SafeStorage;
	onVoice: (handler: (event: VoiceStatusEvent) => void) => unknown;
	onVoiceLevel: (handler: (event: VoiceLevelEvent) => void) => unknown;
	onConnection: (handler: (instance: InstanceId, status: ConnectionStatus) => void) => unknown;
	/** Calls the handler when the page's window loses the focus. */
	onBlur: (handler: () => void) => unknown;
	/** The connection state the page knows for an instance whose events the store has not seen. */
	knownConnection: (instance: InstanceId) => ConnectionState | undefined;
	playSound: (instance: InstanceId, event: string) => void;
	errorText: (error: unknown) => string;
	translate: (key: string) => string;
	/** Reads a status text out when the screen-reader announcements are on. */
	announce: (text: string) => void;
	now: () => number;
}

/** A finite number clamped to -70..-10 dB; anything else is the default -45. */
export function clampThreshold(value: unknown): number {
	if (typeof value !== 'number' || !Number.isFinite(value)) return THRESHOLD_DEFAULT;
	return Math.min(THRESHOLD_MAX, Math.max(THRESHOLD_MIN, value));
}

/** The stored preferences laid over the defaults; an unreadable entry gives the defaults. */
export function readVoicePrefs(stored: unknown): VoicePrefs {
	const s: Record<string, unknown> = isJsonObject(stored) ? stored : {};
	const device = (value: unknown) => (typeof value === 'string' ? value : null);
	return {
		mode: s.mode === 'push_to_talk' ? 'push_to_talk' : 'voice_activity',
		input: device(s.input),
		output: device(s.output),
		threshold: clampThreshold(s.threshold),
		noiseSuppression: typeof s.noiseSuppression === 'boolean' ? s.noiseSuppression : true,
		autoGain: typeof s.autoGain === 'boolean' ? s.autoGain : true
	};
}

export type Tone = 'good' | 'fair' | 'poor' | 'unknown';
export type Measure = 'rtt_ms' | 'loss_percent' | 'jitter_ms';
/** Where a link measure becomes fair and poor. */
export const QUALITY_LIMITS: Record<Measure, { fair: number; poor: number }> = {
	rtt_ms: { fair: 120, poor: 250 },
	loss_percent: { fair: 1.5, poor: 5 },
	jitter_ms: { fair: 20, poor: 40 }
};

export function measureTone(measure: Measure, value: number | null): Tone {
	if (value === null) return 'unknown';
	const { fair, poor } = QUALITY_LIMITS[measure];
	return value >= poor ? 'poor' : value >= fair ? 'fair' : 'good';
}

/** The link's verdict: the worst tone of the three measures; unknown until the link is up. */
export function linkVerdict(status: VoiceStatus | null): Tone {
	if (!status || status.phase !== 'connected') return 'unknown';
	const tones = [
		measureTone('rtt_ms', status.rtt_ms),
		measureTone('loss_percent', status.network.loss_percent),
		measureTone('jitter_ms', status.network.jitter_ms)
	];
	for (const tone of ['poor', 'fair', 'good'] as const) if (tones.includes(tone)) return tone;
	return 'unknown';
}

export interface Presence {
	muted: boolean;
	deafened: boolean;
	streaming: boolean;
	video: boolean;
	speaking: boolean;
}

/** What `presence` reads of a server view. */
type PresenceView = Partial<Pick<ServerView, 'me' | 'voice_states'>> & {
	members?: readonly Pick<Member, 'user' | 'server_muted' | 'server_deafened'>[];
};

const NOT_CONNECTED = 'not_connected';
const CONNECTION_LOST = 'connection_lost';

const codeOf = (error: unknown) => (error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined);

export class VoiceStore extends VoiceSession {
	error = $state<string | null>(null);
	busy = $state(false);
	mode = $state<VoiceMode>('voice_activity');
	input = $state<string | null>(null);
	output = $state<string | null>(null);
	threshold = $state(THRESHOLD_DEFAULT);
	noiseSuppression = $state(true);
	autoGain = $state(true);
	inputs = $state.raw<AudioDevice[]>([]);
	outputs = $state.raw<AudioDevice[]>([]);
	testing = $state(false);
	level = $state<number | null>(null);
	levelOpen = $state(false);
	rejoin = $state.raw<RejoinRecord | null>(null);
	rejoinTimer: ReturnType<typeof setTimeout> | null = null;
	connections = $state.raw<Record<number, ConnectionState>>({});
	lostSoundAt: Record<number, number> = {};
	readonly demo: boolean;
	#deps: VoiceStoreDeps;

	constructor(deps: VoiceStoreDeps) {
		const calls = deps.calls;
		const none = () => Promise.resolve(null);
		super({
			onVoice: (handler) => (calls ? deps.onVoice(handler) : undefined),
			mute: (muted) => (calls ? calls.mute(muted) : none()),
			deafen: (deafened) => (calls ? calls.deafen(deafened) : none()),
			ptt: (pressed) => (calls ? calls.ptt(pressed) : none()),
			leave: () => (calls ? calls.leave() : none()),
			fail: () => {}
		});
		this.#deps = deps;
		this.demo = !calls;
		Object.assign(this, readVoicePrefs(deps.storage.getJson(VOICE_STORAGE_KEY)));
		if (calls) {
			deps.onVoiceLevel((event) => {
				this.level = typeof event.dbfs === 'number' ? event.dbfs : null;
				this.levelOpen = event.open === true;
			});
			deps.onConnection((instance, status) => this.#connection(instance, status));
			// after the blur's other handlers: a key held through the command table is released there once
			deps.onBlur(() =>
				setTimeout(() => {
					if (this.pttHeld) this.setPtt(false);
				})
			);
		}
	}

	get prefs(): VoicePrefs {
		const { mode, input, output, threshold, noiseSuppression, autoGain } = this;
		return { mode, input, output, threshold, noiseSuppression, autoGain };
	}

	#save(): void {
		// a refused write keeps the values for this page's lifetime
		this.#deps.storage.setJson(VOICE_STORAGE_KEY, this.prefs);
	}

	#fail(error: unknown): void {
		this.error = this.#deps.errorText(error);
	}

	protected override failed(error: unknown): void {
		this.#fail(error);
	}

	// ---- the session's events ----

	protected override receive(event: VoiceStatusEvent): void {
		const previous = this.status;
		super.receive(event);
		const status = this.status;
		if (status?.phase === 'connected') this.cancelRejoin();
		const wasUp = previous?.phase === 'connected';
		const isUp = status?.phase === 'connected';
		if (wasUp !== isUp) this.#deps.announce(this.#deps.translate(isUp ? 'voice.announceJoined' : 'voice.announceLeft'));

		if (!status && codeOf(event.error) === CONNECTION_LOST && (previous || this.rejoin)) {
			if (previous) this.#recordLoss(previous);
			else this.#schedule();
		} else if (event.error) {
			// a re-joined session that ends for another reason is a final failure, not a lost connection
			if (!status) this.cancelRejoin();
			this.#fail(event.error);
		}
	}

	#known(instance: InstanceId): ConnectionState | undefined {
		return this.connections[instance] ?? this.#deps.knownConnection(instance);
	}

	#recordLoss(lost: VoiceStatus): void {
		if (this.#known(lost.instance) === 'disconnected') return;
		if (!this.rejoin) this.#lostSound(lost.instance);
		this.rejoin = {
			instance: lost.instance,
			channel: lost.channel,
			muted: lost.muted,
			deafened: lost.deafened,
			attempt: this.rejoin?.attempt ?? 0
		};
		this.#schedule();
	}

	#schedule(delay?: number): void {
		this.#clearTimer();
		const attempt = this.rejoin?.attempt ?? 0;
		const wait = delay ?? REJOIN_LADDER_MS[Math.min(attempt, REJOIN_LADDER_MS.length - 1)];
		this.rejoinTimer = setTimeout(() => void this.#attempt(), wait);
	}

	#clearTimer(): void {
		if (this.rejoinTimer !== null) clearTimeout(this.rejoinTimer);
		this.rejoinTimer = null;
	}

	async #attempt(): Promise<void> {
		this.#clearTimer();
		const calls = this.#deps.calls;
		const record = this.rejoin;
		// without a connection the next "connected" event resumes
		if (!calls || !record || this.status || this.#known(record.instance) !== 'connected') return;
		const tried: RejoinRecord = { ...record, attempt: record.attempt + 1 };
		this.rejoin = tried;
		try {
			await calls.join(this.#joinArgs(tried.instance, tried.channel, tried.muted, tried.deafened));
		} catch (error) {
			if (this.rejoin !== tried) return;
			if (codeOf(error) === NOT_CONNECTED) {
				this.#schedule();
			} else {
				this.cancelRejoin();
				this.#fail(error);
			}
		}
	}

	#lostSound(instance: InstanceId): void {
		const now = this.#deps.now();
		const last = this.lostSoundAt[instance];
		if (last !== undefined && now - last < LOST_SOUND_GAP_MS) return;
		this.lostSoundAt[instance] = now;
		this.#deps.playSound(instance, 'disconnected');
	}

	#connection(instance: InstanceId, status: ConnectionStatus): void {
		const state: ConnectionState = status.state;
		const before = this.#known(instance);
		this.connections = { ...this.connections, [instance]: state };
		if (before === 'connected' && state === 'reconnecting') this.#lostSound(instance);
		if (this.rejoin && this.rejoin.instance === instance) {
			if (state === 'disconnected') this.cancelRejoin();
			else if (state === 'connected') this.#schedule(0);
		}
	}

	cancelRejoin(): void {
		this.#clearTimer();
		this.rejoin = null;
	}

	// ---- joining and leaving ----

	#joinArgs(instance: InstanceId, channel: Id, muted: boolean, deafened: boolean): JoinArgs {
		const { mode, threshold, noiseSuppression, autoGain, input, output } = this;
		return { instance, channel, mode, threshold, noiseSuppression, autoGain, input, output, muted, deafened };
	}

	async join(instance: InstanceId, channel: Id): Promise<void> {
		const calls = this.#deps.calls;
		if (!calls) {
			this.error = this.#deps.translate('voice.demo');
			return;
		}
		this.cancelRejoin();
		this.error = null;
		this.busy = true;
		if (this.testing) this.stopTest();
		try {
			await calls.join(this.#joinArgs(instance, channel, false, false));
		} catch (error) {
			this.#fail(error);
		} finally {
			this.busy = false;
		}
	}

	override leave(): void {
		const calls = this.#deps.calls;
		this.cancelRejoin();
		if (!calls) return;
		calls.leave().catch(() => {
			this.status = null;
			this.pttHeld = false;
		});
	}

	inRoom(instance: InstanceId | null, channel: Id): boolean {
		const status = this.status;
		return !!status && status.instance === instance && sameId(status.channel, channel);
	}

	speaking(instance: InstanceId | null, channel: Id, user: Id, me: Id | null | undefined): boolean {
		const status = this.status;
		if (!status || !this.inRoom(instance, channel)) return false;
		if (me !== null && me !== undefined && sameId(user, me)) return status.transmitting;
		return status.speaking.some((u) => sameId(u, user));
	}

	presence(view: PresenceView | null | undefined, instance: InstanceId | null, channel: Id, user: Id): Presence {
		const state: Partial<VoiceStateView> = view?.voice_states?.[idText(user)] ?? {};
		const presence: Presence = {
			muted: state.muted === true,
			deafened: state.deafened === true,
			streaming: state.streaming === true,
			video: state.video === true,
			speaking: this.speaking(instance, channel, user, view?.me)
		};
		const status = this.status;
		if (status && this.inRoom(instance, channel) && view?.me !== undefined && sameId(user, view.me)) {
			presence.muted = status.muted || status.deafened;
			presence.deafened = status.deafened;
		}
		const member = view?.members?.find((m) => sameId(m.user, user));
		if (member?.server_deafened === true) presence.deafened = true;
		if (presence.deafened || member?.server_muted === true) presence.muted = true;
		return presence;
	}

	// ---- steering ----

	/** Runs a steering call while a session runs in the desktop application. */
	#steer(call: (calls: VoiceCalls) => Promise<unknown>): void {
		const calls = this.#deps.calls;
		if (!calls || !this.status) return;
		call(calls).catch((error) => this.#fail(error));
	}

	/** Sends a processing change to a running session or microphone test; the backend takes it without either. */
	#tune(call: (calls: VoiceCalls) => Promise<unknown>): void {
		const calls = this.#deps.calls;
		if (!calls || (!this.status && !this.testing)) return;
		call(calls).catch((error) => this.#fail(error));
	}

	setMode(mode: VoiceMode): void {
		this.mode = mode;
		this.#save();
		this.#steer((calls) => calls.mode(mode));
		if (this.testing) void this.startTest();
	}

	setThreshold(db: number): void {
		this.threshold = clampThreshold(db);
		this.#save();
		const threshold = this.threshold;
		this.#tune((calls) => calls.threshold(threshold));
	}

	setNoiseSuppression(on: boolean): void {
		this.noiseSuppression = on;
		this.#save();
		this.#tune((calls) => calls.noiseSuppression(on));
	}

	setAutoGain(on: boolean): void {
		this.autoGain = on;
		this.#save();
		this.#tune((calls) => calls.autoGain(on));
	}

	/** Chooses the devices of the next join; a running microphone test restarts with them. */
	setDevices(input: string | null, output: string | null): void {
		this.input = input;
		this.output = output;
		this.#save();
		if (this.testing) void this.startTest();
	}

	// ---- microphone test and devices ----

	async startTest(): Promise<void> {
		const calls = this.#deps.calls;
		if (!calls) return;
		this.error = null;
		try {
			await calls.testStart({
				input: this.input,
				output: this.output,
				threshold: this.mode === 'voice_activity' ? this.threshold : null,
				noiseSuppression: this.noiseSuppression,
				autoGain: this.autoGain
			});
			this.testing = true;
		} catch (error) {
			this.#fail(error);
		}
	}

	stopTest(): void {
		if (!this.testing) return;
		this.testing = false;
		this.level = null;
		this.levelOpen = false;
		this.#deps.calls?.testStop().catch(() => {});
	}

	async loadDevices(): Promise<void> {
		const calls = this.#deps.calls;
		if (!calls) return;
		try {
			const reply = await calls.devices();
			this.inputs = reply.inputs;
			this.outputs = reply.outputs;
		} catch (error) {
			this.#fail(error);
		}
	}
}
