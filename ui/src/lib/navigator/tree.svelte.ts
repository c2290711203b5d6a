/**
 * The navigator's channel tree of the open instance: its sections, what the
 * user may do with each channel, the inline forms that create channels and
 * categories, and the moves. Every change goes to the backend and comes back
 * as a new view; nothing here edits the view itself.
 */
import { api, hasPermission, idText, memberName, Permission, sameId, type Id, type InstanceId } from '$lib/bridge';
import { errorText, translate } from '$lib/i18n';
import { announce, clientStore, overlays, uiState, voice, type Channel } from '$lib/stores';
import { categoryStep, channelStep, isSameCategoryPlace, isSamePlace, type ChannelPlace, type Direction, type Section } from './moves';
import { isPrivate, privateChannelOverrides } from './overrides';
import type { Category } from '$lib/bridge/views';

export type { Category };

export const NAME_LIMIT = 64;

/** After a keyboard or menu move: the row to focus once a view newer than `before` shows it. */
export type PendingFocus = { kind: 'channel' | 'category'; id: Id; before: unknown };

export const sameSection = (a: Id | null, b: Id | null) => (a === null || b === null ? a === b : sameId(a, b));

export class ChannelTree {
	readonly view = $derived(clientStore.view);
	readonly me = $derived(this.view?.me ?? null);
	readonly serverPermissions = $derived(Number(this.view?.permissions ?? 0));
	readonly manageChannels = $derived(hasPermission(this.serverPermissions, Permission.MANAGE_CHANNEL));
	readonly manageRoles = $derived(hasPermission(this.serverPermissions, Permission.MANAGE_ROLES));
	readonly owner = $derived(!!clientStore.me?.owner);
	readonly categories = $derived(this.view?.categories ?? []);
	readonly uncategorized = $derived((this.view?.uncategorized ?? []).filter((c) => !c.members));
	readonly sections = $derived<Section<Channel>[]>([
		...this.categories.map((c) => ({ category: c.id, channels: c.channels })),
		{ category: null, channels: this.uncategorized }
	]);
	readonly noChannels = $derived(this.uncategorized.length === 0 && this.categories.every((c) => c.channels.length === 0));

	// the inline forms
	channelText = $state('');
	channelError = $state<string | null>(null);
	categoryForm = $state<{ id: Id | null; name: string; error: string | null } | null>(null);
	pendingFocus = $state.raw<PendingFocus | null>(null);

	readonly channelPermissions = (channel: Channel) => Number(channel.permissions ?? 0);
	readonly canManage = (channel: Channel) => hasPermission(this.channelPermissions(channel), Permission.MANAGE_CHANNEL);
	readonly movable = (channel: Channel) => this.manageChannels && this.canManage(channel);
	readonly collapseKey = (category: Id) => `${clientStore.active}:${idText(category)}`;
	readonly collapsed = (category: Id) => !!uiState.collapsed[this.collapseKey(category)];
	readonly sectionName = (category: Id | null) =>
		category === null ? translate('navigator.uncategorized') : (this.categories.find((c) => sameId(c.id, category))?.name ?? '');
	readonly categoryOf = (channel: Channel) => this.categories.find((c) => c.channels.some((x) => sameId(x.id, channel.id))) ?? null;
	readonly channelPrivate = (channel: Channel) => {
		const category = this.categoryOf(channel);
		return isPrivate(channel.overrides) || (!!category && isPrivate(category.overrides));
	};
	readonly voiceMembers = (channel: Channel): Id[] => channel.voice_members;
	readonly mayJoin = (channel: Channel) => channel.kind === 'voice' && hasPermission(this.channelPermissions(channel), Permission.JOIN_VOICE);
	/** A voice room the user may join and is not in already. */
	readonly joinable = (channel: Channel) => this.mayJoin(channel) && !voice.inRoom(clientStore.active, channel.id);
	readonly channels = () => this.sections.flatMap((s) => s.channels);
	readonly creatingHere = (category: Id | null) => !!uiState.creating && sameSection(uiState.creating.category, category);

	readonly joinRoom = (channel: Channel) => {
		const instance = clientStore.active;
		if (!this.joinable(channel) || voice.busy || instance === null) return;
		void clientStore.select(channel.id);
		void voice.join(instance, channel.id);
	};

