/**
 * The arithmetic of a list that draws only the rows near its visible part:
 * where each row starts, which rows to draw, and the row heights learned
 * from the rows drawn.
 */

/**
 * Heights learned from drawn rows: one per kind (the height most drawn rows
 * of the kind share) and, for the rows of the current items that differ from
 * their kind, their own, by position.
 */
export class Heights {
	readonly kinds = new Map<string, number>();
	readonly rows = new Map<number, number>();
	/** The items the row heights belong to. */
	items: unknown = null;

	/**
	 * Takes in the heights of drawn rows; true when that changed a height. A
	 * kind takes the height that more than half of its drawn rows share (so
	 * a change of the font size moves them all at once).
	 */
	learn(seen: readonly { index: number; kind: string; height: number }[]): boolean {
		let changed = false;
		const byKind = new Map<string, Map<number, number>>();
		for (const { kind, height } of seen) {
			const counts = byKind.get(kind) ?? new Map<number, number>();
			const rounded = Math.round(height * 4) / 4;
			counts.set(rounded, (counts.get(rounded) ?? 0) + 1);
			byKind.set(kind, counts);
		}
		for (const [kind, counts] of byKind) {
			let total = 0;
			let best = 0;
			let bestCount = 0;
			for (const [height, count] of counts) {
				total += count;
				if (count > bestCount) [best, bestCount] = [height, count];
			}
			const known = this.kinds.get(kind);
			if ((known === undefined || bestCount * 2 > total) && known !== best) {
				this.kinds.set(kind, best);
				changed = true;
			}
		}
		for (const { index, kind, height } of seen) {
			const common = this.kinds.get(kind)!;
			const own = this.rows.get(index);
			if (Math.abs(height - common) < 0.5) {
				if (own !== undefined) {
					this.rows.delete(index);
					changed = true;
				}
			} else if (own === undefined || Math.abs(own - height) >= 0.5) {
				this.rows.set(index, height);
				changed = true;
			}
		}
		return changed;
	}
}

/**
 * Where each row starts, from the list's top, with the list's full height
 * as the last entry; and the first row of each kind whose height is not
 * known yet (to be drawn out of sight and measured). Heights learned for
 * rows of other items are forgotten.
 */
export function offsetsOf<T>(
	items: readonly T[],
	kind: (item: T) => string,
	heights: Heights,
	estimate: number
): { offsets: Float64Array; unseen: number[] } {
	if (heights.items !== items) {
		heights.rows.clear();
		heights.items = items;
	}
	const offsets = new Float64Array(items.length + 1);
	const unseen: number[] = [];
	const missing = new Set<string>();
	const own = heights.rows.size > 0 ? heights.rows : null;
	// rows of one kind mostly come in runs: the kind's height is looked up once per run
	let runKind: string | undefined;
	let runHeight = estimate;
	let at = 0;
	for (let i = 0; i < items.length; i++) {
		offsets[i] = at;
		const k = kind(items[i]);
		if (k !== runKind) {
			runKind = k;
			const known = heights.kinds.get(k);
			if (known === undefined && !missing.has(k)) {
				missing.add(k);
				unseen.push(i);
			}
			runHeight = known ?? estimate;
		}
		at += own === null ? runHeight : (own.get(i) ?? runHeight);
	}
	offsets[items.length] = at;
	return { offsets, unseen };
}

/** The first row that ends below `y` (the row count when none does). */
function rowAt(offsets: Float64Array, y: number): number {
	let low = 0;
	let high = offsets.length - 1;
	while (low < high) {
		const mid = (low + high) >> 1;
		if (offsets[mid + 1] <= y) low = mid + 1;
		else high = mid;
	}
	return low;
}

/** The rows to draw, [start, end), for the visible part [top, bottom) and `margin` pixels beyond it on each side. */
export function rangeOf(offsets: Float64Array, top: number, bottom: number, margin: number): { start: number; end: number } {
	const count = offsets.length - 1;
	const start = Math.min(rowAt(offsets, top - margin), count);
	const end = Math.min(Math.max(rowAt(offsets, bottom + margin) + 1, start), count);
	return { start, end };
}
