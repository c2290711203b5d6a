/**
 * The command table wired to the page's stores: rebuilt from the current
 * state whenever it is read, so labels, keys and reasons are always current.
 * Read by the window-wide key handling, the palette, the key hints of menus
 * and tooltips, the keymap page and the system-wide shortcuts.
 */
import { direct, shellEvents, inShell } from '$lib/bridge';
import { Permission, hasPermission } from '$lib/bridge/constants';
import { translate } from '$lib/i18n';
import { signOut } from '$lib/login';
import { clientStore, instanceName, overlays, preferences, uiState, voice as voiceStore } from '$lib/stores';
import { macLike } from '$lib/window/index.svelte';
import { startCreating } from '$lib/navigator/creating';
import {
	adminPages,
	bindingOf,
	DEFAULT_KEYS,
	dispatchKey,
	readBindings,
	releaseAll,
	releaseKey,
	runGlobal,
	type Held,
	type TableCommand
} from './commands';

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

type Entry = Omit<TableCommand, 'keys' | 'altKeys' | 'defaultKeys'>;

/** The command table in its order, with the bindings in force. */
export function commands(): TableCommand[] {
	const instances = clientStore.instances;
	const current = clientStore.current;
	const usable = !!current && clientStore.usable;
	const view = usable ? clientStore.view : null;
	const permissions = Number(view?.permissions ?? 0);
	const noInstance = usable ? null : translate('reasons.openInstance');
	const needs = (flag: number, reason: string) => noInstance ?? (hasPermission(permissions, flag) ? null : translate(reason));
	const oneInstance = instances.length >= 2 ? null : translate('reasons.oneInstance');
	const step = (by: number) => {
		const index = instances.findIndex((e) => e.info.id === clientStore.active);
		// from the overview, "next" opens the first instance and "previous" the last
		const next = index < 0 ? (by > 0 ? 0 : instances.length - 1) : (index + by + instances.length) % instances.length;
		clientStore.open(instances[next].info.id);
	};
	const admin = allowedAdminPages();
	const voice = voiceStore.status;
	const notInVoice = voice ? null : translate('reasons.inVoice');
	const create = (kind: 'text' | 'voice') => {
		uiState.member = null;
		startCreating(kind);
	};

	const entries: Entry[] = [
		{ id: 'palette', label: translate('commands.palette'), icon: 'search', group: 'general', reason: null, run: () => (uiState.palette = true), global: { focus: true } },
		{ id: 'browser', label: translate('common.allInstances'), icon: 'instances', group: 'navigation', reason: null, run: () => clientStore.open(null) },
		{ id: 'add-instance', label: translate('commands.addInstance'), icon: 'plus', group: 'manage', reason: null, run: () => (uiState.addInstance = {}) },
		{ id: 'next-instance', label: translate('commands.nextInstance'), icon: 'down', group: 'navigation', reason: oneInstance, run: () => step(1) },
		{ id: 'prev-instance', label: translate('commands.prevInstance'), icon: 'up', group: 'navigation', reason: oneInstance, run: () => step(-1) },
		...instances.slice(0, 9).map(
			(entry, i): Entry => ({
				id: `instance-${i + 1}`,
				label: translate('commands.switchTo', { name: instanceName(entry) }),
				keymapLabel: translate('commands.instanceSlot', { n: i + 1, name: instanceName(entry) }),
				icon: 'instances',
				group: 'navigation',
				reason: null,
				run: () => clientStore.open(entry.info.id)
			})
		),
		{
			id: 'inspector',
			label: translate(uiState.inspector ? 'commands.inspectorHide' : 'commands.inspectorShow'),
			icon: 'inspector',
			group: 'general',
			reason: noInstance,
			run: () => uiState.toggleInspector()
		},
		{ id: 'prev', label: translate('commands.prevChannel'), icon: 'up', group: 'navigation', reason: noInstance, run: () => clientStore.selectRelative(-1) },
		{ id: 'next', label: translate('commands.nextChannel'), icon: 'down', group: 'navigation', reason: noInstance, run: () => clientStore.selectRelative(1) },
		{ id: 'new-text', label: translate('commands.newText'), icon: 'text', group: 'manage', reason: needs(Permission.MANAGE_CHANNEL, 'reasons.manageChannels'), run: () => create('text') },
		{ id: 'new-voice', label: translate('commands.newVoice'), icon: 'voice', group: 'manage', reason: needs(Permission.MANAGE_CHANNEL, 'reasons.manageChannels'), run: () => create('voice') },
		{ id: 'settings', label: translate('commands.settings'), icon: 'settings', group: 'general', reason: null, run: () => (uiState.settings = usable ? 'account' : 'appearance') },
		{ id: 'profile', label: translate('commands.profile'), icon: 'user', group: 'general', reason: noInstance, run: () => (uiState.settings = 'account') },
		{
			id: 'admin',
			label: translate('commands.admin'),
			icon: 'settings',
			group: 'manage',
			reason: noInstance ?? (admin.length === 0 ? translate('reasons.admin') : null),
			run: () => (uiState.admin = admin[0])
		},
		{ id: 'roles', label: translate('commands.roles'), icon: 'roles', group: 'manage', reason: needs(Permission.MANAGE_ROLES, 'reasons.manageRoles'), run: () => (uiState.admin = 'roles') },
		{
			id: 'theme',
			label: translate(uiState.theme === 'dark' ? 'commands.themeLight' : 'commands.themeDark'),
			keymapLabel: translate('commands.theme'),
			icon: uiState.theme === 'dark' ? 'sun' : 'moon',
			group: 'general',
			reason: null,
			run: () => void uiState.toggleTheme()
		},
		{ id: 'language', label: translate('commands.language'), icon: 'globe', group: 'general', reason: null, run: () => (uiState.settings = 'region') },
		{
			id: 'logout',
			label: current ? translate('commands.logoutFrom', { name: instanceName(current) }) : translate('common.logoutEllipsis'),
			icon: 'logout',
			group: 'manage',
			reason: current ? null : translate('reasons.openInstance'),
			run: () => {
				if (current) void signOut(current.info.id);
			}
		},
		{
			id: 'push-to-talk',
			label: translate('commands.pushToTalk'),
			icon: 'voice',
			group: 'voice',
			reason: notInVoice ?? (voice?.mode === 'push_to_talk' ? null : translate('reasons.pushToTalk')),
			hidden: true,
			global: { focus: false },
			run: () => voiceStore.setPtt(true),
			release: () => voiceStore.setPtt(false)
		},
		{
			id: 'voice-mute',
			label: translate(voice?.muted ? 'voice.unmute' : 'voice.mute'),
			keymapLabel: translate('commands.toggleMute'),
			icon: 'mic-off',
			group: 'voice',
			reason: notInVoice,
			global: { focus: false },
			run: () => voiceStore.toggleMute()
		},
		{
			id: 'voice-deafen',
			label: translate(voice?.deafened ? 'voice.undeafen' : 'voice.deafen'),
			keymapLabel: translate('commands.toggleDeafen'),
			icon: 'headphones-off',
			group: 'voice',
			reason: notInVoice,
			global: { focus: false },
			run: () => voiceStore.toggleDeafen()
		},
		{ id: 'voice-leave', label: translate('voice.leave'), icon: 'hangup', group: 'voice', reason: notInVoice, global: { focus: false }, run: () => voiceStore.leave() }
	];
	const bindings = readBindings(preferences.data.keymap);
	return entries.map((entry) => {
		const [keys, altKeys] = bindingOf(bindings, entry.id);
		return { ...entry, defaultKeys: DEFAULT_KEYS[entry.id] ?? null, keys, altKeys };
	});
}

