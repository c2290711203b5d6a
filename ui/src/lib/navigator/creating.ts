/**
 * Opening the navigator's channel form from elsewhere (the command table, the
 * empty navigator's link): in the first category that already holds a channel
 * of that kind, else in the section without a category.
 */
import { idText } from '$lib/bridge';
import { clientStore, uiState } from '$lib/stores';

export function startCreating(kind: 'text' | 'voice'): void {
	const view = clientStore.view;
	const category = (view?.categories ?? []).find((c) => c.channels.some((channel) => channel.kind === kind && !channel.members));
	if (category) uiState.collapsed[`${clientStore.active}:${idText(category.id)}`] = false;
	uiState.creating = { category: category?.id ?? null, kind, private: false };
}

