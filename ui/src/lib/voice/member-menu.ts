/**
 * The menu of one member, wherever the member is listed (voice tiles, the
 * navigator's room lists, member lists): the profile, the own voice state or
 * what the user sets for the member on this device, and the moderation the
 * user's rights allow.
 */
import { api, hasPermission, memberName, Permission } from '$lib/bridge';
import type { InstanceId } from '$lib/bridge/api';
import { sameId, type Id } from '$lib/bridge/json';
import { disconnectFlow, banFlow, kickFlow } from '$lib/admin/moderation';
import { pageModeration as moderation } from '$lib/admin/page-moderation';
import { disconnectReason, menuReason } from '$lib/admin/members';
import { errorText, translate } from '$lib/i18n';
import { allChannels, clientStore, overlays, people, uiState, voice, type Member, type MenuItem } from '$lib/stores';
import { ALIAS_MAX } from '$lib/stores/people.svelte';

/** Runs a one-click action: its failure as a danger notice, its success text (if any) as a success notice. */
async function act(run: () => Promise<unknown>, success?: string): Promise<void> {
	try {
		await run();
		if (success) overlays.notify(success, 'success');
	} catch (error) {
		overlays.notify(errorText(error), 'danger');
	}
}

const reasonText = (key: string | null) => (key === null ? undefined : translate(key));

function ownItems(instance: InstanceId | null): MenuItem[] {
	const status = voice.status;
	const here = !!status && status.instance === instance;
	const reason = here ? undefined : translate('memberMenu.reasons.notInVoice');
	return [
		{ label: translate('voice.mute'), icon: 'mic', checked: here ? status.muted : undefined, disabled: !here, reason, action: () => voice.toggleMute() },
		{ label: translate('voice.deafen'), icon: 'headphones', checked: here ? status.deafened : undefined, disabled: !here, reason, action: () => voice.toggleDeafen() },
		{ label: translate('voice.disconnect'), icon: 'hangup', danger: true, disabled: !here, reason, action: () => voice.leave() }
	];
}

function personalItems(instance: InstanceId, member: Member): MenuItem[] {
	const mine = people.get(instance, member.user);
	const save = (change: Parameters<typeof people.set>[2]) => void people.set(instance, member.user, change).catch((error) => overlays.notify(errorText(error)));
	const items: MenuItem[] = [
		{ label: translate('memberMenu.muteForMe'), checked: mine.muted, action: () => save({ muted: !mine.muted }) },
		{
			label: translate('memberMenu.volume'),
			slider: {
				value: Math.round(mine.volume * 100),
				min: 0,
				max: 200,
				step: 5,
				format: (value) => translate('memberMenu.volumeValue', { value }),
				onchange: (value) => save({ volume: value / 100 })
			}
		},
		{
			label: translate('memberMenu.aliasEllipsis'),
			action: async () => {
				const alias = await overlays.prompt({
					title: translate('memberMenu.aliasTitle', { name: member.display_name || member.username }),
					label: translate('memberMenu.alias'),
					hint: translate('memberMenu.aliasHint'),
					value: mine.alias ?? '',
					confirm: translate('memberMenu.aliasSave'),
					maxlength: ALIAS_MAX,
					allowEmpty: true
				});
				if (alias !== null) save({ alias: alias.trim() === '' ? null : alias });
			}
		}
	];
	if (mine.alias) items.push({ label: translate('memberMenu.aliasRemove'), action: () => save({ alias: null }) });
	return items;
}

function moderationItems(instance: InstanceId, member: Member): MenuItem[] {
	const view = clientStore.view;
	const permissions = Number(view?.permissions ?? 0);
	const name = memberName(member);
	const rooms = allChannels(view).filter((c) => c.kind === 'voice');
	const room = rooms.find((c) => c.voice_members.some((u) => sameId(u, member.user)));
	const items: MenuItem[] = [];
	if (hasPermission(permissions, Permission.MUTE_MEMBERS)) {
		const reason = reasonText(menuReason('mute', member.mute));
		const muted = member.server_muted === true;
		const deafened = member.server_deafened === true;
		items.push(
			{
				label: translate('memberMenu.muteAll'),
				checked: muted,
				disabled: !!reason,
				reason,
				action: () => void act(() => api.moderateVoice(instance, member.user, !muted, !muted && deafened))
			},
			{
				label: translate('memberMenu.deafenAll'),
				checked: deafened,
				disabled: !!reason,
				reason,
				action: () => void act(() => api.moderateVoice(instance, member.user, !deafened, !deafened))
			}
		);
	}
	if (hasPermission(permissions, Permission.MOVE_MEMBERS)) {
		if (room) {
			const reason = reasonText(menuReason('move', member.move));
			for (const other of rooms.filter((c) => !sameId(c.id, room.id))) {
				items.push({
					label: translate('memberMenu.moveTo', { channel: other.name }),
					icon: 'voice',
					disabled: !!reason,
					reason,
					action: () =>
						void act(() => api.moveMember(instance, member.user, other.id), translate('memberMenu.moved', { name, channel: other.name }))
				});
			}
		}
		const reason = reasonText(disconnectReason(member.move, member.user, view?.voice_states));
		items.push({
			label: translate('admin.members.disconnect'),
			disabled: !!reason,
			reason,
			action: () => void disconnectFlow(moderation, instance, member.user, name)
		});
	}
	if (hasPermission(permissions, Permission.KICK_MEMBERS)) {
		const reason = reasonText(menuReason('kick', member.kick));
		items.push({ label: translate('admin.members.kickEllipsis'), danger: true, disabled: !!reason, reason, action: () => void kickFlow(moderation, instance, member.user, name) });
	}
	if (hasPermission(permissions, Permission.BAN_MEMBERS)) {
		const reason = reasonText(menuReason('ban', member.ban));
		items.push({ label: translate('admin.members.banEllipsis'), danger: true, disabled: !!reason, reason, action: () => void banFlow(moderation, instance, member.user, name) });
	}
	return items;
}

/** The per-member menu of the open instance; `extra` comes right after the profile entry. */
export function memberMenu(user: Id, extra: MenuItem[] = []): MenuItem[] {
	const instance = clientStore.active;
	const view = clientStore.view;
	const member = clientStore.member(user);
	const items: MenuItem[] = [
		{ label: translate('inspector.showProfile'), icon: 'user', action: () => uiState.showMember(user) },
		...extra,
		'separator'
	];
	if (view && view.me !== undefined && sameId(user, view.me)) return [...items, ...ownItems(instance)];
	if (instance === null || !member) return items.slice(0, -1);
	items.push(...personalItems(instance, member));
	const moderating = moderationItems(instance, member);
	if (moderating.length > 0) items.push('separator', ...moderating);
	return items;
}
