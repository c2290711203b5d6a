import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SourceEncoder } from '../../src/lib/video/encoder';

/** A picture of the capture track, as far as the encoder looks at it. */
class Frame {
	closed = false;
	constructor(readonly displayWidth = 640, readonly displayHeight = 360) {}
	clone() {
		return new Frame(this.displayWidth, this.displayHeight);
	}
	close() {
		this.closed = true;
	}
}

/** The web view's encoder: records what it is asked to encode; the test decides what comes out. */
class Encoder {
	static made: Encoder[] = [];
	static isConfigSupported = async (config: VideoEncoderConfig) => ({ supported: config.codec === 'vp8', config });
	state = 'unconfigured';
	encodeQueueSize = 0;
	asked: boolean[] = [];
	constructor(private readonly init: { output: (chunk: unknown, metadata?: unknown) => void }) {
		Encoder.made.push(this);
	}
	configure() {
		this.state = 'configured';
	}
	encode(_frame: Frame, options: { keyFrame: boolean }) {
		this.asked.push(options.keyFrame);
	}
	close() {
		this.state = 'closed';
	}
	/** The encoder puts out a chunk of `type`. */
	put(type: 'key' | 'delta', timestamp: number) {
		const bytes = new Uint8Array([type === 'key' ? 1 : 2, 3, 4]);
		this.init.output({ type, timestamp, byteLength: bytes.length, copyTo: (to: Uint8Array) => to.set(bytes) });
	}
}

/** A capture track whose frames the test hands in one by one. */
function track() {
	const waiting: ((result: { value?: Frame; done: boolean }) => void)[] = [];
	const queued: Frame[] = [];
	const reader = {
		read: () =>
			new Promise<{ value?: Frame; done: boolean }>((resolve) => {
				const frame = queued.shift();
				if (frame) resolve({ value: frame, done: false });
				else waiting.push(resolve);
			}),
		cancel: async () => {}
	};
	vi.stubGlobal(
		'MediaStreamTrackProcessor',
		class {
			readable = { getReader: () => reader };
		}
	);
	const stream = { getVideoTracks: () => [{ addEventListener() {}, stop() {}, applyConstraints: async () => {} }], getTracks: () => [] };
	const push = (frame = new Frame()) => {
		const next = waiting.shift();
		if (next) next({ value: frame, done: false });
		else queued.push(frame);
	};
	return { stream: stream as unknown as MediaStream, push };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the encoder of a shared source', () => {
	let sent: { keyframe: boolean }[];
	let source: SourceEncoder;
	let push: (frame?: Frame) => void;
	let profile: { width: number; height: number; fps: number; bitrate: number };

	beforeEach(async () => {
		Encoder.made = [];
		vi.stubGlobal('VideoEncoder', Encoder);
		vi.stubGlobal('VideoDecoder', { isConfigSupported: async () => ({ supported: true }) });
		sent = [];
		profile = { width: 640, height: 360, fps: 15, bitrate: 500_000 };
		const t = track();
		push = t.push;
		source = new SourceEncoder('camera', t.stream, {
			profile: () => profile,
			// the body's second byte is its keyframe flag
			send: (body) => sent.push({ keyframe: body[1] === 1 }),
			noCodec: () => {},
			ended: () => {}
		});
		source.start();
		push();
		await settle();
		await settle();
	});

	afterEach(() => {
		source.stop();
		vi.unstubAllGlobals();
	});

	it('opens the stream with the keyframe it asked for first', () => {
		const [encoder] = Encoder.made;
		expect(encoder.asked).toEqual([true]);
		encoder.put('key', 0);
		encoder.put('delta', 66_666);
		expect(sent.map((f) => f.keyframe)).toEqual([true, false]);
	});

	it('holds back what follows a lost first keyframe and asks for one again', async () => {
		const [encoder] = Encoder.made;
		// the encoder failed the first frame and goes on with a frame that needs it
		encoder.put('delta', 66_666);
		expect(sent).toEqual([]);
		push();
		await settle();
		expect(encoder.asked).toEqual([true, true]);
		encoder.put('key', 133_333);
		encoder.put('delta', 200_000);
		expect(sent.map((f) => f.keyframe)).toEqual([true, false]);
	});

	it('asks each new encoder for its own first keyframe', async () => {
		const [first] = Encoder.made;
		first.put('key', 0);
		first.put('delta', 66_666);
		// a smaller profile: the next frame brings a new encoder
		profile = { ...profile, width: 320, height: 180 };
		push();
		await settle();
		await settle();
		const second = Encoder.made[1];
		expect(second.asked[0]).toBe(true);
		second.put('delta', 133_333);
		second.put('key', 200_000);
		expect(sent.map((f) => f.keyframe)).toEqual([true, false, true]);
	});
});
