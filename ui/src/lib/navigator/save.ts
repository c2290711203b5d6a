/** Saving an editor's override list on the open instance, shared by the access and override editors. */
import { api } from '$lib/bridge';
import { errorText, translate } from '$lib/i18n';
import { clientStore, overlays } from '$lib/stores';
import type { Holder } from '$lib/stores/ui.svelte';
import type { Override } from './overrides';

/**
 * Replaces the holder's overrides and shows `savedText` as a success notice;
 * gives the error text of a failure (nothing is sent without an open
 * instance), or null on success.
 */
export async function saveOverrides(holder: Holder, list: Override[], savedText: string): Promise<string | null> {
	const instance = clientStore.active;
	if (instance === null) return translate('errors.noInstanceOpen');
	try {
		await api.setOverrides(instance, holder, list);
		overlays.notify(savedText, 'success');
		return null;
	} catch (failure) {
		return errorText(failure);
	}
}
