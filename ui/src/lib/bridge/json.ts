/**
 * Lossless JSON for everything exchanged with the backend.
 *
 * The backend's identifiers are unsigned 64-bit numbers and are written as plain
 * JSON numbers. `JSON.parse` turns every number into a double, which silently
 * rounds anything above 2^53 − 1: 18446744073709551615 would come back as
 * 18446744073709551616 and a later command would act on a different object.
 *
 * `parseJson` therefore reads integers that do not fit a double exactly as
 * `bigint`; every other number stays a `number`. The representation depends on
 * the value alone, so two readings of the same id are always `===`, and an `Id`
 * can be used as a Map key or compared with `sameId`. `stringifyJson` writes a
 * `bigint` back as a plain JSON number, so ids reach the backend unchanged.
 */

/** An identifier as the page keeps it: a safe integer as `number`, anything larger as `bigint`. */
export type Id = number | bigint;

export type JsonValue = null | boolean | number | bigint | string | JsonValue[] | { [key: string]: JsonValue };

export class JsonSyntaxError extends SyntaxError {
	constructor(message: string, readonly position: number) {
		super(`${message} at position ${position}`);
		this.name = 'JsonSyntaxError';
	}
}

const INTEGER = /^-?(0|[1-9][0-9]*)$/;

/** The canonical form of an integer given as decimal digits: `number` when exact, else `bigint`. */
function integerValue(text: string): number | bigint {
	const n = Number(text);
	if (Number.isSafeInteger(n)) return n === 0 ? 0 : n; // no -0 for "-0"
	return BigInt(text);
}

/**
 * Converts a value to the canonical `Id` form, or returns null when it is not an
 * unsigned 64-bit integer (decimal text, number or bigint).
 */
export function toId(value: unknown): Id | null {
	let big: bigint;
	if (typeof value === 'bigint') big = value;
	else if (typeof value === 'number') {
		if (!Number.isSafeInteger(value)) return null;
		big = BigInt(value);
	} else if (typeof value === 'string') {
		if (!/^[0-9]+$/.test(value)) return null;
		big = BigInt(value);
	} else return null;
	if (big < 0n || big > 0xffff_ffff_ffff_ffffn) return null;
	return big <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(big) : big;
}

/** True when both values name the same id, whichever form each is in. */
export function sameId(a: unknown, b: unknown): boolean {
	const x = toId(a);
	const y = toId(b);
	return x !== null && y !== null && BigInt(x) === BigInt(y);
}

/** Decimal text of an id, for DOM attributes, map keys and headers. */
export function idText(id: Id): string {
	return typeof id === 'bigint' ? id.toString() : String(id);
}

/** Orders ids numerically (mixed `number`/`bigint` safe, unlike `a - b`). */
export function compareIds(a: Id, b: Id): number {
	return a < b ? -1 : a > b ? 1 : 0;
}

/** True for a JSON object (not null, not a list), whose members may then be read one by one. */
export const isJsonObject = (value: unknown): value is Record<string, unknown> =>
	value !== null && typeof value === 'object' && !Array.isArray(value);

