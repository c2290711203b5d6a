import type { InstanceEntry } from '$lib/stores/client.svelte';

/** Instances whose account the account page can manage: those with a view that are not disconnected. */
export function eligibleInstances(instances: readonly InstanceEntry[]): InstanceEntry[] {
	return instances.filter((entry) => entry.view !== null && entry.connection.state !== 'disconnected');
}

export const MIN_PASSWORD = 8;

/** The live validation text key of the password form, or null when nothing is wrong so far. */
export function passwordProblem(next: string, repeat: string): { key: string; values?: Record<string, unknown> } | null {
	if (next !== '' && next.length < MIN_PASSWORD) return { key: 'settings.account.passwordTooShort', values: { min: MIN_PASSWORD } };
	if (repeat !== '' && repeat !== next) return { key: 'settings.account.passwordMismatch' };
	return null;
}
