/**
 * The navigator's context actions: the menus of a category, a channel, a
 * conversation and the "new channel" button, and the actions behind them
 * that ask first (rename, delete, leave). An action the user may not take
 * stays in its menu, disabled, with the reason.
 */
import { api, hasPermission, Permission, type Id, type InstanceId } from '$lib/bridge';
import { leaveConversation } from '$lib/chat/conversations';
import { errorText, translate } from '$lib/i18n';
import { commandKeys } from '$lib/layout/page-commands';
import { clientStore, overlays, uiState, type Channel, type MenuItem } from '$lib/stores';
import { categoryStep, channelStep, type Direction } from './moves';
import { NAME_LIMIT, type Category, type ChannelTree } from './tree.svelte';

export interface TreeMenus {
	creationMenu(category: Id | null): MenuItem[];
	categoryMenu(category: Category): MenuItem[];
	channelMenu(channel: Channel): MenuItem[];
	conversationMenu(channel: Channel): MenuItem[];
}

function showInInspector(channel: Channel) {
	void clientStore.select(channel.id);
	uiState.member = null;
	uiState.inspector = true;
}

export function treeMenus(tree: ChannelTree): TreeMenus {
	const moveItem = (direction: Direction, disabled: boolean, reason: string | undefined, action: () => void): MenuItem => ({
		label: translate(direction === 'up' ? 'navigator.moveUp' : 'navigator.moveDown'),
		icon: direction,
		keys: direction === 'up' ? 'Alt+ArrowUp' : 'Alt+ArrowDown',
		disabled,
		reason,
		action
	});

	function creationMenu(category: Id | null): MenuItem[] {
		const reason = !tree.manageChannels ? translate('reasons.manageChannels') : undefined;
		const privateReason = reason ?? (!tree.manageRoles ? translate('reasons.manageRoles') : undefined);
		const item = (label: string, icon: 'text' | 'voice' | 'lock', kind: 'text' | 'voice', makePrivate: boolean): MenuItem => {
			const why = makePrivate ? privateReason : reason;
			return { label: translate(label), icon, disabled: !!why, reason: why, action: () => tree.openCreating(category, kind, makePrivate) };
		};
		return [
			item('navigator.newText', 'text', 'text', false),
			item('navigator.newVoice', 'voice', 'voice', false),
			item('navigator.newPrivateText', 'lock', 'text', true),
			item('navigator.newPrivateVoice', 'lock', 'voice', true)
		];
	}

	function categoryMenu(category: Category): MenuItem[] {
		const manageChannels = tree.manageChannels;
		const channelsReason = manageChannels ? undefined : translate('reasons.manageChannels');
		const rolesReason = tree.manageRoles ? undefined : translate('reasons.manageRoles');
		const step = (direction: Direction) =>
			moveItem(direction, !manageChannels || categoryStep(tree.categories, category.id, direction) === undefined, channelsReason, () =>
				void tree.moveCategoryStep(category, direction)
			);
		return [
			...creationMenu(category.id),
			'separator',
			{
				label: translate('navigator.renameCategory'),
				icon: 'edit',
				disabled: !manageChannels,
				reason: channelsReason,
				action: () => tree.openCategoryForm(category)
			},
			{
				label: translate('navigator.accessEllipsis'),
				icon: 'access',
				disabled: !tree.manageRoles,
				reason: rolesReason,
				action: () => (uiState.access = { kind: 'category', id: category.id })
			},
			{
				label: translate('navigator.permissionsEllipsis'),
				icon: 'roles',
				disabled: !tree.manageRoles,
				reason: rolesReason,
				action: () => (uiState.overrides = { kind: 'category', id: category.id })
			},
			step('up'),
			step('down'),
			'separator',
			{
				label: translate('navigator.deleteCategoryEllipsis'),
				icon: 'trash',
				danger: true,
				disabled: !manageChannels,
				reason: channelsReason,
				action: () => void deleteCategory(category)
			}
		];
	}

	/** Runs a command on the open instance; a failure is shown, not thrown. */
	async function attempt(run: (instance: InstanceId) => Promise<unknown>) {
		try {
			await tree.onInstance(run);
		} catch (error) {
			tree.failed(error);
		}
	}

	async function deleteCategory(category: Category) {
		const yes = await overlays.ask({
			title: translate('navigator.deleteTitle', { name: category.name }),
			body: translate('navigator.deleteCategoryBody', { count: category.channels.length }),
			confirm: translate('navigator.deleteCategory'),
			danger: true
		});
		if (yes) await attempt((instance) => api.deleteCategory(instance, category.id));
	}

	function channelMenu(channel: Channel): MenuItem[] {
		const rolesReason = hasPermission(tree.channelPermissions(channel), Permission.MANAGE_ROLES) ? undefined : translate('reasons.manageRoles');
		const canMove = tree.movable(channel);
		const step = (direction: Direction) =>
			moveItem(
				direction,
				!canMove || channelStep(tree.sections, channel.id, direction) === null,
				canMove ? undefined : translate('reasons.manageChannels'),
				() => void tree.moveChannelStep(channel, direction)
			);
		return [
			{ label: translate('common.open'), action: () => void clientStore.select(channel.id) },
			...(channel.kind === 'voice'
				? [
						{
							label: translate('stage.join'),
							icon: 'join',
							detail: translate('navigator.doubleClick'),
							disabled: !tree.joinable(channel),
							reason: tree.mayJoin(channel) ? undefined : translate('voice.noJoinRight'),
							action: () => tree.joinRoom(channel)
						}
					]
				: []),
			{
				label: translate('navigator.showInInspector'),
				icon: 'inspector',
				keys: commandKeys('inspector'),
				action: () => showInInspector(channel)
			},
			'separator',
			{ label: translate('navigator.editEllipsis'), icon: 'edit', action: () => void renameChannel(channel) },
			{
				label: translate('navigator.accessEllipsis'),
				icon: 'access',
				disabled: !!rolesReason,
				reason: rolesReason,
				action: () => (uiState.access = { kind: 'channel', id: channel.id })
			},
			{
				label: translate('navigator.permissionsEllipsis'),
				icon: 'roles',
				disabled: !!rolesReason,
				reason: rolesReason,
				action: () => (uiState.overrides = { kind: 'channel', id: channel.id })
			},
			step('up'),
			step('down'),
			'separator',
			{
				label: translate(channel.kind === 'voice' ? 'navigator.deleteVoiceEllipsis' : 'navigator.deleteTextEllipsis'),
				icon: 'trash',
				danger: true,
				action: () => void deleteChannel(channel)
			}
		];
	}

	async function renameChannel(channel: Channel) {
		const name = await overlays.prompt({
			title: translate('navigator.editTitle', { name: channel.name }),
			label: translate('navigator.name'),
			value: channel.name,
			confirm: translate('navigator.save'),
			maxlength: NAME_LIMIT
		});
		const trimmed = name?.trim() ?? '';
		if (trimmed !== '' && trimmed !== channel.name) await attempt((instance) => api.renameChannel(instance, channel.id, trimmed));
	}

	async function deleteChannel(channel: Channel) {
		const voice = channel.kind === 'voice';
		const yes = await overlays.ask({
			title: translate('navigator.deleteTitle', { name: channel.name }),
			body: translate(voice ? 'navigator.deleteVoiceBody' : 'navigator.deleteTextBody'),
			confirm: translate(voice ? 'navigator.deleteVoice' : 'navigator.deleteText'),
			danger: true
		});
		if (yes) await attempt((instance) => api.deleteChannel(instance, channel.id));
	}

	function conversationMenu(channel: Channel): MenuItem[] {
		return [
			{ label: translate('common.open'), action: () => void clientStore.select(channel.id) },
			{ label: translate('navigator.showInInspector'), icon: 'inspector', keys: commandKeys('inspector'), action: () => showInInspector(channel) },
			'separator',
			{
				label: translate('dm.leaveEllipsis'),
				icon: 'logout',
				danger: true,
				action: () => {
					const instance = clientStore.active;
					if (instance !== null) void leave(instance, channel);
				}
			}
		];
	}

	function leave(instance: InstanceId, channel: Channel) {
		return leaveConversation(
			{
				ask: (request) => overlays.ask(request),
				leave: (id, conversation) => api.leaveConversation(id, conversation),
				notify: (text, kind) => overlays.notify(text, kind),
				translate,
				errorText
			},
			instance,
			channel
		);
	}

	return { creationMenu, categoryMenu, channelMenu, conversationMenu };
}
