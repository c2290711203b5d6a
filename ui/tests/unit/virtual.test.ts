import { describe, expect, it } from 'vitest';
import { Heights, offsetsOf, rangeOf } from '../../src/lib/components/virtual';

const kindOf = (item: string) => item[0];
const seen = (rows: [number, string, number][]) => rows.map(([index, kind, height]) => ({ index, kind, height }));

describe('the rows of a long list', () => {
	it('rows take their kind height once seen, their own when they differ from it, the estimate before', () => {
		const items = ['a1', 'a2', 'b1', 'a3', 'b2'];
		const heights = new Heights();
		const first = offsetsOf(items, kindOf, heights, 10);
		expect([...first.offsets]).toEqual([0, 10, 20, 30, 40, 50]);
		expect(first.unseen).toEqual([0, 2]);

		// two of three "a" rows agree, the third has an open form; "b" is seen once
		expect(heights.learn(seen([[0, 'a', 20], [1, 'a', 20], [3, 'a', 45], [2, 'b', 31]]))).toBe(true);
		const later = offsetsOf(items, kindOf, heights, 10);
		expect([...later.offsets]).toEqual([0, 20, 40, 71, 116, 147]);
		expect(later.unseen).toEqual([]);
		// nothing new: no change; the form closed: the row takes its kind height again
		expect(heights.learn(seen([[0, 'a', 20], [2, 'b', 31]]))).toBe(false);
		expect(heights.learn(seen([[3, 'a', 20]]))).toBe(true);
		expect(offsetsOf(items, kindOf, heights, 10).offsets[5]).toBe(122);

		// a larger font: most rows of the kind agree on the new height
		expect(heights.learn(seen([[0, 'a', 24], [1, 'a', 24], [3, 'a', 20]]))).toBe(true);
		expect(heights.kinds.get('a')).toBe(24);
		expect(heights.rows.get(3)).toBe(20);
	});

	it('heights learned by position are forgotten with other items; kind heights stay', () => {
		const heights = new Heights();
		const items = ['a1', 'a2'];
		offsetsOf(items, kindOf, heights, 10);
		heights.learn(seen([[0, 'a', 20], [1, 'a', 20], [1, 'a', 50]]));
		heights.learn(seen([[0, 'a', 20], [1, 'a', 50]]));
		expect(offsetsOf(items, kindOf, heights, 10).offsets[2]).toBe(70);
		const filtered = ['a2'];
		expect([...offsetsOf(filtered, kindOf, heights, 10).offsets]).toEqual([0, 20]);
	});

	it('the rows drawn cover the visible part and the margin beyond it, clamped to the list', () => {
		const offsets = new Float64Array([0, 10, 20, 30, 40, 50]);
		// [top, bottom, margin] → [start, end)
		const cases: [number, number, number, { start: number; end: number }][] = [
			[0, 15, 0, { start: 0, end: 2 }],
			[10, 10, 0, { start: 1, end: 2 }],
			[25, 35, 10, { start: 1, end: 5 }],
			[-100, 1000, 0, { start: 0, end: 5 }],
			[60, 90, 0, { start: 5, end: 5 }]
		];
		for (const [top, bottom, margin, expected] of cases) expect(rangeOf(offsets, top, bottom, margin), `${top}-${bottom}±${margin}`).toEqual(expected);
		expect(rangeOf(new Float64Array([0]), 0, 100, 50)).toEqual({ start: 0, end: 0 });
	});
});
