import { describe, expect, it } from 'vitest';
import { channelFacts, unreadElsewhere, windowTitle } from '../../src/lib/layout/counts';
import { placeTip, type TipSide } from '../../src/lib/components/tooltip';
import { channel, serverView } from './view-fixtures';

describe('counts and title of the frame', () => {
	const entry = (id: number, unread: Record<string, number>) => ({ info: { id }, unread, connection: { state: 'connected' }, view: null });

	it('unread elsewhere leaves the active instance out', () => {
		const list = [entry(1, { a: 2, b: 1 }), entry(2, { c: 4 }), entry(3, {})];
		expect([unreadElsewhere(list, 1), unreadElsewhere(list, 2), unreadElsewhere(list, null)]).toEqual([4, 3, 7]);
	});

	it('channels count categories and uncategorized, not conversations; voice members are summed', () => {
		const view = serverView({
			name: 'K',
			categories: [{ id: 1, name: 'c', channels: [channel(2, 'a'), channel(3, 'v', { kind: 'voice', voice_members: [1, 2] })], overrides: [] }],
			uncategorized: [channel(4, 'u', { kind: 'voice', voice_members: [5] })],
			conversations: [channel(5, 'dm', { members: [1, 2], voice_members: [9] })]
		});
		expect(channelFacts(view)).toEqual({ channels: 3, inVoice: 3 });
		expect(channelFacts(null)).toEqual({ channels: 0, inVoice: 0 });
	});

	it.each([
		[false, 'allgemein', 'Kiesel', 'Orvanta'],
		[true, 'allgemein', 'Kiesel', 'allgemein · Kiesel · Orvanta'],
		[true, null, 'Instanzen', 'Instanzen · Orvanta']
	])('title with instances=%s, channel=%s', (has, channel, place, title) => expect(windowTitle(has, channel, place)).toBe(title));
});

describe('tooltip placement', () => {
	const view = { width: 800, height: 600 };
	const size = { width: 100, height: 30 };
	const cases: { name: string; anchor: { left: number; top: number; width: number; height: number }; side: TipSide; at: { left: number; top: number } }[] = [
		{ name: 'below, centred', anchor: { left: 350, top: 100, width: 100, height: 20 }, side: 'bottom', at: { left: 350, top: 126 } },
		{ name: 'below flips above near the bottom', anchor: { left: 350, top: 560, width: 100, height: 20 }, side: 'bottom', at: { left: 350, top: 524 } },
		{ name: 'above flips below near the top', anchor: { left: 350, top: 10, width: 100, height: 20 }, side: 'top', at: { left: 350, top: 36 } },
		{ name: 'right, centred vertically', anchor: { left: 100, top: 100, width: 40, height: 40 }, side: 'right', at: { left: 146, top: 105 } },
		{ name: 'left, kept 4 px inside', anchor: { left: 20, top: 100, width: 40, height: 40 }, side: 'left', at: { left: 4, top: 105 } },
		{ name: 'centred below at the right edge stays inside', anchor: { left: 780, top: 100, width: 20, height: 20 }, side: 'bottom', at: { left: 696, top: 126 } }
	];
	it.each(cases)('$name', ({ anchor, side, at }) => expect(placeTip(anchor, size, side, view)).toEqual(at));
});
