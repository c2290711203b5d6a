import { describe, expect, it } from 'vitest';
import { codeSegments, encodeCustomEmoji, encodeMentions, parseBlocks, parseInline, type Inline } from '../../src/lib/chat/markup';

const members: Record<string, number | bigint> = { ada: 7, 'bo.b': 8, zed: 9007199254740993n, e: 3 };
const lookup = (name: string) => members[name];
const emojis = [
	{ id: 60, name: 'orvanta' },
	{ id: 61, name: 'ok_hand2' }
];

/** Inline nodes written back as a short readable form for the tables below. */
function show(nodes: Inline[]): string {
	return nodes
		.map((n) => {
			switch (n.type) {
				case 'text':
					return n.text;
				case 'code':
					return `{code:${n.text}}`;
				case 'link':
					return `{link ${n.address}:${show(n.children)}}`;
				case 'mention':
					return `{@${n.user}}`;
				case 'everyone':
					return '{everyone}';
				case 'emoji':
					return `{emoji ${n.id} ${n.name}}`;
				default:
					return `{${n.type}:${show(n.children)}}`;
			}
		})
		.join('');
}

describe('code segments', () => {
	it.each([
		['a `b` c', ['a ', '[`b`]', ' c']],
		['``x ` y`` z', ['[``x ` y``]', ' z']],
		['`open only', ['`open only']],
		['```\nfenced\n```', ['[```\nfenced\n```]']],
		['``a` b', ['``a` b']]
	])('%j', (text, expected) => {
		expect(codeSegments(text).map((s) => (s.code ? `[${s.text}]` : s.text))).toEqual(expected);
	});
});

describe('encodeMentions', () => {
	it.each([
		['hi @ada', 'hi <@7>'],
		['@ADA.', '<@7>.'],
		['@ada-', '<@7>-'],
		['@bo.b.', '<@8>.'],
		['@zed', '<@9007199254740993>'],
		['@everyone', '@everyone'],
		['@EveryOne.', '@EveryOne.'],
		['@e', '@e'],
		['mail@ada', 'mail@ada'],
		['x.@ada <@ada -@ada', 'x.@ada <@ada -@ada'],
		['`@ada` @ada', '`@ada` <@7>'],
		['@nobody', '@nobody'],
		['(@ada)', '(<@7>)']
	])('%j → %j', (text, expected) => {
		expect(encodeMentions(text, lookup)).toBe(expected);
	});
});

describe('encodeCustomEmoji', () => {
	it.each([
		[':orvanta:', '<:orvanta:60>'],
		['hi :orvanta: :ok_hand2:!', 'hi <:orvanta:60> <:ok_hand2:61>!'],
		[':orvanta:orvanta:', '<:orvanta:60>orvanta:'],
		[':orvanta::orvanta:', '<:orvanta:60><:orvanta:60>'],
		['a:orvanta:', 'a:orvanta:'],
		['<:orvanta:60>', '<:orvanta:60>'],
		[':unknown: :orvanta:', ':unknown: <:orvanta:60>'],
		['`:orvanta:` :orvanta:', '`:orvanta:` <:orvanta:60>'],
		[':Orvanta:', ':Orvanta:']
	])('%j → %j', (text, expected) => {
		expect(encodeCustomEmoji(text, emojis)).toBe(expected);
	});

	it('leaves the text alone when the server has no emoji', () => {
		expect(encodeCustomEmoji(':orvanta:', [])).toBe(':orvanta:');
	});
});

describe('parseInline', () => {
	it.each([
		['a*b*c', 'a{emphasis:b}c'],
		['snake_case_name', 'snake_case_name'],
		['_word_', '{emphasis:word}'],
		['**bold**', '{strong:bold}'],
		['* not', '* not'],
		['**a***', '{strong:a*}'],
		['__under__ ~~gone~~', '{underline:under} {strike:gone}'],
		['*a **b** c*', '{emphasis:a {strong:b} c}'],
		['\\*\\*x\\*\\*', '**x**'],
		['\\q', '\\q'],
		['`a``b`', '{code:a``b}'],
		['`` a`b ``', '{code:a`b}'],
		['`  `', '{code:  }'],
		['``open', '``open'],
		['`*no*`', '{code:*no*}'],
		['<:orvanta:60> <@7>', '{emoji 60 orvanta} {@7}'],
		['<@x>', '<@x>'],
		['@everyone!', '{everyone}!'],
		['a@everyone @everyones', 'a@everyone @everyones'],
		['[site](https://a.example/x)', '{link https://a.example/x:site}'],
		['[**b**](mailto:a@b.example)', '{link mailto:a@b.example:{strong:b}}'],
		['[x](javascript:alert(1))', '[x](javascript:alert(1))'],
		['[x](ftp://a.example)', '[x](ftp://a.example)'],
		['(see https://a.example/p).', '(see {link https://a.example/p:https://a.example/p}).'],
		['https://a.example/w_(x)', '{link https://a.example/w_(x):https://a.example/w_(x)}'],
		['"https://a.example/q?"', '"{link https://a.example/q:https://a.example/q}?"'],
		['xhttps://a.example', 'xhttps://a.example'],
		['http://', 'http://'],
		['<b>bold</b> & <script>', '<b>bold</b> & <script>']
	])('%j → %j', (text, expected) => {
		expect(show(parseInline(text))).toBe(expected);
	});
});

describe('parseBlocks', () => {
	const shape = (text: string) =>
		JSON.stringify(parseBlocks(text), (key, value) => (key === 'children' && value[0]?.type === 'text' && value.length === 1 ? value[0].text : value));

	it.each([
		['a\nb', [{ type: 'paragraph', children: 'a\nb' }]],
		['x\n```ts\nlet a = `b`;\n```  \ny', [
			{ type: 'paragraph', children: 'x' },
			{ type: 'codeblock', language: 'ts', text: 'let a = `b`;' },
			{ type: 'paragraph', children: 'y' }
		]],
		['```\nno end', [{ type: 'paragraph', children: '```\nno end' }]],
		['> a\n>> b\nc', [
			{ type: 'quote', children: [{ type: 'paragraph', children: 'a' }, { type: 'quote', children: [{ type: 'paragraph', children: 'b' }] }] },
			{ type: 'paragraph', children: 'c' }
		]]
	])('%j', (text, expected) => {
		expect(shape(text)).toBe(JSON.stringify(expected));
	});
});
