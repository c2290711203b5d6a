/**
 * Dragging in the navigator: channels between and within sections,
 * categories among each other, and members of a voice room into another
 * room. A press becomes a drag once the pointer has moved far enough; only
 * targets that change something are marked; Escape cancels; the click that
 * ends a drag is swallowed.
 */
import { idText, sameId, type Id } from '$lib/bridge';
import { clientStore, voice, type Channel } from '$lib/stores';
import { categoryDropBefore, channelDropBefore, dragStarted, isSameCategoryPlace, isSamePlace, type ChannelPlace } from './moves';
import { sameSection, type Category, type ChannelTree } from './tree.svelte';

export type Dragged = { kind: 'channel'; channel: Channel } | { kind: 'category'; category: Category } | { kind: 'member'; user: Id; from: Channel };
export type DropTarget = ChannelPlace | { before: Id | null } | { room: Channel };

export class TreeDrag {
	dragged = $state<Dragged | null>(null);
	target = $state<DropTarget | null>(null);
	#press: { x: number; y: number; item: Dragged } | null = null;
	#swallowClick = false;

	private readonly tree: ChannelTree;
	private readonly nav: () => HTMLElement | undefined;

	/** `nav` gives the navigator's element: drops land only inside it. */
	constructor(tree: ChannelTree, nav: () => HTMLElement | undefined) {
		this.tree = tree;
		this.nav = nav;
	}

	#canPickUpMember(user: Id, room: Channel): boolean {
		const me = this.tree.me;
		if (me !== null && sameId(user, me)) return voice.inRoom(clientStore.active, room.id);
		return clientStore.member(user)?.move === 'yes' && this.tree.voiceMembers(room).some((u) => sameId(u, user));
	}

	readonly onPress = (event: PointerEvent, item: Dragged) => {
		if (event.button !== 0 || event.pointerType === 'touch') return;
		if (item.kind === 'channel' && !this.tree.movable(item.channel)) return;
		if (item.kind === 'category' && !this.tree.manageChannels) return;
		if (item.kind === 'member' && !this.#canPickUpMember(item.user, item.from)) return;
		event.stopPropagation();
		this.#press = { x: event.clientX, y: event.clientY, item };
	};

	#dropTarget(x: number, y: number, item: Dragged): DropTarget | null {
		const { categories, sections } = this.tree;
		const element = document.elementFromPoint(x, y);
		if (!element || !this.nav()?.contains(element)) return null;
		if (item.kind === 'member') {
			const roomId = element.closest<HTMLElement>('[data-room]')?.dataset.room;
			const room = roomId === undefined ? undefined : this.tree.channels().find((c) => idText(c.id) === roomId);
			if (!room || room.kind !== 'voice' || sameId(room.id, item.from.id)) return null;
			const me = this.tree.me;
			if (me !== null && sameId(item.user, me) && !this.tree.joinable(room)) return null;
			return { room };
		}
		const sectionElement = element.closest<HTMLElement>('[data-section]');
		if (!sectionElement) return null;
		const key = sectionElement.dataset.section!;
		const category = key === 'none' ? null : (categories.find((c) => idText(c.id) === key)?.id ?? null);
		if (item.kind === 'category') {
			if (category === null) return { before: null };
			const index = categories.findIndex((c) => sameId(c.id, category));
			const box = sectionElement.getBoundingClientRect();
			return { before: categoryDropBefore(y, box.top, box.height, category, categories[index + 1]?.id ?? null) };
		}
		const s = sections.findIndex((x) => sameSection(x.category, category));
		const rowElement = element.closest<HTMLElement>('[data-channel-row]');
		// the row itself, not the members listed under it
		const line = rowElement?.querySelector<HTMLElement>(':scope > .entry');
		if (rowElement && line && line.contains(element)) {
			const list = sections[s].channels;
			const at = list.findIndex((c) => idText(c.id) === rowElement.dataset.channelRow);
			const box = line.getBoundingClientRect();
			return { category, before: channelDropBefore(y, box.top, box.height, list[at].id, list[at + 1]?.id ?? null) };
		}
		return { category, before: null };
	}

	/** Only targets that change something are kept (and marked). */
	#effective(item: Dragged, found: DropTarget | null): DropTarget | null {
		if (!found) return null;
		if (item.kind === 'channel' && 'category' in found) return isSamePlace(this.tree.sections, item.channel.id, found) ? null : found;
		if (item.kind === 'category' && 'before' in found && !('category' in found))
			return isSameCategoryPlace(this.tree.categories, item.category.id, found.before) ? null : found;
		if (item.kind === 'member' && 'room' in found) return found;
		return null;
	}

	#onMove = (event: PointerEvent) => {
		const press = this.#press;
		if (!press) return;
		if (!this.dragged) {
			if (!dragStarted(event.clientX - press.x, event.clientY - press.y)) return;
			this.dragged = press.item;
			this.tree.closeCreating();
			window.getSelection()?.removeAllRanges();
		}
		this.target = this.#effective(this.dragged, this.#dropTarget(event.clientX, event.clientY, this.dragged));
	};

	#cancel = () => {
		this.#press = null;
		this.dragged = null;
		this.target = null;
	};

	#onRelease = async () => {
		const item = this.dragged;
		const place = this.target;
		if (item) this.#swallowClick = true;
		this.#cancel();
		if (!item || !place) return;
		const { tree } = this;
		if (item.kind === 'channel' && 'category' in place) await tree.moveChannelTo(item.channel, place, false);
		else if (item.kind === 'category' && 'before' in place) await tree.moveCategoryTo(item.category, place.before, false);
		else if (item.kind === 'member' && 'room' in place && tree.me !== null && sameId(item.user, tree.me)) tree.joinRoom(place.room);
		else if (item.kind === 'member' && 'room' in place) await tree.moveMember(item.user, place.room);
	};

	#onWindowKey = (event: KeyboardEvent) => {
		if (event.key === 'Escape' && (this.dragged || this.#press)) {
			event.preventDefault();
			event.stopPropagation();
			this.#cancel();
		}
	};

	readonly onClickCapture = (event: MouseEvent) => {
		if (!this.#swallowClick) return;
		this.#swallowClick = false;
		event.preventDefault();
		event.stopPropagation();
	};

	/** Follows the pointer and the keys on the whole window; returns the function that stops. */
	listen(): () => void {
		const up = () => void this.#onRelease();
		const clear = () => setTimeout(() => (this.#swallowClick = false), 0);
		window.addEventListener('pointermove', this.#onMove);
		window.addEventListener('pointerup', up);
		window.addEventListener('pointercancel', this.#cancel);
		window.addEventListener('keydown', this.#onWindowKey, true);
		window.addEventListener('pointerup', clear);
		return () => {
			window.removeEventListener('pointermove', this.#onMove);
			window.removeEventListener('pointerup', up);
			window.removeEventListener('pointercancel', this.#cancel);
			window.removeEventListener('keydown', this.#onWindowKey, true);
			window.removeEventListener('pointerup', clear);
		};
	}

	readonly markBefore = (category: Id | null, before: Id | null) => {
		const target = this.target;
		return !!target && 'category' in target && sameSection(target.category, category) && sameSection(target.before, before);
	};
	readonly markCategoryBefore = (before: Id | null) => {
		const target = this.target;
		return !!target && 'before' in target && !('category' in target) && sameSection(target.before, before);
	};
	readonly markRoom = (room: Channel) => {
		const target = this.target;
		return !!target && 'room' in target && sameId(target.room.id, room.id);
	};
}
