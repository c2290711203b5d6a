/**
 * Byte forms of video between the page and the backend (all big-endian): the
 * body of `video_frame` that the page writes, the message of the
 * `video_subscribe` channel that it reads, and the 90 kHz media clock both carry.
 */
import { idText, type Id } from '$lib/bridge/json';

export type VideoSource = 'screen' | 'camera';

export const SOURCE_BYTE: Record<VideoSource, number> = { screen: 1, camera: 2 };

export function sourceOfByte(byte: number): VideoSource | null {
	return byte === 1 ? 'screen' : byte === 2 ? 'camera' : null;
}

/** Names one incoming stream: the user id and the source joined by a colon. */
export const videoKey = (user: Id, source: VideoSource): string => `${idText(user)}:${source}`;

/** The longest codec text a frame carries; longer texts are cut. */
const MAX_CODEC_BYTES = 255;
const CLOCK_RANGE = 2 ** 32;

/** An encoder timestamp in microseconds on the 90 kHz clock, taken modulo 2^32. */
export function toClock90k(micros: number): number {
	const ticks = Math.round(micros * 0.09) % CLOCK_RANGE;
	return ticks < 0 ? ticks + CLOCK_RANGE : ticks;
}

export interface OutgoingFrame {
	source: VideoSource;
	keyframe: boolean;
	/** 90 kHz units. */
	timestamp: number;
	width: number;
	height: number;
	codec: string;
	data: Uint8Array;
}

const FRAME_HEADER = 11;

/** The `video_frame` body of one encoded frame. */
export function packFrame(frame: OutgoingFrame): Uint8Array {
	const codec = new TextEncoder().encode(frame.codec).subarray(0, MAX_CODEC_BYTES);
	const out = new Uint8Array(FRAME_HEADER + codec.length + frame.data.length);
	const view = new DataView(out.buffer);
	view.setUint8(0, SOURCE_BYTE[frame.source]);
	view.setUint8(1, frame.keyframe ? 1 : 0);
	view.setUint32(2, frame.timestamp >>> 0);
	view.setUint16(6, frame.width & 0xffff);
	view.setUint16(8, frame.height & 0xffff);
	view.setUint8(10, codec.length);
	out.set(codec, FRAME_HEADER);
	out.set(frame.data, FRAME_HEADER + codec.length);
	return out;
}

/** A frame as the channel brings it: the sender's frame with the sender's user id. */
export interface ChannelMessage extends OutgoingFrame {
	user: Id;
}

const MESSAGE_HEADER = 19;

/** One message of the video channel, or null when it is too short or names no known source. */
export function parseMessage(bytes: Uint8Array): ChannelMessage | null {
	if (bytes.length < MESSAGE_HEADER) return null;
	const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
	const n = view.getUint8(18);
	if (bytes.length < MESSAGE_HEADER + n) return null;
	const source = sourceOfByte(view.getUint8(8));
	if (!source) return null;
	const raw = view.getBigUint64(0);
	return {
		user: raw <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(raw) : raw,
		source,
		keyframe: view.getUint8(9) !== 0,
		timestamp: view.getUint32(10),
		width: view.getUint16(14),
		height: view.getUint16(16),
		codec: new TextDecoder().decode(bytes.subarray(MESSAGE_HEADER, MESSAGE_HEADER + n)),
		data: bytes.subarray(MESSAGE_HEADER + n)
	};
}

/**
 * Turns a stream's 32-bit 90 kHz timestamps into decoder microseconds that
 * count from the stream's first frame and keep growing across the clock's
 * wrap (every 13 h 15 min) instead of jumping back. A step of less than half
 * the clock's range backwards counts as a frame out of order, not as a wrap.
 */
export class ClockUnwrapper {
	#last: number | null = null;
	#ticks = 0;

	toMicros(timestamp: number): number {
		const now = timestamp >>> 0;
		if (this.#last !== null) {
			let step = (now - this.#last + CLOCK_RANGE) % CLOCK_RANGE;
			if (step >= CLOCK_RANGE / 2) step -= CLOCK_RANGE;
			this.#ticks += step;
		}
		this.#last = now;
		return Math.trunc((this.#ticks * 100) / 9);
	}
}
