/**
 * Kicking, banning and disconnecting a member: the questions asked first and
 * the notices after, shared by the members page and the per-member menu.
 */
import type { InstanceId } from '$lib/bridge/api';
import type { Id } from '$lib/bridge/json';
import { REASON_MAX } from './server';

export interface ModerationDeps {
	prompt: (request: {
		title: string;
		label: string;
		hint: string;
		confirm: string;
		allowEmpty: boolean;
		danger: boolean;
		maxlength: number;
	}) => Promise<string | null>;
	notify: (text: string, kind: 'success' | 'danger') => void;
	translate: (key: string, options?: Record<string, unknown>) => string;
	errorText: (error: unknown) => string;
	kick: (instance: InstanceId, user: Id, reason: string | null) => Promise<unknown>;
	ban: (instance: InstanceId, user: Id, reason: string | null) => Promise<unknown>;
	disconnect: (instance: InstanceId, user: Id) => Promise<unknown>;
}

const reasonOf = (text: string) => (text.trim() === '' ? null : text.trim());

/** Asks for an optional reason, then kicks. Resolves false when the question was cancelled. */
export async function kickFlow(deps: ModerationDeps, instance: InstanceId, user: Id, name: string): Promise<boolean> {
	const { translate: t } = deps;
	const reason = await deps.prompt({
		title: t('admin.members.kickTitle', { name }),
		label: t('admin.members.kickReason'),
		hint: t('admin.members.kickBody', { name }),
		confirm: t('admin.members.kick'),
		allowEmpty: true,
		danger: true,
		maxlength: REASON_MAX
	});
	if (reason === null) return false;
	try {
		await deps.kick(instance, user, reasonOf(reason));
		deps.notify(t('admin.members.kicked', { name }), 'success');
	} catch (error) {
		deps.notify(deps.errorText(error), 'danger');
	}
	return true;
}

/** Asks for an optional reason, then bans. Resolves false when the question was cancelled. */
export async function banFlow(deps: ModerationDeps, instance: InstanceId, user: Id, name: string): Promise<boolean> {
	const { translate: t } = deps;
	const reason = await deps.prompt({
		title: t('memberMenu.banTitle', { name }),
		label: t('admin.members.banReason', { name }),
		hint: t('admin.members.banReasonHint'),
		confirm: t('admin.members.ban'),
		allowEmpty: true,
		danger: true,
		maxlength: REASON_MAX
	});
	if (reason === null) return false;
	try {
		await deps.ban(instance, user, reasonOf(reason));
		deps.notify(t('admin.members.banned', { name }), 'success');
	} catch (error) {
		deps.notify(deps.errorText(error), 'danger');
	}
	return true;
}

/** Disconnects a member from voice without asking. */
export async function disconnectFlow(deps: ModerationDeps, instance: InstanceId, user: Id, name: string): Promise<void> {
	try {
		await deps.disconnect(instance, user);
		deps.notify(deps.translate('admin.members.disconnected', { name }), 'success');
	} catch (error) {
		deps.notify(deps.errorText(error), 'danger');
	}
}
