/**
 * The figures of the connection-quality panel: each value as shown, its
 * tone, and the hint that replaces it while nothing was measured.
 */
import { measureTone, type Measure, type Tone, type VoiceStatus } from '$lib/stores/voice.svelte';

export const MISSING = '–';

export interface QualityRow {
	key: 'ping' | 'loss' | 'jitter' | 'bitrate';
	value: string;
	/** Null for the bit rate, which has no tone. */
	tone: Tone | null;
	/** Translation key of the hint. */
	hint: string;
}

export interface QualityFormat {
	translate: (key: string, values?: Record<string, unknown>) => string;
	number: (value: number, options?: Intl.NumberFormatOptions) => string;
}

export function qualityRows(status: VoiceStatus, f: QualityFormat): QualityRow[] {
	const { loss_percent: loss, jitter_ms: jitter, send_kbps: up, receive_kbps: down } = status.network;
	const ms = (value: number | null) => (value === null ? MISSING : f.translate('voiceNet.ms', { value: f.number(value, { maximumFractionDigits: 0 }) }));
	const tone = (measure: Measure, value: number | null) => measureTone(measure, value);
	const kbps = (value: number | null) => (value === null ? MISSING : f.number(value, { maximumFractionDigits: 0 }));
	return [
		{ key: 'ping', value: ms(status.rtt_ms), tone: tone('rtt_ms', status.rtt_ms), hint: 'voiceNet.pingHint' },
		{
			key: 'loss',
			value: loss === null ? MISSING : f.number(loss / 100, { style: 'percent', maximumFractionDigits: 1 }),
			tone: tone('loss_percent', loss),
			hint: loss === null ? 'voiceNet.needsSpeech' : 'voiceNet.lossHint'
		},
		{ key: 'jitter', value: ms(jitter), tone: tone('jitter_ms', jitter), hint: jitter === null ? 'voiceNet.needsSpeech' : 'voiceNet.jitterHint' },
		{
			key: 'bitrate',
			value: up === null && down === null ? MISSING : f.translate('voiceNet.bitrateValue', { up: kbps(up), down: kbps(down) }),
			tone: null,
			hint: 'voiceNet.bitrateHint'
		}
	];
}
