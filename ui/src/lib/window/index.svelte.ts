/**
 * The page's use of the shell's window, updater and opener facilities: the
 * window state behind the page-drawn controls, the update store and opening
 * links. Outside the shell there are no controls and updates are not configured.
 */
import { api, describeError, direct, downloadChannel, inShell, logToBackend, shellInvoke, shellListen } from '$lib/bridge';
import { errorText, translate } from '$lib/i18n';
import { overlays, preferences } from '$lib/stores';
import { TileFullscreen } from './fullscreen.svelte';
import { Updates, type DownloadEvent, type UpdateHandle } from './updates.svelte';

const WINDOW = 'main';

/** Names of the window events the shell emits for the main window. */
export const WindowEvents = { resized: 'window:resized', focus: 'window:focus', blur: 'window:blur' } as const;

export const macLike = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform ?? '');
/** The page draws its own window controls. */
export const drawsControls = inShell && !macLike;

class WindowState {
	maximized = $state(false);
	focused = $state(true);
}
export const windowState = new WindowState();

if (drawsControls) {
	const ask = () =>
		shellInvoke('plugin:window|is_maximized', { label: WINDOW }).then(
			(value) => (windowState.maximized = value === true),
			() => {}
		);
	void ask();
	shellListen(WindowEvents.resized, () => void ask());
	shellListen(WindowEvents.focus, () => (windowState.focused = true));
	shellListen(WindowEvents.blur, () => (windowState.focused = false));
}

/** Window operations are not awaited; their failures are ignored. */
export function windowAction(op: 'minimize' | 'toggle_maximize' | 'close'): void {
	shellInvoke(`plugin:window|${op}`, { label: WINDOW }).catch(() => {});
}

/** Fullscreen for one element: the window inside the shell, the element itself in a browser. */
export function tileFullscreen(element: () => HTMLElement | null): TileFullscreen {
	return new TileFullscreen({
		inShell,
		setWindowFullscreen: (value) => shellInvoke('plugin:window|set_fullscreen', { label: WINDOW, value }),
		requestElement: () => element()?.requestFullscreen() ?? Promise.reject(new Error('no element')),
		exitDocument: () => {
			if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
		}
	});
}

/** Opens a link of message text outside the page. */
export function openLink(url: string): void {
	if (inShell) shellInvoke('plugin:opener|open_url', { url, with: null }).catch(() => {});
	else window.open(url, '_blank', 'noopener,noreferrer');
}

export const updates = new Updates({
	demo: api.demo,
	updatesConfigured: () => direct.updatesConfigured(),
	appVersion: () => shellInvoke('plugin:app|version'),
	check: () => shellInvoke('plugin:updater|check'),
	downloadAndInstall: async (update: UpdateHandle, onEvent: (event: DownloadEvent) => void) => {
		const channel = downloadChannel(onEvent);
		await shellInvoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
	},
	release: (rid) => shellInvoke('plugin:resources|close', { rid }),
	restart: () => direct.systemRestart(),
	autoUpdate: () => preferences.data.system?.autoUpdate !== false,
	ask: (request) => overlays.ask(request),
	notify: (text, kind) => overlays.notify(text, kind),
	log: (level, message) => logToBackend(level, message),
	translate,
	errorText,
	describeError
});
