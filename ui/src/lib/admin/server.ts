/**
 * The overview page's rules: what a save sends (only what changed against the
 * latest view) and when a server password may be submitted.
 */
import { sameId, type Id } from '$lib/bridge/json';
import type { JoinPolicy, ServerView } from '$lib/bridge/views';

export const NAME_MAX = 64;
export const DESCRIPTION_MAX = 500;
export const PASSWORD_MIN = 8;
export const PASSWORD_MAX = 128;
export const REASON_MAX = 512;

export interface OverviewInput {
	name: string;
	description: string;
	policy: JoinPolicy;
	defaultChannel: Id | null;
}

/** The form's starting values, read from the view. */
export function overviewInput(view: ServerView | null | undefined): OverviewInput {
	const settings = view?.settings;
	return {
		name: view?.name ?? '',
		description: settings?.description ?? '',
		policy: settings?.join_policy ?? 'invite',
		defaultChannel: settings?.default_channel ?? null
	};
}

/** The members of `server_update`'s patch that differ from the view; empty when nothing changed. */
export function overviewPatch(input: OverviewInput, view: ServerView | null | undefined): Record<string, unknown> {
	const settings = view?.settings;
	const patch: Record<string, unknown> = {};
	const name = input.name.trim();
	if (name !== (view?.name ?? '')) patch.name = name;
	const description = input.description.trim() === '' ? null : input.description.trim();
	if (description !== (settings?.description ?? null)) patch.description = description;
	if (input.policy !== (settings?.join_policy ?? 'invite')) patch.join_policy = input.policy;
	const current = settings?.default_channel ?? null;
	const changed = input.defaultChannel === null || current === null ? input.defaultChannel !== current : !sameId(input.defaultChannel, current);
	if (changed) patch.default_channel = input.defaultChannel;
	return patch;
}

/** A password may be set once it has the minimum length, counted as entered. */
export function passwordAcceptable(text: string): boolean {
	return text.length >= PASSWORD_MIN && text.length <= PASSWORD_MAX;
}

/** The text channels offered as default channel: the categories' in view order, then those without one. */
export function textChannels(view: ServerView | null | undefined): { id: Id; name: string }[] {
	const all = [...(view?.categories ?? []).flatMap((c) => c.channels), ...(view?.uncategorized ?? [])];
	return all.filter((c) => c.kind === 'text' && !c.members).map((c) => ({ id: c.id, name: c.name }));
}
