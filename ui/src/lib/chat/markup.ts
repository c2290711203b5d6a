/**
 * Message text markup. The server stores a message text as written; only the
 * client reads its markup. Two directions: what the user typed becomes the
 * stored form (`encodeMentions`, `encodeCustomEmoji` turn names into tokens
 * with ids), and a stored text becomes block and inline nodes for display
 * (`parseBlocks`, `parseInline`). All pure functions of their inputs.
 */
import type { Id } from '$lib/bridge/json';

export type Inline =
	| { type: 'text'; text: string }
	| { type: 'strong' | 'underline' | 'strike' | 'emphasis'; children: Inline[] }
	| { type: 'code'; text: string }
	| { type: 'link'; address: string; children: Inline[] }
	| { type: 'mention'; user: string }
	| { type: 'everyone' }
	| { type: 'emoji'; id: string; name: string };

export type Block =
	| { type: 'paragraph'; children: Inline[] }
	| { type: 'quote'; children: Block[] }
	| { type: 'codeblock'; language: string; text: string };

const WORD = /[\p{L}\p{N}_]/u;
const isWord = (c: string | undefined) => c !== undefined && WORD.test(c);
/** The positions before the start and after the end of the text count as blank. */
const isBlank = (c: string | undefined) => c === undefined || /\s/.test(c);

/** Length of the run of `char` starting at `at`. */
function runLength(text: string, at: number, char: string): number {
	let n = 0;
	while (text[at + n] === char) n++;
	return n;
}

/** Start of the next run of exactly `n` backticks at or after `from`, or -1. */
function closingRun(text: string, from: number, n: number): number {
	let j = from;
	while (j < text.length) {
		if (text[j] === '`') {
			const m = runLength(text, j, '`');
			if (m === n) return j;
			j += m;
		} else j++;
	}
	return -1;
}

/** Splits a text into code segments (backtick runs with their closing run) and other text. */
export function codeSegments(text: string): { code: boolean; text: string }[] {
	const out: { code: boolean; text: string }[] = [];
	let start = 0;
	let i = 0;
	while (i < text.length) {
		if (text[i] !== '`') {
			i++;
			continue;
		}
		const n = runLength(text, i, '`');
		const close = closingRun(text, i + n, n);
		if (close < 0) {
			i += n;
			continue;
		}
		if (i > start) out.push({ code: false, text: text.slice(start, i) });
		out.push({ code: true, text: text.slice(i, close + n) });
		i = start = close + n;
	}
	if (start < text.length) out.push({ code: false, text: text.slice(start) });
	return out;
}

function mapPlain(text: string, change: (piece: string) => string): string {
	return codeSegments(text)
		.map((s) => (s.code ? s.text : change(s.text)))
		.join('');
}

/** Looks a lower-cased user name up among the current server's members. */
export type MentionLookup = (username: string) => Id | null | undefined;

/**
 * Turns "@name" outside code into mention tokens. A name that is not found
 * loses a trailing "." or "-" at a time ("@ada." mentions ada and keeps the
 * full stop); "everyone" and one-character names are never replaced.
 */
export function encodeMentions(text: string, lookup: MentionLookup): string {
	return mapPlain(text, (piece) =>
		piece.replace(/@([A-Za-z0-9._-]+)/g, (whole, name: string, at: number) => {
			const before = piece[at - 1];
			if (before !== undefined && (isWord(before) || before === '.' || before === '<' || before === '-')) return whole;
			let candidate = name;
			for (;;) {
				const lower = candidate.toLowerCase();
				if (candidate.length < 2 || lower === 'everyone') return whole;
				const user = lookup(lower);
				if (user !== null && user !== undefined) return `<@${String(user)}>${name.slice(candidate.length)}`;
				if (!/[.-]$/.test(candidate)) return whole;
				candidate = candidate.slice(0, -1);
			}
		})
	);
}

const EMOJI_NAME = /^:([a-z0-9_]{2,32}):/;

/** Turns ":name:" of the server's custom emoji outside code into emoji tokens; unknown names stay. */
export function encodeCustomEmoji(text: string, emojis: readonly { id: Id; name: string }[]): string {
	if (emojis.length === 0) return text;
	return mapPlain(text, (piece) => {
		let out = '';
		let i = 0;
		while (i < piece.length) {
			if (piece[i] === ':') {
				const before = piece[i - 1];
				const allowed = before === undefined || (before !== '<' && !/[A-Za-z0-9_]/.test(before));
				const match = allowed ? EMOJI_NAME.exec(piece.slice(i)) : null;
				const emoji = match ? emojis.find((e) => e.name === match[1]) : undefined;
				if (match && emoji) {
					out += `<:${emoji.name}:${String(emoji.id)}>`;
					i += match[0].length;
					continue;
				}
			}
			out += piece[i];
			i++;
		}
		return out;
	});
}

// ---- display ----

