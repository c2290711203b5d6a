import { describe, expect, it } from 'vitest';
import type { VoiceStatusEvent } from '../../src/lib/bridge/direct';
import { VoiceSession } from '../../src/lib/stores/voice-session.svelte';

function session(failing = false) {
	const sent: string[] = [];
	const failures: unknown[] = [];
	let emit: (event: VoiceStatusEvent) => void = () => {};
	const call = (name: string) => (value?: boolean) => {
		sent.push(value === undefined ? name : `${name}:${value}`);
		return failing ? Promise.reject({ code: 'no_voice_session', detail: null }) : Promise.resolve(null);
	};
	const voice = new VoiceSession({
		onVoice: (handler) => (emit = handler),
		mute: call('mute'),
		deafen: call('deafen'),
		ptt: call('ptt'),
		leave: call('leave'),
		fail: (error) => void failures.push(error)
	});
	return { voice, sent, failures, emit: (status: unknown) => emit({ instance: 1, status: status as never, error: null }) };
}

const status = { instance: 1, channel: 22, mode: 'push_to_talk', muted: true, deafened: false };

describe('voice session for the voice commands', () => {
	it('sends nothing without a session; toggles send the opposite of the status', () => {
		const { voice, sent, emit } = session();
		voice.toggleMute();
		voice.setPtt(true);
		voice.leave();
		expect(sent).toEqual([]);
		emit(status);
		voice.toggleMute();
		voice.toggleDeafen();
		voice.setPtt(true);
		voice.setPtt(false);
		voice.leave();
		expect(sent).toEqual(['mute:false', 'deafen:true', 'ptt:true', 'ptt:false', 'leave']);
	});

	it('an ended session (null status) stops the sending and forgets a held key', () => {
		const { voice, sent, emit } = session();
		emit(status);
		voice.setPtt(true);
		emit(null);
		expect(voice.status).toBeNull();
		expect(voice.pttHeld).toBe(false);
		voice.toggleMute();
		expect(sent).toEqual(['ptt:true']);
	});

	it('a failed call is reported', async () => {
		const { voice, failures, emit } = session(true);
		emit(status);
		voice.toggleDeafen();
		await new Promise((resolve) => setTimeout(resolve));
		expect(failures).toEqual([{ code: 'no_voice_session', detail: null }]);
	});
});