/** Parses JSON text, keeping integers beyond 2^53 − 1 exact as `bigint`. */
export function parseJson(text: string): JsonValue {
	let i = 0;
	const n = text.length;

	const fail = (message: string): never => {
		throw new JsonSyntaxError(message, i);
	};
	const skipWs = () => {
		while (i < n) {
			const c = text.charCodeAt(i);
			if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) i++;
			else break;
		}
	};

	const parseString = (): string => {
		// text[i] is the opening quote
		i++;
		let out = '';
		let start = i;
		for (;;) {
			if (i >= n) fail('Unterminated string');
			const c = text.charCodeAt(i);
			if (c === 0x22) {
				out += text.slice(start, i);
				i++;
				return out;
			}
			if (c < 0x20) fail('Control character in string');
			if (c === 0x5c) {
				out += text.slice(start, i);
				i++;
				const e = text[i];
				switch (e) {
					case '"': out += '"'; break;
					case '\\': out += '\\'; break;
					case '/': out += '/'; break;
					case 'b': out += '\b'; break;
					case 'f': out += '\f'; break;
					case 'n': out += '\n'; break;
					case 'r': out += '\r'; break;
					case 't': out += '\t'; break;
					case 'u': {
						const hex = text.slice(i + 1, i + 5);
						if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('Invalid unicode escape');
						out += String.fromCharCode(parseInt(hex, 16));
						i += 4;
						break;
					}
					default:
						fail('Invalid escape');
				}
				i++;
				start = i;
				continue;
			}
			i++;
		}
	};

	const parseNumber = (): number | bigint => {
		const start = i;
		if (text[i] === '-') i++;
		if (text[i] === '0') i++;
		else if (text[i] >= '1' && text[i] <= '9') while (text[i] >= '0' && text[i] <= '9') i++;
		else fail('Invalid number');
		let integer = true;
		if (text[i] === '.') {
			integer = false;
			i++;
			if (!(text[i] >= '0' && text[i] <= '9')) fail('Invalid number');
			while (text[i] >= '0' && text[i] <= '9') i++;
		}
		if (text[i] === 'e' || text[i] === 'E') {
			integer = false;
			i++;
			if (text[i] === '+' || text[i] === '-') i++;
			if (!(text[i] >= '0' && text[i] <= '9')) fail('Invalid number');
			while (text[i] >= '0' && text[i] <= '9') i++;
		}
		const raw = text.slice(start, i);
		return integer ? integerValue(raw) : Number(raw);
	};

	const literal = (word: string, value: JsonValue): JsonValue => {
		if (text.startsWith(word, i)) {
			i += word.length;
			return value;
		}
		return fail('Unexpected token');
	};

	const parseValue = (depth: number): JsonValue => {
		if (depth > 512) fail('Nesting too deep');
		skipWs();
		const c = text[i];
		if (c === '{') {
			i++;
			const obj: { [key: string]: JsonValue } = {};
			skipWs();
			if (text[i] === '}') {
				i++;
				return obj;
			}
			for (;;) {
				skipWs();
				if (text[i] !== '"') fail('Expected string key');
				const key = parseString();
				skipWs();
				if (text[i] !== ':') fail("Expected ':'");
				i++;
				const value = parseValue(depth + 1);
				// defineProperty keeps a member named "__proto__" an ordinary member
				Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
				skipWs();
				if (text[i] === ',') {
					i++;
					continue;
				}
				if (text[i] === '}') {
					i++;
					return obj;
				}
				fail("Expected ',' or '}'");
			}
		}
		if (c === '[') {
			i++;
			const arr: JsonValue[] = [];
			skipWs();
			if (text[i] === ']') {
				i++;
				return arr;
			}
			for (;;) {
				arr.push(parseValue(depth + 1));
				skipWs();
				if (text[i] === ',') {
					i++;
					continue;
				}
				if (text[i] === ']') {
					i++;
					return arr;
				}
				fail("Expected ',' or ']'");
			}
		}
		if (c === '"') return parseString();
		if (c === 't') return literal('true', true);
		if (c === 'f') return literal('false', false);
		if (c === 'n') return literal('null', null);
		if (c === '-' || (c >= '0' && c <= '9')) return parseNumber();
		return fail(i >= n ? 'Unexpected end of JSON' : 'Unexpected token');
	};

	const value = parseValue(0);
	skipWs();
	if (i !== n) fail('Unexpected data after JSON');
	return value;
}

/**
 * Writes a value as JSON like `JSON.stringify`, except that a `bigint` is written
 * as a plain JSON number. Members whose value is undefined, a function or a
 * symbol are left out; in arrays they become null. `toJSON` is honoured.
 */
export function stringifyJson(value: unknown): string {
	const seen = new Set<object>();
	const write = (v: unknown, key: string, inArray: boolean): string | undefined => {
		if (v !== null && typeof v === 'object' && typeof (v as { toJSON?: unknown }).toJSON === 'function') {
			v = (v as { toJSON: (k: string) => unknown }).toJSON(key);
		}
		switch (typeof v) {
			case 'bigint':
				return v.toString();
			case 'number':
				return Number.isFinite(v) ? JSON.stringify(v) : 'null';
			case 'string':
				return JSON.stringify(v);
			case 'boolean':
				return v ? 'true' : 'false';
			case 'undefined':
			case 'function':
			case 'symbol':
				return inArray ? 'null' : undefined;
		}
		if (v === null) return 'null';
		const obj = v as object;
		if (seen.has(obj)) throw new TypeError('Converting circular structure to JSON');
		seen.add(obj);
		try {
			if (Array.isArray(obj)) {
				return '[' + obj.map((item, index) => write(item, String(index), true)).join(',') + ']';
			}
			if (ArrayBuffer.isView(obj)) {
				// typed arrays are written like JSON.stringify writes them: an index object
				return write(Object.fromEntries(Object.entries(obj)), key, inArray);
			}
			const parts: string[] = [];
			for (const k of Object.keys(obj)) {
				const text = write((obj as Record<string, unknown>)[k], k, false);
				if (text !== undefined) parts.push(JSON.stringify(k) + ':' + text);
			}
			return '{' + parts.join(',') + '}';
		} finally {
			seen.delete(obj);
		}
	};
	return write(value, '', false) ?? 'null';
}
