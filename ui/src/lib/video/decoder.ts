/**
 * The decoder of one incoming stream (one user's screen or camera): decodes
 * the channel's messages with the web view's video decoder, starting at a
 * keyframe, and paints each picture into the canvas attached to it.
 */
import { ClockUnwrapper, type ChannelMessage, type VideoSource } from './wire';

/** Chunks waiting in the decoder beyond which the stream counts as broken. */
const MAX_QUEUED = 4;
/** The broken-stream handler runs at most this often for queue overruns, in ms. */
const ASK_EVERY = 500;

/** How screens are encoded: sRGB transfer on BT.709 primaries, limited range. */
const SCREEN_COLOUR: VideoColorSpaceInit = {
	primaries: 'bt709',
	transfer: 'iec61966-2-1',
	matrix: 'bt709',
	fullRange: false
};

export class StreamDecoder {
	#decoder: VideoDecoder | null = null;
	#codec: string | null = null;
	#waitingKey = true;
	#lastAsk = -Infinity;
	#clock = new ClockUnwrapper();
	#closed = false;
	canvas: HTMLCanvasElement | null = null;

	constructor(
		readonly source: VideoSource,
		/** Asks for a fresh stream after losses or a decoder failure. */
		private readonly broken: () => void
	) {}

	/** Whether the decoder is waiting for a keyframe before it decodes again. */
	get waitingKey(): boolean {
		return this.#waitingKey;
	}

	push(message: ChannelMessage): void {
		if (this.#closed) return;
		const usable = this.#decoder !== null && this.#decoder.state !== 'closed';
		if (!usable || message.codec !== this.#codec) {
			if (!message.keyframe) return;
			if (!this.#open(message)) return;
		}
		const decoder = this.#decoder!;
		if (this.#waitingKey && !message.keyframe) return;
		if (decoder.decodeQueueSize > MAX_QUEUED) {
			this.#waitingKey = true;
			const now = performance.now();
			if (now - this.#lastAsk >= ASK_EVERY) {
				this.#lastAsk = now;
				this.broken();
			}
			return;
		}
		this.#waitingKey = false;
		try {
			decoder.decode(
				new EncodedVideoChunk({
					type: message.keyframe ? 'key' : 'delta',
					timestamp: this.#clock.toMicros(message.timestamp),
					data: message.data
				})
			);
		} catch (error) {
			this.#fail(decoder, error);
		}
	}

	#open(message: ChannelMessage): boolean {
		this.#closeDecoder();
		const decoder = new VideoDecoder({
			output: (frame) => this.#draw(frame),
			error: (error) => this.#fail(decoder, error)
		});
		const config: VideoDecoderConfig = {
			codec: message.codec,
			codedWidth: message.width,
			codedHeight: message.height,
			optimizeForLatency: true
		};
		// without a description an avc1 decoder reads Annex-B, the wire's form
		if (this.source === 'screen') config.colorSpace = SCREEN_COLOUR;
		try {
			decoder.configure(config);
		} catch (error) {
			console.error('Video-Decoder', error);
			decoder.close();
			return false;
		}
		this.#decoder = decoder;
		this.#codec = message.codec;
		this.#clock = new ClockUnwrapper();
		this.#waitingKey = true;
		return true;
	}

	#draw(frame: VideoFrame): void {
		const canvas = this.canvas;
		try {
			if (!canvas || this.#closed) return;
			if (canvas.width !== frame.displayWidth) canvas.width = frame.displayWidth;
			if (canvas.height !== frame.displayHeight) canvas.height = frame.displayHeight;
			canvas.getContext('2d')?.drawImage(frame, 0, 0);
		} finally {
			frame.close();
		}
	}

	#fail(decoder: VideoDecoder, error: unknown): void {
		console.error('Video-Decoder', error);
		if (decoder !== this.#decoder) return;
		this.#closeDecoder();
		this.#waitingKey = true;
		this.broken();
	}

	#closeDecoder(): void {
		const decoder = this.#decoder;
		this.#decoder = null;
		this.#codec = null;
		if (decoder && decoder.state !== 'closed') decoder.close();
	}

	close(): void {
		this.#closed = true;
		this.canvas = null;
		this.#closeDecoder();
	}
}
