/** The running session's instance entry and room, for the status bar's voice pieces. */
import { sameId } from '$lib/bridge/json';
import { allChannels, clientStore, type Channel, type InstanceEntry, type VoiceStatus } from '$lib/stores';

export function sessionPlace(status: VoiceStatus): { entry: InstanceEntry | null; room: Channel | null } {
	const entry = clientStore.instance(status.instance) ?? null;
	const room = allChannels(entry?.view).find((c) => sameId(c.id, status.channel)) ?? null;
	return { entry, room };
}

/** Opens the session's instance and selects its room. */
export function goToSession(status: VoiceStatus): void {
	clientStore.open(status.instance);
	void clientStore.select(status.channel);
}
