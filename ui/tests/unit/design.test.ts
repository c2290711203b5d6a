import { describe, expect, it } from 'vitest';
import { ICONS, iconNames } from '../../src/lib/components/icons';
import { PALETTE_COLORS } from '../../src/lib/components/palette';
import { stoneInitial } from '../../src/lib/components/stone';
import { PALETTE } from '../../src/lib/stores/client.svelte';

describe('stone initial', () => {
	it.each([
		['Wenke', 'W'],
		['  kai ', 'K'],
		['ämil', 'Ä'],
		['ß', 'SS'],
		['', '?'],
		['   ', '?'],
		['👋 hallo', '👋']
	])('%j → %j', (name, initial) => {
		expect(stoneInitial(name)).toBe(initial);
	});
});

describe('icon set', () => {
	const expected =
		'text voice plus chevron-down chevron-right search close more settings logout inspector user roles trash file back check lock lock-open mic headphones mic-off headphones-off bot owner command edit hangup signal moon sun info join attach download emoji send up down instances palette globe access sound play screen camera camera-off refresh expand window-minimize window-maximize window-restore'.split(
			' '
		);

	it('holds exactly the 53 named icons', () => {
		expect(iconNames).toEqual(expected);
	});

	it('draws with strokes only, filled shapes only as small dots', () => {
		const bad = iconNames.filter((name) => {
			const markup: string = ICONS[name];
			const filled = [...markup.matchAll(/<(\w+)([^>]*)fill="currentColor"([^>]*)\/>/g)];
			return filled.some((m) => m[1] !== 'rect' || !/width="(1(\.\d+)?|2)"/.test(m[0])) || /<(text|image|use)\b/.test(markup);
		});
		expect(bad).toEqual([]);
	});
});

it('the palette keys of the stores and the design agree', () => {
	expect(PALETTE_COLORS.map((c) => c.key)).toEqual([...PALETTE]);
});
