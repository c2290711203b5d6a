/**
 * The encoder of one shared source: reads the capture track's frames, encodes
 * them with the web view's video encoder in real-time mode and hands every
 * chunk on as a packed `video_frame` body.
 */
import { parseAvcC, toAnnexB, type AvcConfig } from './h264';
import { fitSize, type Profile } from './profile';
import { packFrame, toClock90k, type VideoSource } from './wire';

/** Codecs in the order of preference; the first one the platform supports wins. */
export const ENCODER_CODECS = ['avc1.640033', 'vp09.00.41.08', 'vp8'] as const;
const HARDWARE = ['prefer-hardware', 'no-preference'] as const;

/** Frames waiting in the encoder beyond which new frames are dropped. */
const MAX_QUEUED = 2;
/** A keyframe at least this often, in ms. */
const KEYFRAME_EVERY = 5000;
/** Delay after a keyframe request before the last frame is encoded again as one, in ms. */
const RESEND_AFTER = 150;

let warmed: Promise<unknown> | null = null;

/**
 * Some web views abort when a video encoder is the first use of their media
 * stack; a decoder query first avoids it. Runs once per page.
 */
export function warmUpCodecs(): Promise<unknown> {
	warmed ??= (async () => {
		try {
			await VideoDecoder.isConfigSupported({ codec: 'vp8', codedWidth: 640, codedHeight: 360 });
		} catch {
			// only the query matters, not its answer
		}
	})();
	return warmed;
}

/** The first supported encoder configuration for a size, rate and bit rate, or null. */
export async function findEncoderConfig(wanted: Profile): Promise<VideoEncoderConfig | null> {
	await warmUpCodecs();
	for (const hardwareAcceleration of HARDWARE) {
		for (const codec of ENCODER_CODECS) {
			const config: VideoEncoderConfig = {
				codec,
				width: wanted.width,
				height: wanted.height,
				bitrate: wanted.bitrate,
				framerate: wanted.fps,
				latencyMode: 'realtime',
				hardwareAcceleration
			};
			if (codec.startsWith('avc1')) config.avc = { format: 'annexb' };
			try {
				if ((await VideoEncoder.isConfigSupported(config)).supported) return config;
			} catch {
				// an unusable configuration counts as unsupported
			}
		}
	}
	return null;
}

export interface EncoderDeps {
	/** The source's profile as it stands now. */
	profile(): Profile;
	/** Sends one packed frame; failures are the sender's. */
	send(body: Uint8Array): void;
	/** No codec fits: the source is stopped with this error. */
	noCodec(): void;
	/** The track ended. */
	ended(): void;
}

type Processor = new (init: { track: MediaStreamTrack }) => { readable: ReadableStream<VideoFrame> };

export class SourceEncoder {
	#encoder: VideoEncoder | null = null;
	#config: VideoEncoderConfig | null = null;
	#avc: AvcConfig | null = null;
	#configuring = false;
	#last: VideoFrame | null = null;
	#wantKey = false;
	#forceKey = false;
	/** Whether the current encoder has put out a keyframe yet. */
	#keyOut = false;
	#lastKey = 0;
	#stopped = false;
	#resend: ReturnType<typeof setTimeout> | null = null;
	#poll: ReturnType<typeof setInterval> | null = null;
	#fallback: HTMLVideoElement | null = null;

	constructor(
		readonly source: VideoSource,
		readonly stream: MediaStream,
		private readonly deps: EncoderDeps
	) {}

	get track(): MediaStreamTrack | undefined {
		return this.stream.getVideoTracks()[0];
	}

	start(): void {
		const track = this.track;
		if (!track) return;
		track.addEventListener('ended', () => this.deps.ended(), { once: true });
		const processor = (globalThis as { MediaStreamTrackProcessor?: Processor }).MediaStreamTrackProcessor;
		if (processor) void this.#read(new processor({ track }).readable.getReader());
		else this.#grab();
	}

