/** The login screens' rules wired to the page's backend and stores. */
import { api, isInviteLink, isServerAddress, type InstanceId } from '$lib/bridge';
import { errorText, translate } from '$lib/i18n';
import { clientStore, instanceName, overlays, uiState } from '$lib/stores';
import type { AddInstancePresets } from '$lib/stores/ui.svelte';
import { LoginForm } from './form.svelte';
import { signOut as confirmSignOut, startLinkIntake as start, type IntakeDeps } from './intake';

export function createLoginForm(presets: AddInstancePresets): LoginForm {
	return new LoginForm(
		{
			joinPreview: (serverUrl, invite) => api.joinPreview(serverUrl, invite),
			joinCheckSetup: (serverUrl, token) => api.joinCheckSetup(serverUrl, token),
			joinResolve: (link) => api.joinResolve(link),
			connect: (request) => clientStore.connect(request),
			isServerAddress,
			isInviteLink,
			errorText,
			joinFailed: (error) => translate('join.failed', { error }),
			logins: () => clientStore.instances.map((e) => e.info)
		},
		presets
	);
}

const intake: IntakeDeps = {
	joinTake: () => api.joinTake(),
	joinResolve: (link) => api.joinResolve(link),
	onJoinLink: (handler) => api.onJoinLink(handler),
	logins: () => clientStore.instances,
	open: (instance) => clientStore.open(instance),
	addInstance: (presets) => (uiState.addInstance = presets),
	notify: (text, kind) => overlays.notify(text, kind),
	translate,
	errorText
};

let started = false;
/** Starts the intake of invitation links; once per page. */
export function startLinkIntake(): Promise<void> {
	if (started) return Promise.resolve();
	started = true;
	return start(intake);
}

export function signOut(instance: InstanceId): Promise<void> {
	return confirmSignOut(
		{
			find: (id) => {
				const entry = clientStore.instance(id);
				return entry ? { name: instanceName(entry), username: entry.info.username } : null;
			},
			ask: (request) => overlays.ask(request),
			logout: (id) => clientStore.logout(id),
			notify: (text, kind) => overlays.notify(text, kind),
			translate,
			errorText
		},
		instance
	);
}

export { LoginForm } from './form.svelte';
export { mosaic, MOSAIC_COLUMNS } from './intake';
