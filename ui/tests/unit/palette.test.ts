import { describe, expect, it } from 'vitest';
import { paletteResults, scoreEntry, scoreText, startsGroup, type PaletteEntry, type PaletteGroup } from '../../src/lib/layout/palette-search';

const entry = (group: PaletteGroup, label: string, hint?: string): PaletteEntry => ({ group, key: `${group}:${label}`, label, hint, run: () => {} });
const labels = (entries: PaletteEntry[]) => entries.map((e) => e.label);

describe('palette scores', () => {
	it.each([
		['empty query', 'allgemein', '', 1],
		['at the start', 'allgemein', 'all', 100],
		['later in the text', 'Textkanal anlegen', 'kanal', 96],
		['case does not matter', 'Lobby', 'lob', 100],
		['letters scattered in order', 'Nächste Instanz', 'nis', 10],
		['letters out of order', 'Lobby', 'ybl', 0],
		// a letter used once in the text cannot stand for two letters of the query
		['a repeated letter needs two occurrences', 'Lobby', 'oo', 0],
		['nothing in common', 'offtopic', 'zz', 0]
	])('%s', (_, text, query, score) => {
		expect(scoreText(text, query)).toBe(score);
	});

	it('a hint counts five less than the label at the same position; no hint counts nothing', () => {
		expect(scoreEntry({ label: 'Wenke', hint: '@wenke' }, 'wen')).toBe(100);
		expect(scoreEntry({ label: 'Musik', hint: '@musikbot' }, 'bot')).toBe(100 - 6 - 5);
		expect(scoreEntry({ label: 'Musik' }, 'bot')).toBe(0);
	});
});

describe('palette results', () => {
	const collected = [
		entry('channels', 'allgemein', 'Textkanal'),
		entry('channels', 'Lobby', 'Sprachraum'),
		entry('instances', 'Kiesel', 'kiesel.org'),
		entry('members', 'Musik', '@musikbot'),
		entry('members', 'Ada', '@ada'),
		entry('commands', 'Alle Instanzen'),
		entry('commands', 'Textkanal anlegen')
	];

	it('without a query: collection order, shown as channels, instances, commands, members', () => {
		const shown = paletteResults(collected, '   ');
		expect(labels(shown)).toEqual(['allgemein', 'Lobby', 'Kiesel', 'Alle Instanzen', 'Textkanal anlegen', 'Musik', 'Ada']);
		expect(shown.map((_, i) => startsGroup(shown, i))).toEqual([true, false, true, true, false, true, false]);
	});

	it('without a query only the first thirty collected are shown', () => {
		const many = [...Array.from({ length: 40 }, (_, i) => entry('members', `m${i}`)), entry('commands', 'late')];
		const shown = paletteResults(many, '');
		expect(shown).toHaveLength(30);
		expect(labels(shown)).not.toContain('late');
	});

	it('with a query: best first, ties in collection order, scattered matches last, hint-only matches five lower', () => {
		// "al": "allgemein" 100 and "Alle Instanzen" 100 in collection order, "Textkanal anlegen" 93
		expect(labels(paletteResults(collected, ' AL '))).toEqual(['allgemein', 'Alle Instanzen', 'Textkanal anlegen']);
		// "kbot": the member only through the hint "@musikbot" (position 5: 95 − 5)
		expect(labels(paletteResults(collected, 'kbot'))).toEqual(['Musik']);
		// "anl": one piece of "Textkanal anlegen" (90) before the letters scattered in the hint "Textkanal" (10 − 5)
		expect(labels(paletteResults(collected, 'anl'))).toEqual(['Textkanal anlegen', 'allgemein']);
	});

	it('with a query at most twelve entries are kept', () => {
		const many = Array.from({ length: 20 }, (_, i) => entry('channels', `kanal-${i}`));
		expect(paletteResults(many, 'kanal')).toHaveLength(12);
	});
});
