import { describe, expect, it } from 'vitest';
import { parseAvcC, toAnnexB } from '../../src/lib/video/h264';
import { ClockUnwrapper, packFrame, parseMessage, toClock90k, videoKey } from '../../src/lib/video/wire';

const bytes = (...parts: (number | number[] | string)[]) =>
	new Uint8Array(parts.flatMap((p) => (typeof p === 'number' ? [p] : typeof p === 'string' ? [...new TextEncoder().encode(p)] : p)));

describe('video_frame body', () => {
	it('writes the header big-endian in its fixed layout', () => {
		const body = packFrame({
			source: 'camera',
			keyframe: true,
			timestamp: 0x01020304,
			width: 1280,
			height: 720,
			codec: 'vp8',
			data: bytes(9, 8, 7)
		});
		expect([...body]).toEqual([...bytes(2, 1, [1, 2, 3, 4], [0x05, 0x00], [0x02, 0xd0], 3, 'vp8', [9, 8, 7])]);
	});

	it('marks a screen delta frame, and cuts a codec text to 255 bytes', () => {
		const body = packFrame({ source: 'screen', keyframe: false, timestamp: 0, width: 2, height: 2, codec: 'x'.repeat(300), data: bytes() });
		expect([body[0], body[1], body[10], body.length]).toEqual([1, 0, 255, 11 + 255]);
	});

	it.each([
		[0, 0],
		[1_000_000, 90_000],
		// 11.1 µs is 0.999 ticks: rounded, not truncated
		[11.1, 1],
		// one full turn of the 32-bit clock and one tick past it
		[(2 ** 32 / 0.09), 0],
		[(2 ** 32 + 1) / 0.09, 1],
		// a timestamp before the encoder's origin still lands in 0 .. 2^32 - 1
		[-1_000_000, 2 ** 32 - 90_000]
	])('%s µs are %s ticks of the 90 kHz clock', (micros, ticks) => {
		expect(toClock90k(micros)).toBe(ticks);
	});
});

describe('video channel message', () => {
	const header = (user: number[], source: number, key: number, n: number) =>
		bytes(user, source, key, [0, 0, 0x0b, 0xb8], [0x07, 0x80], [0x04, 0x38], n);
	const user7 = [0, 0, 0, 0, 0, 0, 0, 7];

	it.each([
		['18 bytes', header(user7, 2, 1, 0).subarray(0, 18)],
		['source byte 3', header(user7, 3, 1, 0)],
		['source byte 0', header(user7, 0, 1, 0)],
		['a codec text longer than the message', bytes([...header(user7, 2, 1, 4)], 'vp8')]
	])('drops %s', (_, message) => {
		expect(parseMessage(message)).toBeNull();
	});

	it('reads every field; a 19 + n byte message has empty data', () => {
		const message = parseMessage(bytes([...header(user7, 2, 1, 3)], 'vp8'));
		expect(message).toEqual({
			user: 7,
			source: 'camera',
			keyframe: true,
			timestamp: 3000,
			width: 1920,
			height: 1080,
			codec: 'vp8',
			data: new Uint8Array()
		});
	});

	it('keeps a user id above 2^53 exact and names the stream by it', () => {
		const message = parseMessage(bytes([...header([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe], 1, 7, 0)], [5, 6]))!;
		expect(message.user).toBe(18446744073709551614n);
		expect([message.source, message.keyframe, [...message.data]]).toEqual(['screen', true, [5, 6]]);
		expect(videoKey(message.user, message.source)).toBe('18446744073709551614:screen');
	});
});

describe('decoder timestamps', () => {
	const run = (ticks: number[]) => {
		const clock = new ClockUnwrapper();
		return ticks.map((t) => clock.toMicros(t));
	};

	it('count from the first frame and carry on across the 32-bit wrap', () => {
		expect(run([2 ** 32 - 9000, 2 ** 32 - 1, 8999])).toEqual([0, 99_988, 199_988]);
	});

	it('keep growing through a stream many times longer than the 32-bit microsecond range', () => {
		// quarter turns of the 90 kHz clock, 12 full turns: about 159 hours
		const ticks = Array.from({ length: 49 }, (_, i) => (i * 2 ** 30) % 2 ** 32);
		const micros = run(ticks);
		for (let i = 1; i < micros.length; i++) expect(micros[i]).toBeGreaterThan(micros[i - 1]);
		expect(micros.at(-1)).toBe(Math.trunc((48 * 2 ** 30 * 100) / 9));
	});

	it('step back for a frame out of order instead of jumping a whole turn ahead', () => {
		expect(run([90_000, 93_000, 90_000, 96_000])).toEqual([0, 33_333, 0, 66_666]);
	});
});

describe('length-prefixed H.264 to Annex-B', () => {
	const sps = [0x67, 0x64, 0x00, 0x33];
	const pps = [0x68, 0xee, 0x3c];
	const avcC = (lengthByte: number, spsCount = 0xe1) =>
		bytes(1, 0x64, 0x00, 0x33, lengthByte, spsCount, [0, sps.length], sps, 1, [0, pps.length], pps);
	const start = [0, 0, 0, 1];
	const idr = [0x65, 0x88, 0x84];
	const slice = [0x41, 0x9a];

	it('reads the length size and the parameter sets of an avcC record', () => {
		const config = parseAvcC(avcC(0xff))!;
		expect(config.lengthSize).toBe(4);
		expect(config.parameterSets.map((s) => [...s])).toEqual([sps, pps]);
		expect(parseAvcC(avcC(0xfd))!.lengthSize).toBe(2);
	});

	it.each([
		['a version other than 1', bytes(0, 0x64, 0, 0x33, 0xff, 0xe0, 0)],
		['a 3-byte length size', avcC(0xfe)],
		['a parameter set running past the end', avcC(0xff).subarray(0, 12)],
		['no picture parameter set count', avcC(0xff, 0xe1).subarray(0, 10)]
	])('refuses an avcC record with %s', (_, record) => {
		expect(parseAvcC(record)).toBeNull();
	});

	it.each([
		['a keyframe gets the parameter sets in front', bytes([0, 0, 0, 3], idr), 4, true, [...start, ...sps, ...start, ...pps, ...start, ...idr]],
		['a delta frame gets none', bytes([0, 0, 0, 2], slice), 4, false, [...start, ...slice]],
		['two units with 2-byte lengths', bytes([0, 2], slice, [0, 3], idr), 2, false, [...start, ...slice, ...start, ...idr]],
		['a keyframe with its own sequence set gets no second copy', bytes([0, 0, 0, 4], sps, [0, 0, 0, 3], idr), 4, true, [...start, ...sps, ...start, ...idr]]
	])('%s', (_, unit, lengthSize, key, expected) => {
		const config = parseAvcC(avcC(0xff))!;
		expect([...toAnnexB(unit, lengthSize, key ? config.parameterSets : [])!]).toEqual(expected);
	});

	it.each([
		['a length past the end', bytes([0, 0, 0, 9], idr)],
		['a cut length prefix', bytes([0, 0, 0, 3], idr, [0, 0])]
	])('drops a unit with %s', (_, unit) => {
		expect(toAnnexB(unit, 4)).toBeNull();
	});
});
