/**
 * The command palette's search: the score of a text for a query, and which
 * entries are shown in which order, with the group headings between them.
 */

export type PaletteGroup = 'channels' | 'instances' | 'members' | 'commands';

export interface PaletteEntry {
	group: PaletteGroup;
	/** Unique within the palette. */
	key: string;
	label: string;
	hint?: string;
	/** Why the entry cannot run now; shown instead of the hint, and the entry does nothing. */
	reason?: string | null;
	run: () => void;
}

/** Without a query at most this many entries are shown, grouped. */
export const UNFILTERED_LIMIT = 30;
/** With a query at most this many entries are shown, best first. */
export const FILTERED_LIMIT = 12;
/** The order of the groups without a query. */
const SHOWN_ORDER: readonly PaletteGroup[] = ['channels', 'instances', 'commands', 'members'];

/**
 * 1 for an empty query; 100 minus the position of the query in the text;
 * 10 when the query's letters occur in the text in order; else 0.
 */
export function scoreText(text: string, query: string): number {
	if (query === '') return 1;
	const lower = text.toLowerCase();
	const at = lower.indexOf(query);
	if (at >= 0) return 100 - at;
	let from = 0;
	for (const ch of query) {
		const found = lower.indexOf(ch, from);
		if (found < 0) return 0;
		from = found + ch.length;
	}
	return 10;
}

/** The larger of the label's score and the hint's score minus 5. */
export function scoreEntry(entry: Pick<PaletteEntry, 'label' | 'hint'>, query: string): number {
	const hint = entry.hint === undefined ? 0 : scoreText(entry.hint, query) - 5;
	return Math.max(scoreText(entry.label, query), hint);
}

/**
 * The entries shown for the raw input: with a query the best twelve by score
 * (ties keep the collection order); without one the first thirty, grouped.
 */
export function paletteResults<T extends PaletteEntry>(entries: readonly T[], input: string): T[] {
	const query = input.trim().toLowerCase();
	if (query === '') {
		const first = entries.slice(0, UNFILTERED_LIMIT);
		return SHOWN_ORDER.flatMap((group) => first.filter((e) => e.group === group));
	}
	return entries
		.map((entry, index) => ({ entry, index, score: scoreEntry(entry, query) }))
		.filter((s) => s.score > 0)
		.sort((a, b) => b.score - a.score || a.index - b.index)
		.slice(0, FILTERED_LIMIT)
		.map((s) => s.entry);
}

/** Whether the entry at `index` starts a new group (and gets a heading). */
export function startsGroup(entries: readonly Pick<PaletteEntry, 'group'>[], index: number): boolean {
	return index === 0 || entries[index - 1].group !== entries[index].group;
}
