// The members and the voice status the voice tests share.
import type { Member as MemberView, VoiceStatus } from '../../src/lib/bridge/views';
import { member } from '../unit/view-fixtures';

export const MEMBERS: MemberView[] = [
	member(1, 'anna', { display_name: 'Anna', roles: [30], hoist: 99 }),
	member(2, 'bert', { display_name: 'Bert', roles: [30], hoist: 99 }),
	member(3, 'cleo', { roles: [30], hoist: 99 })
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
