/**
 * The backend's one voice session as the page sees it: its status from
 * "orvanta://voice" (null while none runs) and the mute, deafen, push-to-talk
 * and leave actions on it. The keyboard commands use exactly this much; the
 * voice store builds joining, re-joining and the device preferences on top.
 * Only the desktop application has voice sessions.
 */
import type { InstanceId } from '$lib/bridge/api';
import type { VoiceStatusEvent } from '$lib/bridge/direct';
import type { Id } from '$lib/bridge/json';

export type VoiceMode = 'voice_activity' | 'push_to_talk';

export interface VoiceNetwork {
	loss_percent: number | null;
	jitter_ms: number | null;
	send_kbps: number | null;
	receive_kbps: number | null;
}

export interface VoiceStatus {
	instance: InstanceId;
	channel: Id;
	phase: 'connecting' | 'connected';
	mode: VoiceMode;
	muted: boolean;
	deafened: boolean;
	/** Other participants heard right now. */
	speaking: Id[];
	/** The own microphone is being sent. */
	transmitting: boolean;
	group_code: string | null;
	rtt_ms: number | null;
	network: VoiceNetwork;
}

export interface VoiceSessionDeps {
	onVoice: (handler: (event: VoiceStatusEvent) => void) => unknown;
	mute: (muted: boolean) => Promise<unknown>;
	deafen: (deafened: boolean) => Promise<unknown>;
	ptt: (pressed: boolean) => Promise<unknown>;
	leave: () => Promise<unknown>;
	/** Shows the text of a failed call. */
	fail: (error: unknown) => void;
}

const figure = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** The status of an event, with every member the page reads present; null for anything that is not a status. */
export function readStatus(value: unknown): VoiceStatus | null {
	if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
	const s = value as Record<string, unknown>;
	if (typeof s.mode !== 'string') return null;
	const network = (s.network && typeof s.network === 'object' ? s.network : {}) as Record<string, unknown>;
	return {
		instance: s.instance as InstanceId,
		channel: s.channel as Id,
		phase: s.phase === 'connected' ? 'connected' : 'connecting',
		mode: s.mode === 'push_to_talk' ? 'push_to_talk' : 'voice_activity',
		muted: s.muted === true,
		deafened: s.deafened === true,
		speaking: Array.isArray(s.speaking) ? (s.speaking as Id[]) : [],
		transmitting: s.transmitting === true,
		group_code: typeof s.group_code === 'string' ? s.group_code : null,
		rtt_ms: figure(s.rtt_ms),
		network: {
			loss_percent: figure(network.loss_percent),
			jitter_ms: figure(network.jitter_ms),
			send_kbps: figure(network.send_kbps),
			receive_kbps: figure(network.receive_kbps)
		}
	};
}

export class VoiceSession {
	status = $state.raw<VoiceStatus | null>(null);
	pttHeld = $state(false);
	#deps: VoiceSessionDeps;

	constructor(deps: VoiceSessionDeps) {
		this.#deps = deps;
		deps.onVoice((event) => this.receive(event));
	}

	/** Takes one "orvanta://voice" event: its status replaces the page's; null ends the session. */
	protected receive(event: VoiceStatusEvent): void {
		this.status = readStatus(event.status);
		if (!this.status) this.pttHeld = false;
	}

	/** Runs a steering call while a session runs; its failure is reported. */
	protected send(call: () => Promise<unknown>): void {
		if (!this.status) return;
		call().catch((error) => this.failed(error));
	}

	protected failed(error: unknown): void {
		this.#deps.fail(error);
	}

	toggleMute(): void {
		const muted = !this.status?.muted;
		this.send(() => this.#deps.mute(muted));
	}
	toggleDeafen(): void {
		const deafened = !this.status?.deafened;
		this.send(() => this.#deps.deafen(deafened));
	}
	setPtt(pressed: boolean): void {
		this.pttHeld = pressed;
		this.send(() => this.#deps.ptt(pressed));
	}
	leave(): void {
		this.send(() => this.#deps.leave());
	}
}
