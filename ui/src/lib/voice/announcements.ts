/**
 * Who joined and who left the voice rooms the user is in, between two
 * states of the same instance, for the screen reader.
 */
import { idText, sameId, type Id } from '$lib/bridge/json';
import type { Channel } from '$lib/bridge/views';

export interface RoomState {
	instance: number | null;
	me: Id | null;
	/** Room id text → member ids. */
	rooms: Map<string, Id[]>;
}

export interface RoomChange {
	joined: Id[];
	left: Id[];
}

/** The changes of the rooms the own user was in before and after; nothing across instances. */
export function roomChanges(before: RoomState | null, after: RoomState): RoomChange[] {
	if (!before || before.instance === null || before.instance !== after.instance || after.me === null) return [];
	const me = after.me;
	const changes: RoomChange[] = [];
	for (const [room, now] of after.rooms) {
		const then = before.rooms.get(room);
		if (!then || !then.some((u) => sameId(u, me)) || !now.some((u) => sameId(u, me))) continue;
		const joined = now.filter((u) => !then.some((v) => sameId(u, v)));
		const left = then.filter((u) => !now.some((v) => sameId(u, v)));
		if (joined.length > 0 || left.length > 0) changes.push({ joined, left });
	}
	return changes;
}

/** The rooms of a view: voice channels with their members. */
export function roomsOf(channels: readonly Pick<Channel, 'id' | 'kind' | 'voice_members'>[]): Map<string, Id[]> {
	const rooms = new Map<string, Id[]>();
	for (const channel of channels) {
		if (channel.kind === 'voice') rooms.set(idText(channel.id), channel.voice_members);
	}
	return rooms;
}

/** The spoken text of the changes: per room the joined, then the left names; rooms joined with a blank. */
export function announcementText(
	changes: RoomChange[],
	nameOf: (user: Id) => string,
	translate: (key: string, values?: Record<string, unknown>) => string,
	list: (items: string[]) => string
): string {
	const parts: string[] = [];
	for (const change of changes) {
		if (change.joined.length > 0) parts.push(translate('a11y.voice.joined', { names: list(change.joined.map(nameOf)), count: change.joined.length }));
		if (change.left.length > 0) parts.push(translate('a11y.voice.left', { names: list(change.left.map(nameOf)), count: change.left.length }));
	}
	return parts.join(' ');
}
