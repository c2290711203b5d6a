/** The stored files page: the filter and the texts of a file's uses. */
import type { FileEntry, FileUsage } from '$lib/bridge/commands.gen';
import { sameId, type Id } from '$lib/bridge/json';

/** Newest first. */
export const newestFirst = (files: readonly FileEntry[]) => [...files].sort((a, b) => b.created_ms - a.created_ms);

export function filterFiles(files: readonly FileEntry[], query: string, unusedOnly: boolean): FileEntry[] {
	const q = query.trim().toLowerCase();
	return files.filter((f) => (!unusedOnly || f.usages.length === 0) && (q === '' || f.name.toLowerCase().includes(q)));
}

export interface UsageContext {
	channelName: (channel: Id) => string | null;
	memberName: (user: Id) => string | null;
	emojiName: (emoji: Id) => string | null;
	translate: (key: string, values?: Record<string, unknown>) => string;
}

/** The text of one use of a file. */
export function usageText(usage: FileUsage, c: UsageContext): string {
	switch (usage.type) {
		case 'attachment':
			return c.translate('admin.files.usage.attachment', { channel: c.channelName(usage.channel) ?? c.translate('admin.files.hiddenChannel') });
		case 'avatar':
			return c.translate('admin.files.usage.avatar', { name: c.memberName(usage.user) ?? c.translate('admin.files.unknownMember') });
		case 'emoji':
			return c.translate('admin.files.usage.emoji', { name: c.emojiName(usage.emoji) ?? '?' });
		case 'server_icon':
			return c.translate('admin.files.usage.serverIcon');
		default:
			return c.translate('admin.files.usage.serverSound');
	}
}

/** The view's file ids as one comparable text, to notice files added or removed anywhere. */
export const fileIdsKey = (files: unknown) =>
	Array.isArray(files) ? files.map((f) => String((f as { id?: unknown }).id)).join(',') : '';

export const findById = <T extends { id: Id }>(list: readonly T[], id: Id) => list.find((x) => sameId(x.id, id));
