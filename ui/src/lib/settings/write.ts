import { errorText } from '$lib/i18n';
import { overlays, preferences } from '$lib/stores';
import type { Section } from '$lib/stores/preferences.svelte';

/** Writes keys of a settings section; a refused write shows its text as an error notice. */
export async function writeSetting(section: string, values: Section): Promise<boolean> {
	try {
		await preferences.set(section, values);
		return true;
	} catch (error) {
		overlays.notify(errorText(error));
		return false;
	}
}