/** One command of the table, or undefined. */
export function commandById(id: string): TableCommand | undefined {
	return commands().find((c) => c.id === id);
}

/** The hold-down commands whose key (or global shortcut) is down. */
const held = new Map<string, Held>();

/**
 * The window's key handling: only once the saved logins are read, with at
 * least one instance, no confirmation open and the press not taken by another
 * handler. An unclaimed Escape takes the inspector back from a member to the
 * channel when nothing else is open.
 */
export function onWindowKey(event: KeyboardEvent): void {
	if (!clientStore.ready || clientStore.instances.length === 0 || overlays.confirmation || event.defaultPrevented) return;
	if (dispatchKey(event, commands(), readBindings(preferences.data.keymap), macLike, held)) {
		event.preventDefault();
		return;
	}
	if (
		event.key === 'Escape' &&
		uiState.member !== null &&
		!uiState.palette &&
		uiState.settings === null &&
		uiState.admin === null &&
		overlays.menu === null
	) {
		uiState.member = null;
		event.preventDefault();
	}
}

/** Key releases end hold-down commands whose key was let go. */
export function onWindowKeyUp(event: KeyboardEvent): void {
	releaseKey(event, held);
}

/** A window that loses the focus lets go of every held command. */
export function onWindowBlur(): void {
	releaseAll(held);
}

/** Runs the system-wide shortcuts the backend reports; subscribed once per page. */
export function listenGlobalShortcuts(): void {
	if (!inShell) return;
	void shellEvents.onGlobalShortcut((event) => void runGlobal(event.id, event.pressed, commands(), held, () => direct.systemShow()));
}
