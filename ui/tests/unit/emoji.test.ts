import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { customId, customKey, defaultEmoji, recentEmoji, rememberEmoji } from '../../src/lib/chat/emoji';
import { insertEmoji, insertMention, mentionQuery, suggestions } from '../../src/lib/chat/mentions';
import {
	buildGroups,
	createGroupLoader,
	normaliseQuery,
	pickerLanguage,
	placePicker,
	recentSection,
	searchEmoji,
	type EmojiGroup
} from '../../src/lib/chat/picker.svelte';
import { guardedStorage } from '../../src/lib/stores/storage';
import { member } from './view-fixtures';

const dataset = (lang: string) => [
	JSON.parse(readFileSync(new URL(`../../node_modules/emojibase-data/${lang}/data.json`, import.meta.url), 'utf8')),
	JSON.parse(readFileSync(new URL(`../../node_modules/emojibase-data/${lang}/messages.json`, import.meta.url), 'utf8'))
];

describe('emoji dataset', () => {
	it.each([
		['de', 'Smileys & Emotionen', 'winkende Hand'],
		['en', 'smileys & emotion', 'waving hand']
	])('%s: nine groups, 1870 emoji, no components and nothing newer than version 15', (lang, firstTitle, waving) => {
		const [records, messages] = dataset(lang);
		const groups = buildGroups(records, messages);
		expect(groups).toHaveLength(9);
		expect(groups[0].label).toBe(firstTitle);
		const all = groups.flatMap((g) => g.emojis);
		expect(all).toHaveLength(1870);
		const texts = new Set(all.map((e) => e.unicode));
		expect(texts.has('\u{1F3FB}')).toBe(false); // light skin tone component
		expect(texts.has('\u{1F642}\u200D\u2194\uFE0F')).toBe(false); // head shaking horizontally (15.1)
		expect(all.find((e) => e.unicode === '\u{1F44B}')?.label).toBe(waving);
	});

	it('sorts by order, a missing order counting 0, keeping the dataset order among equals', () => {
		const records = [
			{ emoji: 'b', label: 'b', group: 0, order: 2, version: 1 },
			{ emoji: 'a', label: 'a', group: 0, version: 1 },
			{ emoji: 'c', label: 'c', group: 0, order: 0, version: 1 },
			{ emoji: 'x', label: 'x', version: 1 },
			{ emoji: 'n', label: 'n', group: 3, order: 1, version: 15.1 }
		];
		const groups = buildGroups(records, { groups: [{ key: 'g', message: 'G', order: 0 }, { key: 'h', message: 'H', order: 3 }] });
		expect(groups).toEqual([{ label: 'G', emojis: ['a', 'c', 'b'].map((e) => ({ unicode: e, label: e, search: e })) }]);
	});

	it.each([
		['de', 'de'],
		['de-AT', 'de'],
		['en-GB', 'en'],
		['fr', 'en']
	])('interface language %s loads %s', (tag, expected) => expect(pickerLanguage(tag)).toBe(expected));

	it('reads a language once while kept, again after a failure and after a release', async () => {
		const reads: string[] = [];
		const loader = createGroupLoader(async (language) => {
			reads.push(language);
			if (reads.length === 1) throw new Error('gone');
			return [[{ emoji: 'a', label: 'a', group: 0, version: 1 }], { groups: [{ key: 'g', message: 'G', order: 0 }] }];
		});
		await expect(loader.load('de')).rejects.toThrow('gone');
		const first = await loader.load('de-DE');
		expect(await loader.load('de')).toBe(first);
		await loader.load('en');
		expect(reads).toEqual(['de', 'de', 'en']);

		loader.release();
		const again = await loader.load('de');
		expect(again).not.toBe(first);
		expect(again).toEqual(first);
		expect(reads).toEqual(['de', 'de', 'en', 'de']);
	});

	it('a read that fails after a release does not drop the reading that replaced it', async () => {
		let fail: (error: Error) => void = () => {};
		let calls = 0;
		const loader = createGroupLoader(async () => {
			calls++;
			if (calls === 1) await new Promise((_, reject) => (fail = reject));
			return [[], { groups: [] }];
		});
		const stale = loader.load('de');
		loader.release();
		const fresh = loader.load('de');
		fail(new Error('gone'));
		await expect(stale).rejects.toThrow('gone');
		await fresh;
		await loader.load('de');
		expect(calls).toBe(2);
	});
});

