/**
 * Where a channel or category goes when moved by one place, and whether a
 * proposed place differs from where it already is. Sections are the
 * categories in view order followed by the section without a category (id
 * null), whether or not that last section is shown.
 */
import { sameId, type Id } from '$lib/bridge/json';

export interface Section<C extends { id: Id } = { id: Id }> {
	category: Id | null;
	channels: readonly C[];
}
export interface ChannelPlace {
	category: Id | null;
	before: Id | null;
}
export type Direction = 'up' | 'down';

const same = (a: Id | null, b: Id | null) => (a === null || b === null ? a === b : sameId(a, b));

/** Section index and index within it of a channel, or null. */
export function locate(sections: readonly Section[], channel: Id): { section: number; index: number } | null {
	for (let s = 0; s < sections.length; s++) {
		const index = sections[s].channels.findIndex((c) => sameId(c.id, channel));
		if (index >= 0) return { section: s, index };
	}
	return null;
}

/** The place one step up or down, or null when there is none. */
export function channelStep(sections: readonly Section[], channel: Id, direction: Direction): ChannelPlace | null {
	const at = locate(sections, channel);
	if (!at) return null;
	const { section: s, index: i } = at;
	const list = sections[s].channels;
	if (direction === 'up') {
		if (i > 0) return { category: sections[s].category, before: list[i - 1].id };
		if (s > 0) return { category: sections[s - 1].category, before: null };
		return null;
	}
	if (i < list.length - 1) return { category: sections[s].category, before: list[i + 2]?.id ?? null };
	if (s + 1 < sections.length) return { category: sections[s + 1].category, before: sections[s + 1].channels[0]?.id ?? null };
	return null;
}

/** True when putting the channel at `place` would leave it where it is. */
export function isSamePlace(sections: readonly Section[], channel: Id, place: ChannelPlace): boolean {
	const at = locate(sections, channel);
	if (!at) return true;
	if (!same(sections[at.section].category, place.category)) return false;
	const successor = sections[at.section].channels[at.index + 1]?.id ?? null;
	return same(place.before, channel) || same(place.before, successor);
}

/**
 * The `before` of a category moved one step: a category id, null for the end,
 * or undefined when there is no place in that direction.
 */
export function categoryStep(categories: readonly { id: Id }[], category: Id, direction: Direction): Id | null | undefined {
	const r = categories.findIndex((c) => sameId(c.id, category));
	if (r < 0) return undefined;
	if (direction === 'up') return r === 0 ? undefined : categories[r - 1].id;
	if (r === categories.length - 1) return undefined;
	return categories[r + 2]?.id ?? null;
}

/** True when putting the category before `before` would leave it where it is. */
export function isSameCategoryPlace(categories: readonly { id: Id }[], category: Id, before: Id | null): boolean {
	const r = categories.findIndex((c) => sameId(c.id, category));
	if (r < 0) return true;
	const successor = categories[r + 1]?.id ?? null;
	return same(before, category) || same(before, successor);
}

/**
 * Drop place of a dragged category over a category section: before that
 * section while the pointer is within its top band (half its height, at most
 * 24 px), else before the section after it (null at the end).
 */
export function categoryDropBefore(pointerY: number, top: number, height: number, category: Id, next: Id | null): Id | null {
	return pointerY < top + Math.min(height / 2, 24) ? category : next;
}

/** Drop place of a dragged channel over a channel row: before the row in its upper half, else before the next one. */
export function channelDropBefore(pointerY: number, top: number, height: number, row: Id, next: Id | null): Id | null {
	return pointerY < top + height / 2 ? row : next;
}

/** The pointer has moved far enough from the press point to start a drag. */
export const DRAG_START_PX = 5;
export function dragStarted(dx: number, dy: number): boolean {
	return Math.hypot(dx, dy) >= DRAG_START_PX;
}
