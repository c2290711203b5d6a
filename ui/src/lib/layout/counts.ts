/** The counts shown by the bars and the overview. */
import type { ServerView } from '$lib/stores';

export interface CountedEntry {
	info: { id: number };
	unread: Record<string, number>;
	connection: { state: string };
	view: ServerView | null;
}

export const unreadOf = (entry: Pick<CountedEntry, 'unread'>) => Object.values(entry.unread).reduce((a, b) => a + b, 0);

/** Unread messages of every instance but the active one. */
export function unreadElsewhere(entries: CountedEntry[], active: number | null): number {
	return entries.filter((e) => e.info.id !== active).reduce((sum, e) => sum + unreadOf(e), 0);
}

export const connectedCount = (entries: CountedEntry[]) => entries.filter((e) => e.connection.state === 'connected').length;

/** Channels of the categories plus the uncategorized ones (conversations not counted), and who is in voice there. */
export function channelFacts(view: ServerView | null): { channels: number; inVoice: number } {
	if (!view) return { channels: 0, inVoice: 0 };
	const channels = [...(view.categories ?? []).flatMap((c) => c.channels), ...(view.uncategorized ?? [])];
	const inVoice = channels.reduce((sum, c) => sum + (Array.isArray(c.voice_members) ? c.voice_members.length : 0), 0);
	return { channels: channels.length, inVoice };
}

/** The window title: channel, instance (or the overview's name), product. */
export function windowTitle(hasInstances: boolean, channel: string | null, place: string): string {
	if (!hasInstances) return 'Orvanta';
	return `${channel ? `${channel} · ` : ''}${place} · Orvanta`;
}