describe('search', () => {
	const groups: EmojiGroup[] = [
		{ label: 'A', emojis: [
			{ unicode: '1', label: 'cat face', search: 'cat face pet' },
			{ unicode: '2', label: 'bobcat', search: 'bobcat' },
			{ unicode: '3', label: 'cat', search: 'cat' },
			{ unicode: '4', label: 'dog', search: 'dog catch' }
		] }
	];
	const custom = [{ id: 5, name: 'catjam' }, { id: 6, name: 'other' }];
	const keys = (q: string) => searchEmoji(q, custom, groups).map((r) => ('custom' in r ? `custom:${r.custom.id}` : r.unicode.unicode));

	it.each([
		['cat', ['custom:5', '3', '1', '2', '4']],
		[':cat:', ['custom:5', '3', '1', '2', '4']],
		['  CAT ', ['custom:5', '3', '1', '2', '4']],
		['pet', ['1']],
		[':', []],
		['zebra', []]
	])('%j', (q, expected) => expect(keys(q)).toEqual(expected));

	it('strips one colon at each end only', () => expect(normaliseQuery('::a::')).toBe(':a:'));

	it('caps results at 200', () => {
		const many: EmojiGroup[] = [{ label: 'x', emojis: Array.from({ length: 300 }, (_, i) => ({ unicode: String(i), label: `a${i}`, search: `a${i}` })) }];
		expect(searchEmoji('a', [], many)).toHaveLength(200);
	});
});

describe('recently used', () => {
	const memory = () => {
		const map = new Map<string, string>();
		return guardedStorage({ getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) } as Storage);
	};

	it('moves a picked key to the front and keeps at most 24', () => {
		const storage = memory();
		for (let i = 0; i < 30; i++) rememberEmoji(storage, 'r', `e${i}`);
		rememberEmoji(storage, 'r', 'e10');
		const list = recentEmoji(storage, 'r');
		expect(list).toHaveLength(24);
		expect(list.slice(0, 3)).toEqual(['e10', 'e29', 'e28']);
		expect(list.filter((k) => k === 'e10')).toHaveLength(1);
	});

	it.each([
		['not json', []],
		['{"a":1}', []],
		['["x", 3, null, "y"]', ['x', 'y']]
	])('stored %j reads as %j', (stored, expected) => {
		const storage = memory();
		storage.set('r', stored);
		expect(recentEmoji(storage, 'r')).toEqual(expected);
	});

	it('hides custom emoji of other servers and falls back to the defaults', () => {
		expect(recentSection(['custom:9', '\u{1F600}', 'custom:5'], new Set(['5']), defaultEmoji)).toEqual(['\u{1F600}', 'custom:5']);
		expect(recentSection(['custom:9'], new Set(['5']), defaultEmoji)).toEqual([...defaultEmoji]);
	});

	it.each([
		[customKey(12345678901234567890n), '12345678901234567890'],
		['custom:abc', null],
		['\u{1F44D}', null]
	])('customId(%j) = %j', (key, id) => expect(customId(key)).toBe(id));
});

describe('placement', () => {
	it.each([
		['room above', { top: 500, bottom: 530, left: 600, right: 630 }, { top: 116, start: 286 }],
		['no room above', { top: 100, bottom: 130, left: 600, right: 630 }, { top: 134, start: 286 }],
		['no room either way', { top: 300, bottom: 330, left: 10, right: 40 }, { top: 8, start: 8 }],
		['right edge', { top: 500, bottom: 530, left: 1000, right: 1030 }, { top: 116, start: 672 }]
	])('%s', (_name, anchor, expected) => expect(placePicker(anchor, 1024, 600)).toEqual(expected));
});

describe('composer insertions', () => {
	it.each([
		['ab', 2, 2, ':x:', 'ab :x:', 6],
		['ab ', 3, 3, ':x:', 'ab :x:', 6],
		['', 0, 0, ':x:', ':x:', 3],
		['ab', 2, 2, '\u{1F600}', 'ab\u{1F600}', 4],
		['a sel b', 2, 5, ':x:', 'a :x: b', 5]
	])('insert into %j at %i..%i', (text, start, end, piece, expected, caret) => {
		expect(insertEmoji(text, start, end, piece)).toEqual({ text: expected, caret });
	});

	it.each([
		['hi @an', 6, { at: 3, query: 'an' }],
		['@', 1, { at: 0, query: '' }],
		['mail@an', 7, null],
		['hi @an x', 8, null],
		['@Ünal.b-c', 9, { at: 0, query: 'ünal.b-c' }]
	])('mention query of %j at %i', (text, caret, expected) => expect(mentionQuery(text, caret)).toEqual(expected));

	it('ranks starts before contains, leaves out the user, adds @everyone when allowed', () => {
		const members = [member(1, 'me'), member(2, 'zara', { display_name: 'Anna Z' }), member(3, 'hannah'), member(4, 'anton')];
		const names = (q: string, everyone: boolean) =>
			suggestions(q, members, 1, everyone, 'en').map((s) => ('everyone' in s ? '@everyone' : s.member.username));
		expect(names('an', true)).toEqual(['zara', 'anton', 'hannah']);
		expect(names('e', true)).toEqual(['@everyone']);
		expect(names('x', true)).toEqual([]);
		expect(names('', false)).toEqual(['zara', 'anton', 'hannah']);
	});

	it.each([
		['hi @an', 3, 6, 'anna', 'hi @anna ', 9],
		['hi @an rest', 3, 6, 'anna', 'hi @anna rest', 9]
	])('choosing a mention in %j', (text, at, caret, name, expected, newCaret) => {
		expect(insertMention(text, at, caret, name)).toEqual({ text: expected, caret: newCaret });
	});
});