	async #read(reader: ReadableStreamDefaultReader<VideoFrame>): Promise<void> {
		try {
			while (!this.#stopped) {
				const { value, done } = await reader.read();
				if (done) break;
				this.#frame(value);
			}
		} catch {
			// the track went away
		} finally {
			reader.cancel().catch(() => {});
		}
	}

	/** Without a track processor: a muted video element grabbed at the profile's rate. */
	#grab(): void {
		const video = document.createElement('video');
		video.muted = true;
		video.playsInline = true;
		video.srcObject = this.stream;
		video.play().catch(() => {});
		this.#fallback = video;
		this.#restartPoll();
	}

	#restartPoll(): void {
		if (this.#poll) clearInterval(this.#poll);
		this.#poll = null;
		const video = this.#fallback;
		if (!video || this.#stopped) return;
		this.#poll = setInterval(() => {
			if (video.readyState < 2) return;
			try {
				this.#frame(new VideoFrame(video, { timestamp: Math.round(performance.now() * 1000) }));
			} catch {
				// no picture yet
			}
		}, 1000 / this.deps.profile().fps);
	}

	#frame(frame: VideoFrame): void {
		if (this.#stopped) {
			frame.close();
			return;
		}
		this.#last?.close();
		this.#last = frame.clone();
		this.#encode(frame, false);
	}

	#encode(frame: VideoFrame, forced: boolean): void {
		try {
			const profile = this.deps.profile();
			const size = fitSize(frame.displayWidth, frame.displayHeight, profile);
			const config = this.#config;
			if (
				!config ||
				config.width !== size.width ||
				config.height !== size.height ||
				config.bitrate !== profile.bitrate ||
				config.framerate !== profile.fps
			) {
				if (!this.#configuring) void this.#configure({ ...profile, ...size });
				return;
			}
			if (!this.#encoder || this.#encoder.encodeQueueSize > MAX_QUEUED) return;
			const now = performance.now();
			const keyFrame = forced || this.#forceKey || this.#wantKey || now - this.#lastKey > KEYFRAME_EVERY;
			if (keyFrame) {
				this.#wantKey = false;
				this.#forceKey = false;
				this.#lastKey = now;
				this.#cancelResend();
			}
			this.#encoder.encode(frame, { keyFrame });
		} finally {
			frame.close();
		}
	}

	async #configure(wanted: Profile): Promise<void> {
		this.#configuring = true;
		try {
			const config = await findEncoderConfig(wanted);
			if (this.#stopped) return;
			if (!config) {
				this.deps.noCodec();
				return;
			}
			this.#closeEncoder();
			const encoder = new VideoEncoder({
				output: (chunk, metadata) => this.#output(encoder, chunk, metadata),
				error: (error) => {
					console.error('Video-Encoder', error);
					if (this.#encoder === encoder) {
						this.#encoder = null;
						this.#config = null;
					}
				}
			});
			encoder.configure(config);
			this.#encoder = encoder;
			this.#config = config;
			this.#avc = null;
			this.#keyOut = false;
			this.#forceKey = true;
			// a still screen brings no new frame: start from the last one
			if (this.#last) this.#encode(this.#last.clone(), true);
		} catch (error) {
			console.error('Video-Encoder', error);
			this.#config = null;
		} finally {
			this.#configuring = false;
		}
	}

	#output(encoder: VideoEncoder, chunk: EncodedVideoChunk, metadata?: EncodedVideoChunkMetadata): void {
		const config = this.#config;
		if (this.#stopped || !config || encoder !== this.#encoder) return;
		const keyframe = chunk.type === 'key';
		// A stream opens with a keyframe: when the encoder lost the first one
		// it was asked for, what follows cannot be decoded; it is held back
		// and a keyframe asked for again.
		if (!keyframe && !this.#keyOut) {
			this.requestKeyframe();
			return;
		}
		this.#keyOut = true;
		let data: Uint8Array | null = new Uint8Array(chunk.byteLength);
		chunk.copyTo(data);
		const description = metadata?.decoderConfig?.description;
		if (config.codec.startsWith('avc1') && description) {
			this.#avc = parseAvcC(
				ArrayBuffer.isView(description)
					? new Uint8Array(description.buffer, description.byteOffset, description.byteLength)
					: new Uint8Array(description)
			);
		}
		if (this.#avc) data = toAnnexB(data, this.#avc.lengthSize, keyframe ? this.#avc.parameterSets : []);
		if (!data) return;
		this.deps.send(
			packFrame({
				source: this.source,
				keyframe,
				timestamp: toClock90k(chunk.timestamp),
				width: config.width,
				height: config.height,
				codec: config.codec,
				data
			})
		);
	}

	/** A keyframe is wanted; a still source answers with its last frame after a short wait. */
	requestKeyframe(): void {
		this.#wantKey = true;
		if (this.#resend) return;
		this.#resend = setTimeout(() => {
			this.#resend = null;
			if (this.#wantKey && this.#last && !this.#stopped) this.#encode(this.#last.clone(), true);
		}, RESEND_AFTER);
	}

	#cancelResend(): void {
		if (this.#resend) clearTimeout(this.#resend);
		this.#resend = null;
	}

	/** Asks the track for the profile's new size and rate; the next frame reconfigures when needed. */
	retune(): void {
		const track = this.track;
		const profile = this.deps.profile();
		if (track) {
			const constraints: MediaTrackConstraints =
				this.source === 'camera'
					? { width: { ideal: profile.width }, height: { ideal: profile.height }, frameRate: { ideal: profile.fps } }
					: { frameRate: { ideal: profile.fps, max: profile.fps } };
			track.applyConstraints(constraints).catch(() => {});
		}
		this.#restartPoll();
	}

	#closeEncoder(): void {
		const encoder = this.#encoder;
		this.#encoder = null;
		this.#config = null;
		if (encoder && encoder.state !== 'closed') encoder.close();
	}

	stop(): void {
		if (this.#stopped) return;
		this.#stopped = true;
		this.#cancelResend();
		if (this.#poll) clearInterval(this.#poll);
		this.#poll = null;
		if (this.#fallback) this.#fallback.srcObject = null;
		this.#fallback = null;
		for (const track of this.stream.getTracks()) track.stop();
		this.#last?.close();
		this.#last = null;
		this.#closeEncoder();
	}
}