const FENCE_OPEN = /^```([A-Za-z0-9_+-]*)\s*$/;

export function parseBlocks(text: string): Block[] {
	const lines = text.split('\n');
	const blocks: Block[] = [];
	let pending: string[] = [];
	const close = () => {
		if (pending.length > 0) blocks.push({ type: 'paragraph', children: parseInline(pending.join('\n')) });
		pending = [];
	};
	let i = 0;
	while (i < lines.length) {
		const line = lines[i];
		const fence = FENCE_OPEN.exec(line);
		if (fence) {
			let end = i + 1;
			while (end < lines.length && lines[end].trimEnd() !== '```') end++;
			if (end < lines.length) {
				close();
				blocks.push({ type: 'codeblock', language: fence[1], text: lines.slice(i + 1, end).join('\n') });
				i = end + 1;
				continue;
			}
		}
		if (line.startsWith('>')) {
			close();
			const quoted: string[] = [];
			while (i < lines.length && lines[i].startsWith('>')) {
				quoted.push(lines[i].replace(/^> ?/, ''));
				i++;
			}
			blocks.push({ type: 'quote', children: parseBlocks(quoted.join('\n')) });
			continue;
		}
		pending.push(line);
		i++;
	}
	close();
	return blocks;
}

const ESCAPABLE = '\\`*_~[]()<>@|#-';
const LINK_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

/** The normalised address when the text is an absolute http, https or mailto URL. */
function safeAddress(text: string): string | null {
	try {
		const url = new URL(text);
		return LINK_SCHEMES.has(url.protocol) ? url.href : null;
	} catch {
		return null;
	}
}

const MARKERS = ['**', '__', '~~', '*', '_'] as const;
const MARKER_NODE = { '**': 'strong', __: 'underline', '~~': 'strike', '*': 'emphasis', _: 'emphasis' } as const;

/** End of a bare address starting at `at`, with trailing punctuation given back. */
function bareAddress(text: string, at: number): string | null {
	const match = /^https?:\/\/[^\s<]+/.exec(text.slice(at));
	if (!match) return null;
	let address = match[0];
	for (;;) {
		const last = address[address.length - 1];
		if ('.,;:!?\'"'.includes(last)) {
			address = address.slice(0, -1);
			continue;
		}
		if (last === ')') {
			const opens = address.split('(').length - 1;
			const closes = address.split(')').length - 1;
			if (closes > opens) {
				address = address.slice(0, -1);
				continue;
			}
		}
		break;
	}
	return address.length > 8 && safeAddress(address) !== null ? address : null;
}

/** Position of the closing marker for an opening `marker` at `at`, or -1. */
function closingMarker(text: string, at: number, marker: string): number {
	const wordBound = marker[0] === '_';
	const len = marker.length;
	let k = at + len + 1;
	while (k < text.length) {
		if (!text.startsWith(marker, k)) {
			k++;
			continue;
		}
		if (len === 1 && text[k + 1] === marker) {
			k += 2;
			continue;
		}
		let end = k;
		if (len === 2) while (text[end + len] === marker[0]) end++;
		if (!isBlank(text[end - 1]) && !(wordBound && isWord(text[end + len]))) return end;
		k++;
	}
	return -1;
}

export function parseInline(text: string): Inline[] {
	const nodes: Inline[] = [];
	let buffer = '';
	const emit = (node: Inline) => {
		if (buffer) nodes.push({ type: 'text', text: buffer });
		buffer = '';
		nodes.push(node);
	};
	let i = 0;
	outer: while (i < text.length) {
		const c = text[i];
		const rest = text.slice(i);
		if (c === '\\' && i + 1 < text.length && ESCAPABLE.includes(text[i + 1])) {
			buffer += text[i + 1];
			i += 2;
			continue;
		}
		if (c === '`') {
			const n = runLength(text, i, '`');
			const close = closingRun(text, i + n, n);
			if (close < 0) {
				buffer += text.slice(i, i + n);
				i += n;
				continue;
			}
			let inner = text.slice(i + n, close);
			if (inner.length > 2 && inner.startsWith(' ') && inner.endsWith(' ')) inner = inner.slice(1, -1);
			emit({ type: 'code', text: inner });
			i = close + n;
			continue;
		}
		if (c === '<') {
			const emoji = /^<:([a-z0-9_]{2,32}):(\d+)>/.exec(rest);
			if (emoji) {
				emit({ type: 'emoji', name: emoji[1], id: emoji[2] });
				i += emoji[0].length;
				continue;
			}
			const mention = /^<@(\d+)>/.exec(rest);
			if (mention) {
				emit({ type: 'mention', user: mention[1] });
				i += mention[0].length;
				continue;
			}
		}
		if (c === '@' && rest.startsWith('@everyone') && !isWord(text[i - 1]) && !isWord(text[i + 9])) {
			emit({ type: 'everyone' });
			i += 9;
			continue;
		}
		if (c === '[') {
			const link = /^\[([^\]\n]*)\]\(([^\s)]*)\)/.exec(rest);
			const address = link ? safeAddress(link[2]) : null;
			if (link && address !== null) {
				emit({ type: 'link', address, children: parseInline(link[1]) });
				i += link[0].length;
				continue;
			}
		}
		if (c === 'h' && !isWord(text[i - 1])) {
			const address = bareAddress(text, i);
			if (address !== null) {
				emit({ type: 'link', address: safeAddress(address)!, children: [{ type: 'text', text: address }] });
				i += address.length;
				continue;
			}
		}
		for (const marker of MARKERS) {
			if (!rest.startsWith(marker)) continue;
			if (marker[0] === '_' && isWord(text[i - 1])) continue;
			if (isBlank(text[i + marker.length])) continue;
			const end = closingMarker(text, i, marker);
			if (end < 0) continue;
			emit({ type: MARKER_NODE[marker], children: parseInline(text.slice(i + marker.length, end)) });
			i = end + marker.length;
			continue outer;
		}
		buffer += c;
		i++;
	}
	if (buffer) nodes.push({ type: 'text', text: buffer });
	return nodes;
}
