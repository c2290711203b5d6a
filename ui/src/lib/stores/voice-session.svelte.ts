/**
 * The backend's one voice session as the page sees it: its status from
 * "orvanta://voice" (null while none runs) and the mute, deafen, push-to-talk
 * and leave actions on it. The keyboard commands use exactly this much; the
 * voice store builds joining, re-joining and the device preferences on top.
 * Only the desktop application has voice sessions.
 */
import type { VoiceStatusEvent } from '$lib/bridge/direct';
import type { LinkFigures, VoiceMode, VoiceStatus } from '$lib/bridge/views';

export type { VoiceMode, VoiceStatus };
/** The link figures of a voice status. */
export type VoiceNetwork = LinkFigures;

export interface VoiceSessionDeps {
	onVoice: (handler: (event: VoiceStatusEvent) => void) => unknown;
	mute: (muted: boolean) => Promise<unknown>;
	deafen: (deafened: boolean) => Promise<unknown>;
	ptt: (pressed: boolean) => Promise<unknown>;
	leave: () => Promise<unknown>;
	/** Shows the text of a failed call. */
	fail: (error: unknown) => void;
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
		this.status = event.status;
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
