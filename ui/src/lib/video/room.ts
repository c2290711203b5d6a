/** A voice room as the video pieces of its stage see it. */
import { memberName, sameId } from '$lib/bridge';
import type { InstanceId } from '$lib/bridge/api';
import { idText, type Id } from '$lib/bridge/json';
import { allChannels, clientStore, voice, type Channel, type ServerView } from '$lib/stores';
import type { VideoMember } from './VideoRegion.svelte';

export interface Room {
	view: ServerView | null;
	room: Channel | null;
	/** The own user id on the room's server. */
	me: Id | null;
}

export function roomOf(instance: InstanceId, channel: Id): Room {
	const view = clientStore.instance(instance)?.view ?? null;
	const room = allChannels(view).find((c) => sameId(c.id, channel)) ?? null;
	return { view, room, me: view?.me ?? null };
}

/** The room's members with their names and what they send. */
export function videoMembers(instance: InstanceId, channel: Id, { view, room }: Room): VideoMember[] {
	const users = room?.voice_members ?? [];
	return users.map((user) => {
		const member = view?.members?.find((m) => sameId(m.user, user));
		const { streaming, video } = voice.presence(view, instance, channel, user);
		return { user, name: member ? memberName(member) : idText(user), streaming, video };
	});
}
