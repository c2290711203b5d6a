import { describe, expect, it } from 'vitest';
import { compareIds, idText, parseJson, sameId, stringifyJson, toId } from '../../src/lib/bridge/json';

describe('parseJson keeps integers exact', () => {
	const cases: [string, unknown][] = [
		['0', 0],
		['-0', 0],
		['42', 42],
		['9007199254740991', 9007199254740991],
		['9007199254740992', 9007199254740992n],
		['18446744073709551615', 18446744073709551615n],
		['-9007199254740993', -9007199254740993n],
		['1.5', 1.5],
		['1e3', 1000],
		['18446744073709551615.0', 18446744073709552000],
		['-2.5E-3', -0.0025]
	];
	it.each(cases)('%s', (text, value) => {
		expect(parseJson(text)).toBe(value);
	});

	it('reads nested ids in objects and arrays', () => {
		const value = parseJson('{"a":[1,18446744073709551615,{"b":12345678901234567890}],"c":"18446744073709551615"}') as any;
		expect(value.a[1]).toBe(18446744073709551615n);
		expect(value.a[2].b).toBe(12345678901234567890n);
		expect(value.c).toBe('18446744073709551615');
	});
});

describe('parseJson follows JSON otherwise', () => {
	const valid = [
		'{"s":"a\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00","t":true,"f":false,"n":null,"e":{},"l":[]}',
		' \n\t[ 1 , 2 ] \r\n',
		'"ü€😀"'
	];
	it.each(valid)('agrees with JSON.parse on %s', (text) => {
		expect(parseJson(text)).toEqual(JSON.parse(text));
	});

	const invalid = ['', '{', '[1,]', '{"a":1,}', '01', '1.', '.5', '+1', '1e', '"a', '"\\x"', '"\\u12"', 'tru', 'nul', '{"a" 1}', '[1 2]', '"tab\there"', '1 2', 'NaN'];
	it.each(invalid)('rejects %j', (text) => {
		expect(() => JSON.parse(text)).toThrow();
		expect(() => parseJson(text)).toThrow(SyntaxError);
	});

	it('keeps a member named __proto__ as data', () => {
		const value = parseJson('{"__proto__":{"polluted":1}}') as any;
		expect(Object.keys(value)).toEqual(['__proto__']);
		expect(({} as any).polluted).toBeUndefined();
		expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
	});

	it('keeps the last of repeated members like JSON.parse', () => {
		expect(parseJson('{"a":1,"a":2}')).toEqual({ a: 2 });
	});
});

describe('stringifyJson', () => {
	const cases: [unknown, string][] = [
		[{ instance: 1, channel: 18446744073709551615n }, '{"instance":1,"channel":18446744073709551615}'],
		[[1n, undefined, () => 1, null], '[1,null,null,null]'],
		[{ a: undefined, b: () => 1, c: Symbol('x'), d: null }, '{"d":null}'],
		[{ n: NaN, i: Infinity, f: 1.5, z: -0 }, '{"n":null,"i":null,"f":1.5,"z":0}'],
		[{ s: 'a"b\n\u2028' }, JSON.stringify({ s: 'a"b\n\u2028' })],
		[{ when: new Date(Date.UTC(2026, 0, 1)) }, '{"when":"2026-01-01T00:00:00.000Z"}'],
		[{ ch: { toJSON: () => '__CHANNEL__:3' } }, '{"ch":"__CHANNEL__:3"}'],
		[undefined, 'null']
	];
	it.each(cases)('%o → %s', (value, text) => {
		expect(stringifyJson(value)).toBe(text);
	});

	it('refuses circular structures', () => {
		const a: Record<string, unknown> = {};
		a.self = a;
		expect(() => stringifyJson(a)).toThrow(TypeError);
	});

	it('allows the same object twice when it is not circular', () => {
		const shared = { x: 1 };
		expect(stringifyJson({ a: shared, b: shared })).toBe('{"a":{"x":1},"b":{"x":1}}');
	});

	it('round-trips every id up to the largest unsigned 64-bit value', () => {
		const ids = [0n, 1n, 2n ** 53n - 1n, 2n ** 53n, 2n ** 53n + 1n, 2n ** 63n, 2n ** 64n - 2n, 2n ** 64n - 1n];
		for (const id of ids) {
			const text = `{"id":${id}}`;
			expect(stringifyJson(parseJson(text))).toBe(text);
		}
	});
});

describe('id helpers', () => {
	const toIdCases: [unknown, unknown][] = [
		['18446744073709551615', 18446744073709551615n],
		['9007199254740993', 9007199254740993n],
		['20', 20],
		[20, 20],
		[20n, 20],
		[18446744073709551616n, null],
		['18446744073709551616', null],
		[-1, null],
		['-1', null],
		['1e3', null],
		[' 5', null],
		[1.5, null],
		[2 ** 60, null],
		[null, null]
	];
	it.each(toIdCases)('toId(%o) = %o', (input, expected) => {
		expect(toId(input)).toBe(expected);
	});

	it('compares ids in either form', () => {
		expect(sameId(20, 20n)).toBe(true);
		expect(sameId('18446744073709551615', 18446744073709551615n)).toBe(true);
		expect(sameId(18446744073709551615n, 18446744073709551614n)).toBe(false);
		expect(sameId(null, null)).toBe(false);
		expect([9007199254740993n, 5, 18446744073709551615n, 9007199254740991].sort(compareIds)).toEqual([
			5, 9007199254740991, 9007199254740993n, 18446744073709551615n
		]);
		expect(idText(18446744073709551615n)).toBe('18446744073709551615');
	});
});
