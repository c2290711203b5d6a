// The bundled colour emoji font with its emoji sequences reachable without
// U+FE0F. The font forms keycaps (1️⃣), many flags and ZWJ sequences by
// ligatures whose components include the emoji presentation selector U+FE0F,
// but text shapers drop that selector before the ligatures are looked up, so
// those sequences came out as blank glyphs. This adds, in front of the
// font's own ligatures, one lookup holding every ligature both as it is and
// without its U+FE0F components. Only GSUB changes; the other tables are
// copied as they are.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';

const KNOWN_TAGS = ['cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca', 'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE', 'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar', 'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill'];

function readBase128(bytes, at) {
	let value = 0;
	for (let i = 0; i < 5; i++) {
		const b = bytes[at.pos++];
		value = value * 128 + (b & 0x7f);
		if (!(b & 0x80)) return value;
	}
	throw new Error('invalid UIntBase128');
}

function writeBase128(value) {
	const out = [value & 0x7f];
	for (value = Math.floor(value / 128); value > 0; value = Math.floor(value / 128)) out.unshift((value & 0x7f) | 0x80);
	return out;
}

/** The WOFF2 container: header fields, table directory entries and the decompressed table data. */
function readWoff2(file) {
	if (file.toString('latin1', 0, 4) !== 'wOF2') throw new Error('not a WOFF2 font');
	const numTables = file.readUInt16BE(12);
	const totalCompressed = file.readUInt32BE(20);
	if (file.readUInt32BE(28) !== 0 || file.readUInt32BE(40) !== 0) throw new Error('WOFF2 metadata or private data is not supported');
	const at = { pos: 48 };
	const tables = [];
	for (let i = 0; i < numTables; i++) {
		const flags = file[at.pos++];
		let tag;
		if ((flags & 63) === 63) {
			tag = file.toString('latin1', at.pos, at.pos + 4);
			at.pos += 4;
		} else tag = KNOWN_TAGS[flags & 63];
		const origLength = readBase128(file, at);
		const version = (flags >> 6) & 3;
		const transformed = tag === 'glyf' || tag === 'loca' ? version === 0 : version !== 0;
		const transformLength = transformed ? readBase128(file, at) : undefined;
		tables.push({ flags, tag, origLength, transformLength });
	}
	const data = brotliDecompressSync(file.subarray(at.pos, at.pos + totalCompressed));
	let offset = 0;
	for (const t of tables) {
		const length = t.transformLength ?? t.origLength;
		t.data = data.subarray(offset, offset + length);
		offset += length;
	}
	return { header: file.subarray(0, 48), tables };
}

const pad4 = (n) => (n + 3) & ~3;

