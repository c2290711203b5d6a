/**
 * Notification sounds: the server's sound for an event, else the user's own,
 * else a built-in tone. Lookups are cached per page; playback never raises.
 */
import type { InstanceId } from '$lib/bridge/api';
import { soundEvents, type SoundEvent } from '$lib/bridge/constants';
import type { UiError } from '$lib/bridge/core';
import { MAX_OWN_SOUND_BYTES } from '$lib/bridge/direct';
import { isJsonObject, type Id } from '$lib/bridge/json';
import type { Preferences } from './preferences.svelte';

export type SoundSource = 'server' | 'own' | 'off';

export interface SoundSettings {
	enabled: boolean;
	volume: number;
	source: SoundSource;
	perServer: Record<string, SoundSource>;
	off: SoundEvent[];
	own: Partial<Record<SoundEvent, string>>;
}

const SOURCES: readonly SoundSource[] = ['server', 'own', 'off'];
const isEvent = (value: unknown): value is SoundEvent => soundEvents.some((event) => event === value);
const isSource = (value: unknown): value is SoundSource => SOURCES.some((source) => source === value);

export function readSounds(section: Record<string, unknown> | undefined): SoundSettings {
	const s = section ?? {};
	const volume = typeof s.volume === 'number' && Number.isFinite(s.volume) ? Math.min(100, Math.max(0, Math.round(s.volume))) : 60;
	const perServer: Record<string, SoundSource> = {};
	if (isJsonObject(s.perServer)) {
		for (const [key, value] of Object.entries(s.perServer)) if (isSource(value)) perServer[key] = value;
	}
	const own: Partial<Record<SoundEvent, string>> = {};
	if (isJsonObject(s.own)) {
		for (const [key, value] of Object.entries(s.own)) if (isEvent(key) && typeof value === 'string') own[key] = value;
	}
	return {
		enabled: typeof s.enabled === 'boolean' ? s.enabled : true,
		volume,
		source: isSource(s.source) ? s.source : 'server',
		perServer,
		off: Array.isArray(s.off) ? s.off.filter(isEvent) : [],
		own
	};
}

export type Wave = 'sine' | 'triangle' | 'square';

/** The built-in tone of each event: a wave form and notes of [frequency Hz, duration ms]. */
export const TONES: Record<SoundEvent, { wave: Wave; notes: [number, number][] }> = {
	voice_join: { wave: 'sine', notes: [[660, 90], [880, 130]] },
	voice_leave: { wave: 'sine', notes: [[880, 90], [660, 130]] },
	connected: { wave: 'sine', notes: [[523, 80], [659, 80], [784, 140]] },
	disconnected: { wave: 'sine', notes: [[784, 80], [659, 80], [523, 140]] },
	mute: { wave: 'triangle', notes: [[440, 90]] },
	unmute: { wave: 'triangle', notes: [[660, 90]] },
	deafen: { wave: 'triangle', notes: [[392, 70], [330, 110]] },
	undeafen: { wave: 'triangle', notes: [[495, 70], [660, 110]] },
	member_join: { wave: 'sine', notes: [[784, 90], [988, 160]] },
	kick: { wave: 'square', notes: [[294, 110], [220, 180]] },
	ban: { wave: 'square', notes: [[220, 140], [165, 260]] },
	mention: { wave: 'sine', notes: [[988, 70], [1319, 140]] }
};

/** Longest wait for a sound before the built-in tone plays instead. */
export const LOOKUP_LIMIT_MS = 1000;
/** The file chooser's filter for own sounds. */
export const OWN_SOUND_ACCEPT =
	'audio/mpeg,audio/ogg,audio/opus,audio/wav,audio/x-wav,audio/flac,audio/aac,audio/mp4,.mp3,.ogg,.opus,.wav,.flac,.m4a,.aac';

/** What the player needs of the web view's audio. */
export interface AudioOutput {
	/** Plays a sound file; rejects when playback is refused. */
	play(url: string, volume: number): Promise<void>;
	/** Plays a built-in tone. */
	tone(event: SoundEvent, volume: number): void;
	urlFor(bytes: Uint8Array): string;
	release(url: string): void;
}

export interface SoundDeps {
	preferences: Preferences;
	/** The login's `instanceKey` and the server's sound map (event → file id), or undefined for an unknown instance. */
	instance: (id: InstanceId) => { key: string; sounds: Record<string, Id> | undefined } | undefined;
	fileBytes: (instance: InstanceId, file: Id) => Promise<Uint8Array>;
	/** Own sounds as the backend (or the page's memory) keeps them. */
	own: {
		get(event: SoundEvent): Promise<Uint8Array>;
		set(event: SoundEvent, file: Blob): Promise<unknown>;
		remove(event: SoundEvent): Promise<unknown>;
	};
	audio: AudioOutput;
}

export class SoundPlayer {
	/** Lookup results by "own:" + event or instance + ":" + file; null for a missing sound. */
	#cache = new Map<string, Promise<string | null>>();
	#deps: SoundDeps;

	constructor(deps: SoundDeps) {
		this.#deps = deps;
	}

