/**
 * Direct conversations: choosing the people of a new one, starting it (or
 * reopening the existing two-person conversation) and leaving one.
 */
import type { InstanceId } from '$lib/bridge/api';
import { memberName } from '$lib/bridge/constants';
import { sameId, type Id } from '$lib/bridge/json';
import type { Channel, Member, ServerView } from '$lib/stores/client.svelte';

/** Other members of a new conversation: ten people with oneself. */
export const MAX_OTHERS = 9;
/** Matches shown below the member search. */
export const MAX_MATCHES = 6;
/** Length limit of a conversation's title. */
export const MAX_TITLE = 64;

/**
 * Members that may still be added for the query (trimmed, lower-cased): no
 * bots, not oneself, not chosen yet, and the user name or the shown name
 * contains the query; at most six, in view order. An empty query matches nobody.
 */
export function conversationMatches(view: ServerView | null | undefined, chosen: readonly Id[], query: string): Member[] {
	const q = query.trim().toLowerCase();
	if (!view || q === '') return [];
	return (view.members ?? [])
		.filter(
			(m) =>
				!m.bot &&
				!sameId(m.user, view.me) &&
				!chosen.some((c) => sameId(c, m.user)) &&
				(m.username.toLowerCase().includes(q) || memberName(m).toLowerCase().includes(q))
		)
		.slice(0, MAX_MATCHES);
}

/** The view's conversation of exactly two members, one of them `user`. */
export function existingPair(view: ServerView | null | undefined, user: Id): Channel | undefined {
	return (view?.conversations ?? []).find((c) => c.members?.length === 2 && c.members.some((m) => sameId(m, user)));
}

export interface StartDeps {
	create: (instance: InstanceId, members: Id[], title: string | null) => Promise<Id>;
	select: (channel: Id) => void;
	selectWhenReady: (channel: Id) => void;
}

/**
 * Starts a conversation with the chosen members. With one member and no
 * title an existing two-person conversation with that member is opened
 * instead. Resolves once the dialog may close; a failure rejects with the
 * backend's error.
 */
export async function startConversation(
	deps: StartDeps,
	instance: InstanceId,
	view: ServerView | null | undefined,
	chosen: readonly Id[],
	title: string
): Promise<void> {
	const trimmed = title.trim();
	if (chosen.length === 1 && trimmed === '') {
		const existing = existingPair(view, chosen[0]);
		if (existing) {
			deps.select(existing.id);
			return;
		}
	}
	const id = await deps.create(instance, [...chosen], trimmed === '' ? null : trimmed);
	deps.selectWhenReady(id);
}

export interface LeaveDeps {
	ask: (request: { title: string; body: string; confirm: string; danger: boolean }) => Promise<boolean>;
	leave: (instance: InstanceId, conversation: Id) => Promise<unknown>;
	notify: (text: string, kind: 'danger') => void;
	translate: (key: string, values?: Record<string, unknown>) => string;
	errorText: (error: unknown) => string;
}

/**
 * Leaves a conversation after a dangerous confirmation; a failure becomes a
 * danger notice. The conversation disappears with the next server view.
 */
export async function leaveConversation(deps: LeaveDeps, instance: InstanceId, conversation: Pick<Channel, 'id' | 'name'>): Promise<void> {
	const yes = await deps.ask({
		title: deps.translate('dm.leaveTitle', { name: conversation.name }),
		body: deps.translate('dm.leaveBody'),
		confirm: deps.translate('dm.leave'),
		danger: true
	});
	if (!yes) return;
	try {
		await deps.leave(instance, conversation.id);
	} catch (error) {
		deps.notify(deps.errorText(error), 'danger');
	}
}
