// Exposes the page's bridge, localisation modules and stores to the browser tests.
import * as bridge from '$lib/bridge';
import IconButton from '$lib/components/IconButton.svelte';
import * as tooltip from '$lib/components/tooltip';
import * as i18n from '$lib/i18n';
import { table, tablesRead } from '$lib/i18n/language.svelte';
import * as stores from '$lib/stores';
import { createRawSnippet, flushSync, mount, unmount } from 'svelte';

declare global {
	interface Window {
		harness: {
			bridge: typeof bridge;
			i18n: typeof i18n;
			table: typeof table;
			tablesRead: typeof tablesRead;
			stores: typeof stores;
			tooltip: typeof tooltip;
			IconButton: typeof IconButton;
			svelte: { mount: typeof mount; unmount: typeof unmount; createRawSnippet: typeof createRawSnippet; flushSync: typeof flushSync };
			/** Loaded on demand: the window module follows the window as soon as it loads. */
			updateSection: () => Promise<typeof import('$lib/window/UpdateSection.svelte')>;
			/** The video components, loaded on demand for the same reason. */
			video: () => Promise<{
				ScreenShareDialog: typeof import('$lib/video/ScreenShareDialog.svelte').default;
				VideoRegion: typeof import('$lib/video/VideoRegion.svelte').default;
				VideoButtons: typeof import('$lib/video/VideoButtons.svelte').default;
			}>;
		};
	}
}

window.harness = {
	bridge,
	i18n,
	table,
	tablesRead,
	stores,
	tooltip,
	IconButton,
	svelte: { mount, unmount, createRawSnippet, flushSync },
	updateSection: () => import('$lib/window/UpdateSection.svelte'),
	video: async () => ({
		ScreenShareDialog: (await import('$lib/video/ScreenShareDialog.svelte')).default,
		VideoRegion: (await import('$lib/video/VideoRegion.svelte')).default,
		VideoButtons: (await import('$lib/video/VideoButtons.svelte')).default
	})
};
document.body.dataset.ready = 'true';