function writeWoff2({ header, tables }) {
	const directory = [];
	for (const t of tables) {
		directory.push(t.flags);
		if ((t.flags & 63) === 63) directory.push(...Buffer.from(t.tag, 'latin1'));
		directory.push(...writeBase128(t.origLength));
		if (t.transformLength !== undefined) directory.push(...writeBase128(t.transformLength));
	}
	const compressed = brotliCompressSync(Buffer.concat(tables.map((t) => t.data)), {
		params: { [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_FONT, [constants.BROTLI_PARAM_QUALITY]: 11 }
	});
	const head = Buffer.from(header);
	const length = pad4(48 + directory.length + compressed.length);
	head.writeUInt32BE(length, 8);
	const sfntSize = 12 + 16 * tables.length + tables.reduce((sum, t) => sum + pad4(t.origLength), 0);
	head.writeUInt32BE(sfntSize, 16);
	head.writeUInt32BE(compressed.length, 20);
	const out = Buffer.alloc(length);
	head.copy(out, 0);
	Buffer.from(directory).copy(out, 48);
	compressed.copy(out, 48 + directory.length);
	return out;
}

/** The nominal glyph of `codepoint` from the cmap's format 12 subtable. */
function glyphOf(cmap, codepoint) {
	const count = cmap.readUInt16BE(2);
	for (let i = 0; i < count; i++) {
		const offset = cmap.readUInt32BE(8 + 8 * i);
		if (cmap.readUInt16BE(offset) !== 12) continue;
		const groups = cmap.readUInt32BE(offset + 12);
		for (let g = 0; g < groups; g++) {
			const at = offset + 16 + 12 * g;
			const start = cmap.readUInt32BE(at);
			const end = cmap.readUInt32BE(at + 4);
			if (codepoint >= start && codepoint <= end) return cmap.readUInt32BE(at + 8) + codepoint - start;
		}
	}
	return null;
}

function coverageGlyphs(table, at) {
	const format = table.readUInt16BE(at);
	const count = table.readUInt16BE(at + 2);
	const glyphs = [];
	for (let i = 0; i < count; i++) {
		if (format === 1) glyphs.push(table.readUInt16BE(at + 4 + 2 * i));
		else {
			const start = table.readUInt16BE(at + 4 + 6 * i);
			const end = table.readUInt16BE(at + 6 + 6 * i);
			for (let g = start; g <= end; g++) glyphs.push(g);
		}
	}
	return glyphs;
}

/** Every ligature of the GSUB's ligature lookups: {first, rest: [...], glyph}. */
function ligatures(gsub) {
	const lookupList = gsub.readUInt16BE(8);
	const out = [];
	const count = gsub.readUInt16BE(lookupList);
	for (let i = 0; i < count; i++) {
		const lookup = lookupList + gsub.readUInt16BE(lookupList + 2 + 2 * i);
		const type = gsub.readUInt16BE(lookup);
		const subtables = gsub.readUInt16BE(lookup + 4);
		for (let s = 0; s < subtables; s++) {
			let sub = lookup + gsub.readUInt16BE(lookup + 6 + 2 * s);
			let subType = type;
			if (type === 7) {
				subType = gsub.readUInt16BE(sub + 2);
				sub += gsub.readUInt32BE(sub + 4);
			}
			if (subType !== 4) continue;
			const firsts = coverageGlyphs(gsub, sub + gsub.readUInt16BE(sub + 2));
			firsts.forEach((first, index) => {
				const set = sub + gsub.readUInt16BE(sub + 6 + 2 * index);
				const n = gsub.readUInt16BE(set);
				for (let l = 0; l < n; l++) {
					const lig = set + gsub.readUInt16BE(set + 2 + 2 * l);
					const glyph = gsub.readUInt16BE(lig);
					const components = gsub.readUInt16BE(lig + 2);
					const rest = [];
					for (let c = 0; c < components - 1; c++) rest.push(gsub.readUInt16BE(lig + 4 + 2 * c));
					out.push({ first, rest, glyph });
				}
			});
		}
	}
	return out;
}

const u16 = (v) => {
	const b = Buffer.alloc(2);
	b.writeUInt16BE(v);
	return b;
};
const u32 = (v) => {
	const b = Buffer.alloc(4);
	b.writeUInt32BE(v);
	return b;
};

/** One LigatureSubst format 1 subtable for `sets` (first glyph → ligatures, glyphs ascending). */
function ligatureSubtable(sets) {
	const firsts = [...sets.keys()].sort((a, b) => a - b);
	const coverage = Buffer.concat([u16(1), u16(firsts.length), ...firsts.map(u16)]);
	const setBlobs = firsts.map((first) => {
		// longest first, so that a sequence is never cut short by a ligature of its beginning
		const ligs = sets.get(first).sort((a, b) => b.rest.length - a.rest.length);
		const ligBlobs = ligs.map((l) => Buffer.concat([u16(l.glyph), u16(l.rest.length + 1), ...l.rest.map(u16)]));
		const parts = [u16(ligs.length)];
		let offset = 2 + 2 * ligs.length;
		for (const b of ligBlobs) {
			parts.push(u16(offset));
			offset += b.length;
		}
		return Buffer.concat([...parts, ...ligBlobs]);
	});
	const headerSize = 6 + 2 * firsts.length;
	const parts = [u16(1), u16(headerSize), u16(firsts.length)];
	let offset = headerSize + coverage.length;
	for (const b of setBlobs) {
		parts.push(u16(offset));
		offset += b.length;
	}
	if (offset > 0xffff) throw new Error('ligature subtable too large');
	return Buffer.concat([...parts, coverage, ...setBlobs]);
}

/** The GSUB with a first lookup holding every ligature with and without `selector` among its components. */
export function patchGsub(gsub, selector) {
	const all = ligatures(gsub);
	const seen = new Set();
	const sets = new Map();
	const add = (first, rest, glyph) => {
		const key = [first, ...rest].join(',');
		if (seen.has(key) || rest.length === 0) return;
		seen.add(key);
		if (!sets.has(first)) sets.set(first, []);
		sets.get(first).push({ rest, glyph });
	};
	for (const l of all) add(l.first, l.rest, l.glyph);
	for (const l of all) add(l.first, l.rest.filter((g) => g !== selector), l.glyph);

	// split into subtables small enough for 16-bit offsets, each behind an extension subtable
	const firsts = [...sets.keys()].sort((a, b) => a - b);
	const chunks = [];
	let current = new Map();
	let size = 0;
	for (const first of firsts) {
		const cost = 8 + sets.get(first).reduce((sum, l) => sum + 6 + 2 * l.rest.length, 0);
		if (size + cost > 48000 && current.size > 0) {
			chunks.push(current);
			current = new Map();
			size = 0;
		}
		current.set(first, sets.get(first));
		size += cost;
	}
	chunks.push(current);
	const subtables = chunks.map(ligatureSubtable);

	// the old lookups follow unchanged; every feature's indices move up by one
	const scriptList = gsub.readUInt16BE(4);
	const featureList = gsub.readUInt16BE(6);
	const lookupList = gsub.readUInt16BE(8);
	const oldCount = gsub.readUInt16BE(lookupList);
	const oldStarts = [];
	for (let i = 0; i < oldCount; i++) oldStarts.push(lookupList + gsub.readUInt16BE(lookupList + 2 + 2 * i));
	const features = [];
	const featureCount = gsub.readUInt16BE(featureList);
	for (let i = 0; i < featureCount; i++) {
		const tag = gsub.subarray(featureList + 2 + 6 * i, featureList + 6 + 6 * i);
		const feature = featureList + gsub.readUInt16BE(featureList + 6 + 6 * i);
		const n = gsub.readUInt16BE(feature + 2);
		const indices = [];
		for (let k = 0; k < n; k++) indices.push(gsub.readUInt16BE(feature + 4 + 2 * k) + 1);
		features.push({ tag, indices: [0, ...indices] });
	}
	const featureBlobs = features.map((f) => Buffer.concat([u16(0), u16(f.indices.length), ...f.indices.map(u16)]));
	const featureParts = [u16(features.length)];
	let fo = 2 + 6 * features.length;
	features.forEach((f, i) => {
		featureParts.push(f.tag, u16(fo));
		fo += featureBlobs[i].length;
	});
	const newFeatureList = Buffer.concat([...featureParts, ...featureBlobs]);
	const scriptEnd = Math.min(...[featureList, lookupList, gsub.length].filter((o) => o > scriptList));
	const scripts = gsub.subarray(scriptList, scriptEnd);

	// lookup list: header, the new lookup's extension records, the old lookups
	// (one copy of everything from the first of them on, as their offsets
	// point forward), then the new ligature subtables behind 32-bit offsets
	const k = subtables.length;
	const listHeader = 2 + 2 * (oldCount + 1);
	const newAt = listHeader;
	const extensionsAt = newAt + 6 + 2 * k;
	const oldBase = Math.min(...oldStarts);
	const oldRegion = gsub.subarray(oldBase);
	const oldAt = extensionsAt + 8 * k;
	let subAt = oldAt + oldRegion.length;
	const subOffsets = subtables.map((s) => {
		const at = subAt;
		subAt += s.length;
		return at;
	});
	const offsets = [newAt, ...oldStarts.map((start) => oldAt + start - oldBase)];
	if (offsets.some((o) => o > 0xffff)) throw new Error('lookup list too large');
	const newLookupList = Buffer.concat([
		u16(oldCount + 1),
		...offsets.map(u16),
		u16(7),
		u16(0),
		u16(k),
		...subtables.map((_, i) => u16(extensionsAt - newAt + 8 * i)),
		...subtables.map((_, i) => Buffer.concat([u16(1), u16(4), u32(subOffsets[i] - (extensionsAt + 8 * i))])),
		oldRegion,
		...subtables
	]);

	const header = Buffer.alloc(10);
	gsub.copy(header, 0, 0, 4);
	const scriptAt = 10;
	const featureAt = scriptAt + scripts.length;
	const lookupAt = featureAt + newFeatureList.length;
	header.writeUInt16BE(scriptAt, 4);
	header.writeUInt16BE(featureAt, 6);
	header.writeUInt16BE(lookupAt, 8);
	return Buffer.concat([header, scripts, newFeatureList, newLookupList]);
}

/** Writes the patched font to `target` unless it is there already for this source. */
export function buildEmojiFont(source, target) {
	const file = readFileSync(source);
	const stamp = `${target}.sha256`;
	const hash = createHash('sha256').update(file).update(readFileSync(new URL(import.meta.url))).digest('hex');
	if (existsSync(target) && existsSync(stamp) && readFileSync(stamp, 'utf8') === hash) return;
	const font = readWoff2(file);
	const cmap = font.tables.find((t) => t.tag === 'cmap').data;
	const gsub = font.tables.find((t) => t.tag === 'GSUB');
	const selector = glyphOf(cmap, 0xfe0f);
	if (selector === null) throw new Error('the emoji font has no glyph for U+FE0F');
	gsub.data = patchGsub(gsub.data, selector);
	gsub.origLength = gsub.data.length;
	mkdirSync(dirname(target), { recursive: true });
	writeFileSync(target, writeWoff2(font));
	writeFileSync(stamp, hash);
}
