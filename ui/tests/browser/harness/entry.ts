// Exposes the page's bridge and localisation modules to the browser tests.
import * as bridge from '$lib/bridge';
import * as i18n from '$lib/i18n';
import { tables } from '$lib/i18n/language.svelte';
import { createRawSnippet, flushSync, mount } from 'svelte';

declare global {
	interface Window {
		harness: {
			bridge: typeof bridge;
			i18n: typeof i18n;
			tables: typeof tables;
			svelte: { mount: typeof mount; createRawSnippet: typeof createRawSnippet; flushSync: typeof flushSync };
		};
	}
}

window.harness = { bridge, i18n, tables, svelte: { mount, createRawSnippet, flushSync } };
document.body.dataset.ready = 'true';
