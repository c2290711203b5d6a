/**
 * H.264 in the wire's Annex-B form. Some web views' encoders emit
 * length-prefixed NAL units with an avcC description whatever format is asked
 * for; their output is rewritten here before it is sent.
 */

export interface AvcConfig {
	/** Bytes of each NAL unit's length prefix (1, 2 or 4). */
	lengthSize: number;
	/** Sequence and picture parameter sets, in that order. */
	parameterSets: Uint8Array[];
}

/** Reads an avcC record (ISO/IEC 14496-15); null when it is malformed. */
export function parseAvcC(record: Uint8Array): AvcConfig | null {
	if (record.length < 7 || record[0] !== 1) return null;
	const lengthSize = (record[4] & 0x03) + 1;
	if (lengthSize === 3) return null;
	const parameterSets: Uint8Array[] = [];
	let at = 5;
	const readSets = (count: number): boolean => {
		for (let i = 0; i < count; i++) {
			if (at + 2 > record.length) return false;
			const length = (record[at] << 8) | record[at + 1];
			at += 2;
			if (at + length > record.length) return false;
			parameterSets.push(record.subarray(at, at + length));
			at += length;
		}
		return true;
	};
	if (!readSets(record[at++] & 0x1f)) return null;
	if (at >= record.length || !readSets(record[at++])) return null;
	return { lengthSize, parameterSets };
}

const START_CODE = [0, 0, 0, 1];
const NAL_SPS = 7;

/**
 * A length-prefixed access unit in Annex-B form. With `parameterSets`
 * given (for keyframes) they are put in front unless the unit carries its own
 * sequence parameter set. Null when a length runs past the end.
 */
export function toAnnexB(unit: Uint8Array, lengthSize: number, parameterSets: Uint8Array[] = []): Uint8Array | null {
	const nals: Uint8Array[] = [];
	let at = 0;
	while (at < unit.length) {
		if (at + lengthSize > unit.length) return null;
		let length = 0;
		for (let i = 0; i < lengthSize; i++) length = length * 256 + unit[at + i];
		at += lengthSize;
		if (at + length > unit.length) return null;
		nals.push(unit.subarray(at, at + length));
		at += length;
	}
	const ownSps = nals.some((nal) => nal.length > 0 && (nal[0] & 0x1f) === NAL_SPS);
	const all = ownSps ? nals : [...parameterSets, ...nals];
	const out = new Uint8Array(all.reduce((sum, nal) => sum + START_CODE.length + nal.length, 0));
	let to = 0;
	for (const nal of all) {
		out.set(START_CODE, to);
		out.set(nal, to + START_CODE.length);
		to += START_CODE.length + nal.length;
	}
	return out;
}
