/**
 * The commands of the window's bars wired to the page's stores: their keys in
 * force (for key hints), their reasons, and the window-wide key handling.
 */
import { translate } from '$lib/i18n';
import { clientStore, overlays, preferences, uiState } from '$lib/stores';
import { macLike } from '$lib/window/index.svelte';
import { adminPages, bindingOf, dispatchKey, readBindings, type Command, type KeyPress } from './commands';

/** The primary binding in force of a command, for key hints. */
export function commandKeys(id: string): string | undefined {
	return bindingOf(readBindings(preferences.data.keymap), id)[0] ?? undefined;
}

/** The administration pages the user may open on the active instance. */
export function allowedAdminPages(): string[] {
	const view = clientStore.view;
	const permissions = clientStore.current && clientStore.usable && view ? Number(view.permissions ?? 0) : null;
	return adminPages(permissions);
}

/** The commands whose actions exist on the page, in table order. */
export function pageCommands(): Command[] {
	const instances = clientStore.instances;
	const usable = !!clientStore.current && clientStore.usable;
	const noInstance = usable ? null : translate('reasons.openInstance');
	const oneInstance = instances.length >= 2 ? null : translate('reasons.oneInstance');
	const step = (by: number) => {
		const index = instances.findIndex((e) => e.info.id === clientStore.active);
		// from the overview, "next" opens the first instance and "previous" the last
		const next = index < 0 ? (by > 0 ? 0 : instances.length - 1) : (index + by + instances.length) % instances.length;
		clientStore.open(instances[next].info.id);
	};
	const admin = allowedAdminPages();
	return [
		{ id: 'palette', reason: null, run: () => (uiState.palette = true) },
		{ id: 'browser', reason: null, run: () => clientStore.open(null) },
		{ id: 'add-instance', reason: null, run: () => (uiState.addInstance = {}) },
		{ id: 'next-instance', reason: oneInstance, run: () => step(1) },
		{ id: 'prev-instance', reason: oneInstance, run: () => step(-1) },
		...instances.slice(0, 9).map((entry, i) => ({ id: `instance-${i + 1}`, reason: null, run: () => clientStore.open(entry.info.id) })),
		{ id: 'inspector', reason: noInstance, run: () => uiState.toggleInspector() },
		{ id: 'prev', reason: noInstance, run: () => clientStore.selectRelative(-1) },
		{ id: 'next', reason: noInstance, run: () => clientStore.selectRelative(1) },
		{ id: 'settings', reason: null, run: () => (uiState.settings = usable ? 'account' : 'appearance') },
		{
			id: 'admin',
			reason: noInstance ?? (admin.length === 0 ? translate('reasons.admin') : null),
			run: () => (uiState.admin = admin[0])
		},
		{ id: 'theme', reason: null, run: () => void uiState.toggleTheme() }
	];
}

/**
 * The window's key handling: only once the saved logins are read, with at
 * least one instance, no confirmation open and the press not taken by another
 * handler.
 */
export function onWindowKey(event: KeyboardEvent): void {
	if (!clientStore.ready || clientStore.instances.length === 0 || overlays.confirmation || event.defaultPrevented) return;
	const press: KeyPress & { target: EventTarget | null } = event;
	if (dispatchKey(press, pageCommands(), readBindings(preferences.data.keymap), macLike)) event.preventDefault();
}