	/** Runs a command on the open instance; without one it fails before anything is sent. */
	async onInstance<T>(run: (instance: InstanceId) => Promise<T>): Promise<T> {
		const instance = clientStore.active;
		if (instance === null) throw new Error(translate('errors.noInstanceOpen'));
		return run(instance);
	}
	readonly failed = (error: unknown) => {
		overlays.notify(errorText(error), 'danger');
	};

	readonly expand = (category: Id | null) => {
		if (category !== null) uiState.collapsed[this.collapseKey(category)] = false;
	};

	// ---- creating ----

	readonly openCreating = (category: Id | null, kind: 'text' | 'voice', makePrivate: boolean) => {
		this.expand(category);
		this.categoryForm = null;
		this.channelText = '';
		this.channelError = null;
		uiState.creating = { category, kind, private: makePrivate };
	};
	readonly closeCreating = () => {
		uiState.creating = null;
	};

	readonly submitChannel = async () => {
		const form = uiState.creating;
		const name = this.channelText.trim();
		const me = this.me;
		if (!form || name === '' || me === null) return;
		const overrides = form.private ? privateChannelOverrides(me, this.owner, this.serverPermissions) : [];
		try {
			const id = await this.onInstance((instance) => api.createChannel(instance, name, form.kind, form.category, overrides));
			this.closeCreating();
			if (id !== null && id !== undefined) {
				void clientStore.select(id);
				if (form.private) uiState.access = { kind: 'channel', id };
			}
		} catch (error) {
			this.channelError = errorText(error);
		}
	};

	readonly openCategoryForm = (category: Category | null) => {
		this.closeCreating();
		this.categoryForm = { id: category?.id ?? null, name: category?.name ?? '', error: null };
	};
	readonly submitCategory = async () => {
		const form = this.categoryForm;
		const name = form?.name.trim() ?? '';
		if (!form || name === '') return;
		try {
			// a rename is sent even when the name is unchanged
			const id = form.id;
			if (id === null) await this.onInstance((instance) => api.createCategory(instance, name));
			else await this.onInstance((instance) => api.renameCategory(instance, id, name));
			this.categoryForm = null;
		} catch (error) {
			form.error = errorText(error);
		}
	};

	// ---- moves ----

	readonly moveCategoryTo = async (category: Category, before: Id | null, remember: boolean) => {
		if (!this.manageChannels || isSameCategoryPlace(this.categories, category.id, before)) return;
		if (remember) this.pendingFocus = { kind: 'category', id: category.id, before: this.view };
		try {
			await this.onInstance((instance) => api.moveCategory(instance, category.id, before));
		} catch (error) {
			this.pendingFocus = null;
			this.failed(error);
		}
	};
	readonly moveCategoryStep = (category: Category, direction: Direction) => {
		const before = categoryStep(this.categories, category.id, direction);
		if (before === undefined) return;
		return this.moveCategoryTo(category, before, true);
	};

	readonly moveChannelTo = async (channel: Channel, place: ChannelPlace, remember: boolean) => {
		if (!this.movable(channel) || isSamePlace(this.sections, channel.id, place)) return;
		this.expand(place.category);
		if (remember) this.pendingFocus = { kind: 'channel', id: channel.id, before: this.view };
		try {
			await this.onInstance((instance) => api.moveChannel(instance, channel.id, place.category, place.before));
		} catch (error) {
			this.pendingFocus = null;
			this.failed(error);
		}
	};
	readonly moveChannelStep = (channel: Channel, direction: Direction) => {
		const place = channelStep(this.sections, channel.id, direction);
		if (!place) return;
		return this.moveChannelTo(channel, place, true);
	};

	/** Moves another member into a voice room and says so. */
	readonly moveMember = async (user: Id, room: Channel) => {
		try {
			await this.onInstance((instance) => api.moveMember(instance, user, room.id));
			const member = clientStore.member(user);
			announce(translate('navigator.movedMember', { name: member ? memberName(member) : '', channel: room.name }));
		} catch (error) {
			this.failed(error);
		}
	};

	// the holders of the open access and permission editors, looked up in the current view
	readonly holderOf = (holder: { kind: 'channel' | 'category'; id: Id } | null) => {
		if (!holder) return null;
		if (holder.kind === 'category') return this.categories.find((c) => sameId(c.id, holder.id)) ?? null;
		return this.channels().find((c) => sameId(c.id, holder.id)) ?? null;
	};
}