	/** Plays the sound of a backend event on an instance, following the sound settings. */
	async playSound(instance: InstanceId, event: string): Promise<void> {
		try {
			if (!isEvent(event)) return;
			const settings = readSounds(this.#deps.preferences.data.sounds);
			const login = this.#deps.instance(instance);
			if (!settings.enabled || !login || settings.off.includes(event)) return;
			const source = settings.perServer[login.key] ?? settings.source;
			if (source === 'off') return;
			const url = await this.#withinLimit(this.#lookup(event, source, instance, settings));
			await this.#play(url, event, settings.volume / 100);
		} catch {
			// a sound never shows an error
		}
	}

	/** Plays an event as the settings screens preview it (no limit, no enabled/off checks). */
	async previewSound(event: SoundEvent, source: 'builtin' | 'server' | 'own', instance: InstanceId | null): Promise<void> {
		const settings = readSounds(this.#deps.preferences.data.sounds);
		const volume = settings.volume / 100;
		try {
			const url = source === 'builtin' ? null : await this.#lookup(event, source, instance, settings);
			await this.#play(url, event, volume);
		} catch {
			this.#tone(event, volume);
		}
	}

	/** Stores an own sound for an event; files over 1 MiB are refused without any call. */
	async setOwnSound(event: SoundEvent, file: File | Blob): Promise<void> {
		if (file.size > MAX_OWN_SOUND_BYTES) throw { code: 'file_too_large', detail: null } satisfies UiError;
		await this.#deps.own.set(event, file);
		this.#forget(`own:${event}`);
		const own = readSounds(this.#deps.preferences.data.sounds).own;
		await this.#deps.preferences.set('sounds', { own: { ...own, [event]: (file as File).name ?? 'sound' } });
	}

	async removeOwnSound(event: SoundEvent): Promise<void> {
		await this.#deps.own.remove(event);
		this.#forget(`own:${event}`);
		const own = { ...readSounds(this.#deps.preferences.data.sounds).own };
		delete own[event];
		await this.#deps.preferences.set('sounds', { own });
	}

	async #lookup(event: SoundEvent, source: 'server' | 'own', instance: InstanceId | null, settings: SoundSettings): Promise<string | null> {
		if (source === 'server' && instance !== null) {
			const file = this.#deps.instance(instance)?.sounds?.[event];
			if (file !== undefined && file !== null) {
				const url = await this.#cached(`${instance}:${file}`, () => this.#deps.fileBytes(instance, file));
				if (url) return url;
			}
		}
		if (settings.own[event] !== undefined) return this.#cached(`own:${event}`, () => this.#deps.own.get(event));
		return null;
	}

	#cached(key: string, fetch: () => Promise<Uint8Array>): Promise<string | null> {
		let entry = this.#cache.get(key);
		if (!entry) {
			entry = fetch().then(
				(bytes) => this.#deps.audio.urlFor(bytes),
				() => null
			);
			this.#cache.set(key, entry);
		}
		return entry;
	}

	#forget(key: string): void {
		const entry = this.#cache.get(key);
		this.#cache.delete(key);
		void entry?.then((url) => url && this.#deps.audio.release(url));
	}

	/** The lookup's result, or null once the limit has passed (the lookup goes on and is cached). */
	#withinLimit(lookup: Promise<string | null>): Promise<string | null> {
		return new Promise((resolve) => {
			const timer = setTimeout(() => resolve(null), LOOKUP_LIMIT_MS);
			lookup.then(
				(url) => {
					clearTimeout(timer);
					resolve(url);
				},
				() => {
					clearTimeout(timer);
					resolve(null);
				}
			);
		});
	}

	async #play(url: string | null, event: SoundEvent, volume: number): Promise<void> {
		if (url) {
			try {
				await this.#deps.audio.play(url, volume);
				return;
			} catch {
				// refused playback falls back to the tone
			}
		}
		this.#tone(event, volume);
	}

	#tone(event: SoundEvent, volume: number): void {
		try {
			this.#deps.audio.tone(event, volume);
		} catch {
			// no audio at all: silence
		}
	}
}

/** The web view's audio: an audio element per play and one synthesis context for the tones. */
export function browserAudio(): AudioOutput {
	let context: AudioContext | null = null;
	const ensure = () => {
		if (!context || context.state === 'closed') context = new AudioContext();
		if (context.state === 'suspended') void context.resume().catch(() => {});
		return context;
	};
	return {
		async play(url, volume) {
			const audio = new Audio(url);
			audio.volume = Math.min(1, Math.max(0, volume));
			await audio.play();
		},
		tone(event, volume) {
			const ctx = ensure();
			const { wave, notes } = TONES[event];
			const peak = (wave === 'square' ? 0.12 : 0.3) * volume;
			let start = ctx.currentTime + 0.01;
			for (const [frequency, ms] of notes) {
				const end = start + ms / 1000;
				const oscillator = ctx.createOscillator();
				const gain = ctx.createGain();
				oscillator.type = wave;
				oscillator.frequency.value = frequency;
				gain.gain.setValueAtTime(0, start);
				gain.gain.linearRampToValueAtTime(peak, start + 0.01);
				// an exponential ramp cannot start from or reach 0; a silent tone stays silent
				gain.gain.exponentialRampToValueAtTime(0.0001, end);
				oscillator.connect(gain).connect(ctx.destination);
				oscillator.start(start);
				oscillator.stop(end + 0.02);
				start = end;
			}
		},
		urlFor: (bytes) => URL.createObjectURL(new Blob([bytes as BlobPart])),
		release: (url) => URL.revokeObjectURL(url)
	};
}
