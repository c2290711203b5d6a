// The members and the voice status the voice tests share.
import type { VoiceStatus } from '../../src/lib/bridge/views';

export const MEMBERS = [
	{ user: 1, username: 'anna', display_name: 'Anna', roles: [30], scoped_roles: [], hoist: 99, color: null },
	{ user: 2, username: 'bert', display_name: 'Bert', roles: [30], scoped_roles: [], hoist: 99, color: null },
	{ user: 3, username: 'cleo', roles: [30], scoped_roles: [], hoist: 99, color: null }
];

/** A running session of user 1 in room 22 of instance 1, link up, nothing measured yet. */
export const voiceStatus = (extra: Partial<VoiceStatus> = {}): VoiceStatus => ({
	instance: 1,
	channel: 22,
	phase: 'connected',
	mode: 'voice_activity',
	muted: false,
	deafened: false,
	speaking: [],
	transmitting: false,
	group_code: null,
	rtt_ms: null,
	network: { loss_percent: null, jitter_ms: null, send_kbps: null, receive_kbps: null },
	...extra
});
