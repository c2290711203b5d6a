/**
 * The backend's one voice session as the keyboard commands see it: its
 * status from "orvanta://voice" (null while none runs) and the mute, deafen,
 * push-to-talk and leave actions on it. Only the desktop application has
 * voice sessions.
 */
import type { InstanceId } from '$lib/bridge/api';
import type { VoiceStatusEvent } from '$lib/bridge/direct';

export interface VoiceStatus {
	instance: InstanceId;
	mode: 'voice_activity' | 'push_to_talk';
	muted: boolean;
	deafened: boolean;
	[key: string]: unknown;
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

const isStatus = (value: unknown): value is VoiceStatus =>
	!!value && typeof value === 'object' && !Array.isArray(value) && typeof (value as VoiceStatus).mode === 'string';

export class VoiceSession {
	status = $state.raw<VoiceStatus | null>(null);
	pttHeld = $state(false);
	#deps: VoiceSessionDeps;

	constructor(deps: VoiceSessionDeps) {
		this.#deps = deps;
		deps.onVoice((event) => {
			this.status = isStatus(event.status) ? event.status : null;
			if (!this.status) this.pttHeld = false;
		});
	}

	#send(call: () => Promise<unknown>): void {
		if (!this.status) return;
		call().catch((error) => this.#deps.fail(error));
	}

	toggleMute(): void {
		const muted = !this.status?.muted;
		this.#send(() => this.#deps.mute(muted));
	}
	toggleDeafen(): void {
		const deafened = !this.status?.deafened;
		this.#send(() => this.#deps.deafen(deafened));
	}
	setPtt(pressed: boolean): void {
		this.pttHeld = pressed;
		this.#send(() => this.#deps.ptt(pressed));
	}
	leave(): void {
		this.#send(() => this.#deps.leave());
	}
}
