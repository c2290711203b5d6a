/** The administration view's pages: label and icon of each, in registry order. */
import type { IconName } from '$lib/components/icons';
import { ADMIN_PAGES } from '$lib/layout/commands';

export const PAGE_ICONS: Record<string, IconName> = {
	server: 'settings',
	uploads: 'up',
	emojis: 'emoji',
	sounds: 'sound',
	members: 'user',
	roles: 'roles',
	invites: 'join',
	files: 'file',
	bots: 'bot'
};

export const pageLabel = (id: string) => `admin.pages.${id}`;

/** The page to show for the wanted id: itself when permitted, else the first permitted one. */
export function shownPage(wanted: string | null, permitted: readonly string[]): string | null {
	if (permitted.length === 0) return null;
	return wanted !== null && permitted.includes(wanted) ? wanted : permitted[0];
}

export const REGISTERED_PAGES = ADMIN_PAGES.map((p) => p.id);
