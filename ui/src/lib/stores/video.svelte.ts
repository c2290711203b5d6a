/**
 * The video store: the page's own camera and screen (captured and encoded in
 * the page, or the backend's native screen share), the streams it watches and
 * their decoders. Video runs only while a voice session runs; in the browser
 * demo the store does nothing.
 */
import type { ByteChannel } from '$lib/bridge/core';
import type { DirectCalls, ShellEvents } from '$lib/bridge/direct';
import { idText, toId, type Id } from '$lib/bridge/json';
import { StreamDecoder } from '$lib/video/decoder';
import { SourceEncoder } from '$lib/video/encoder';
import { profileOf, readVideoSettings, type Profile, type ScreenKind, type VideoSettings } from '$lib/video/profile';
import { parseMessage, videoKey, type VideoSource } from '$lib/video/wire';
import { StorageKeys } from './preferences.svelte';
import type { SafeStorage } from './storage';

export type { VideoSource } from '$lib/video/wire';

export type VideoCalls = Pick<
	DirectCalls,
	| 'videoSubscribe'
	| 'videoChannel'
	| 'videoFrame'
	| 'videoSet'
	| 'videoWatch'
	| 'screenNative'
	| 'screenSources'
	| 'screenThumbnails'
	| 'screenStart'
	| 'screenUpdate'
	| 'screenPreview'
	| 'screenStop'
>;

export interface VideoStoreDeps {
	inShell: boolean;
	storage: SafeStorage;
	calls: VideoCalls;
	events: Pick<ShellEvents, 'onVoice' | 'onVideoKeyframe' | 'onScreenEnded'>;
	/** The web view's capture interface, when it has one. */
	media: () => MediaDevices | undefined;
	/** The display text of a failure. */
	errorText: (error: unknown) => string;
	translate: (key: string, values?: Record<string, unknown>) => string;
}

export interface NativeShare {
	source: string;
	me: Id;
}

export interface CameraDevice {
	id: string;
	name: string;
}

const SOURCES: VideoSource[] = ['screen', 'camera'];
const other = (source: VideoSource): VideoSource => (source === 'screen' ? 'camera' : 'screen');
const refused = (error: unknown) => error instanceof DOMException && error.name === 'NotAllowedError';

/** Whether the web view can capture and code video of a kind. */
export function captureSupported(kind: 'screen' | 'camera', media: MediaDevices | undefined): boolean {
	const codecs = typeof VideoEncoder === 'function' && typeof VideoDecoder === 'function';
	if (!codecs || !media) return false;
	return kind === 'screen' ? typeof media.getDisplayMedia === 'function' : typeof media.getUserMedia === 'function';
}

export class VideoStore {
	local = $state.raw<Record<VideoSource, MediaStream | null>>({ screen: null, camera: null });
	watching = $state.raw<ReadonlySet<string>>(new Set());
	focused = $state<string | null>(null);
	error = $state<string | null>(null);
	busy = $state(false);
	settings = $state.raw<VideoSettings>(readVideoSettings(null));
	cameras = $state.raw<CameraDevice[]>([]);
	/** The backend's own screen capture: with its source list, through the system's dialog (Wayland's portal), or none. */
	native = $state<'picker' | 'portal' | null>(null);
	nativeScreen = $state.raw<NativeShare | null>(null);
	nativePreview = $state(false);
	/** Whether a voice session runs. */
	session = $state(false);
	readonly outgoing = new Map<VideoSource, SourceEncoder>();
	readonly incoming = new Map<string, StreamDecoder>();
	readonly demo: boolean;
	#deps: VideoStoreDeps;
	#channel: ByteChannel | null = null;

	constructor(deps: VideoStoreDeps) {
		this.#deps = deps;
		this.demo = !deps.inShell;
		this.settings = readVideoSettings(deps.storage.getJson(StorageKeys.video));
		if (this.demo) return;
		deps.events.onVoice((event) => {
			const running = !!event.status && typeof event.status === 'object';
			if (running) this.#prepare();
			if (this.session && !running) this.reset();
			this.session = running;
		});
		deps.events.onVideoKeyframe((source) => this.outgoing.get(source)?.requestKeyframe());
		deps.events.onScreenEnded((error) => {
			this.stop('screen');
			if (error) this.error = this.#deps.errorText(error);
		});
	}

	/**
	 * Registers the byte channel and asks for the native capture, once, when
	 * the first voice session starts: video needs a session, and the page's
	 * start stays with its own two calls. Nothing is received before the page
	 * watches a stream or turns a preview on, which only a session allows.
	 */
	#prepare(): void {
		if (this.#channel) return;
		const calls = this.#deps.calls;
		this.#channel = calls.videoChannel((bytes) => this.received(bytes));
		calls.videoSubscribe(this.#channel).catch(() => {});
		calls
			.screenNative()
			.then((answer) => (this.native = answer === 'picker' || answer === 'portal' ? answer : null))
			.catch(() => {});
	}

	/** Which own sources are being sent. */
	get sharing(): Record<VideoSource, boolean> {
		return { screen: !!this.local.screen || !!this.nativeScreen, camera: !!this.local.camera };
	}

	/** Screen sharing is possible through the backend's capture or the page's own. */
	get screenPossible(): boolean {
		return this.native !== null || captureSupported('screen', this.#deps.media());
	}

	get cameraPossible(): boolean {
		return captureSupported('camera', this.#deps.media());
	}

	/** The profile of a source, scaled against the other source while that one is sent too. */
	profile(source: VideoSource): Profile {
		return profileOf(this.settings, source, this.sharing[other(source)]);
	}

	/** The native share's options: the screen profile, scaled while the camera is shared. */
	nativeOptions(): Profile {
		return this.profile('screen');
	}

	// ---- own video ----

	startCamera(): Promise<void> {
		const { width, height, fps } = this.profile('camera');
		const video: MediaTrackConstraints = { width: { ideal: width }, height: { ideal: height }, frameRate: { ideal: fps } };
		if (this.settings.camera) video.deviceId = { ideal: this.settings.camera };
		return this.start('camera', () => this.#media().getUserMedia({ audio: false, video }));
	}

	shareScreen(kind: ScreenKind): Promise<void> {
		const { fps } = this.profile('screen');
		return this.start('screen', async () => {
			const stream = await this.#media().getDisplayMedia({
				video: { displaySurface: kind, frameRate: { ideal: fps, max: fps } },
				audio: false,
				selfBrowserSurface: 'exclude',
				surfaceSwitching: 'include',
				monitorTypeSurfaces: 'include'
			} as DisplayMediaStreamOptions);
			const track = stream.getVideoTracks()[0];
			if (track) track.contentHint = 'detail';
			return stream;
		});
	}

	#media(): MediaDevices {
		const media = this.#deps.media();
		if (!media) throw { code: 'screen_capture', detail: null };
		return media;
	}

	async start(source: VideoSource, capture: () => Promise<MediaStream>): Promise<void> {
		if (!this.session || this.busy) return;
		this.error = null;
		this.busy = true;
		try {
			const stream = await capture();
			if (!this.session) {
				for (const track of stream.getTracks()) track.stop();
				return;
			}
			this.#stopCapture(source);
			if (source === 'screen') this.stopNative();
			const encoder = new SourceEncoder(source, stream, {
				profile: () => this.profile(source),
				send: (body) => void this.#deps.calls.videoFrame(body),
				noCodec: () => {
					this.stop(source);
					this.error = this.#deps.translate('video.noCodec');
				},
				ended: () => {
					if (this.outgoing.get(source) === encoder) this.stop(source);
				}
			});
			this.outgoing.set(source, encoder);
			this.local = { ...this.local, [source]: stream };
			encoder.start();
			if (source === 'camera') this.rebalanceNative();
			await this.announce();
		} catch (error) {
			if (!refused(error)) this.error = this.#captureError(source, error);
		} finally {
			this.busy = false;
		}
	}

	/**
	 * The text of a capture failure: for the camera its own (none found, or it
	 * would not start), for the screen the backend's screen-capture error; the
	 * backend's own errors stay.
	 */
	#captureError(source: VideoSource, error: unknown): string {
		if (!(error instanceof Error || error instanceof DOMException)) return this.#deps.errorText(error);
		if (source === 'camera') return this.#deps.translate(error.name === 'NotFoundError' ? 'video.noCamera' : 'video.cameraFailed');
		return this.#deps.errorText({ code: 'screen_capture', detail: null });
	}

	stop(source: VideoSource, announce = true): void {
		const wasShared = this.sharing[source];
		this.#stopCapture(source);
		if (source === 'screen') this.stopNative();
		if (source === 'camera') this.rebalanceNative();
		if (announce && wasShared) void this.announce();
	}

	/** Ends the page's own capture of a source: its encoder and its stream. */
	#stopCapture(source: VideoSource): void {
		const encoder = this.outgoing.get(source);
		this.outgoing.delete(source);
		encoder?.stop();
		const stream = this.local[source];
		if (stream) {
			for (const track of stream.getTracks()) track.stop();
			this.local = { ...this.local, [source]: null };
		}
	}

	async announce(): Promise<void> {
		if (!this.session) return;
		const { screen, camera } = this.sharing;
		try {
			await this.#deps.calls.videoSet(screen, camera);
		} catch (error) {
			this.error = this.#deps.errorText(error);
		}
	}

	// ---- native screen share ----

	async shareNative(source: string, me: Id): Promise<void> {
		if (!this.session) return;
		this.error = null;
		this.busy = true;
		try {
			const started = await this.#deps.calls.screenStart(source, { ...this.nativeOptions() }, me);
			if (started !== true) return;
			this.#stopCapture('screen');
			this.#closePreview();
			this.nativeScreen = { source, me };
			await this.announce();
		} catch (error) {
			this.error = this.#deps.errorText(error);
		} finally {
			this.busy = false;
		}
	}

	rebalanceNative(): void {
		if (!this.nativeScreen) return;
		this.#deps.calls.screenUpdate({ ...this.nativeOptions() }).catch(() => {});
	}

	/** The key of the own native share's preview, or null without a share. */
	get previewKey(): string | null {
		return this.nativeScreen ? videoKey(this.nativeScreen.me, 'screen') : null;
	}

	previewNative(on: boolean): void {
		const key = this.previewKey;
		if (!key || on === this.nativePreview) return;
		if (on) {
			this.watching = new Set([...this.watching, key]);
			this.nativePreview = true;
		} else {
			this.#closePreview();
		}
		this.#deps.calls.screenPreview(on).catch(() => {});
	}

	#closePreview(): void {
		const key = this.previewKey;
		this.nativePreview = false;
		if (key) this.#forget(key);
	}

	stopNative(): void {
		if (!this.nativeScreen) return;
		this.#closePreview();
		this.nativeScreen = null;
		this.#deps.calls.screenStop().catch(() => {});
	}

	// ---- watched streams ----

	isWatching(user: Id, source: VideoSource): boolean {
		return this.watching.has(videoKey(user, source));
	}

	watch(user: Id, source: VideoSource, on: boolean): void {
		const key = videoKey(user, source);
		if (this.demo || on === this.watching.has(key)) return;
		if (on) this.watching = new Set([...this.watching, key]);
		else this.#forget(key);
		this.#deps.calls.videoWatch(user, source, on).catch(() => {});
	}

	/** Drops a key from the watched set with its decoder and its enlargement. */
	#forget(key: string): void {
		if (this.watching.has(key)) {
			const next = new Set(this.watching);
			next.delete(key);
			this.watching = next;
		}
		this.incoming.get(key)?.close();
		this.incoming.delete(key);
		if (this.focused === key) this.focused = null;
	}

	/** Keeps the watched set in step with who sends what: cameras are watched, stopped senders unwatched. */
	sync(cameraUsers: readonly Id[], screenUsers: readonly Id[]): void {
		const senders: Record<VideoSource, Set<string>> = {
			camera: new Set(cameraUsers.map(idText)),
			screen: new Set(screenUsers.map(idText))
		};
		const preview = this.previewKey;
		for (const key of this.watching) {
			if (key === preview) continue;
			const cut = key.lastIndexOf(':');
			const source = key.slice(cut + 1) as VideoSource;
			const user = key.slice(0, cut);
			if (!senders[source]?.has(user)) this.watch(toId(user) ?? 0, source, false);
		}
		for (const user of cameraUsers) this.watch(user, 'camera', true);
	}

	/** Asks for a fresh stream after losses; the own preview has none to ask for. */
	rewatch(user: Id, source: VideoSource): void {
		if (videoKey(user, source) === this.previewKey) return;
		const calls = this.#deps.calls;
		void calls
			.videoWatch(user, source, false)
			.catch(() => {})
			.then(() => calls.videoWatch(user, source, true))
			.catch(() => {});
	}

	#decoder(user: Id, source: VideoSource): StreamDecoder {
		const key = videoKey(user, source);
		let decoder = this.incoming.get(key);
		if (!decoder) {
			decoder = new StreamDecoder(source, () => this.rewatch(user, source));
			this.incoming.set(key, decoder);
		}
		return decoder;
	}

	/** Connects the stream's decoder to a canvas (creating the decoder), or disconnects it. */
	attach(user: Id, source: VideoSource, canvas: HTMLCanvasElement | null): void {
		if (canvas) this.#decoder(user, source).canvas = canvas;
		else {
			const decoder = this.incoming.get(videoKey(user, source));
			if (decoder) decoder.canvas = null;
		}
	}

	/** One message of the video channel. */
	received(bytes: Uint8Array): void {
		const message = parseMessage(bytes);
		if (!message || !this.watching.has(videoKey(message.user, message.source))) return;
		this.#decoder(message.user, message.source).push(message);
	}

	// ---- devices and settings ----

	async loadCameras(): Promise<void> {
		try {
			const devices = (await this.#media().enumerateDevices()).filter((d) => d.kind === 'videoinput' && d.deviceId);
			this.cameras = devices.map((d, i) => ({ id: d.deviceId, name: d.label || this.#deps.translate('video.cameraN', { n: i + 1 }) }));
		} catch {
			this.cameras = [];
		}
	}

	sources = () => this.#deps.calls.screenSources();
	thumbnails = (ids: string[]) => this.#deps.calls.screenThumbnails(ids);

	setSettings(change: Partial<VideoSettings>): void {
		const before = this.settings;
		this.settings = readVideoSettings({ ...before, ...change });
		this.#deps.storage.setJson(StorageKeys.video, this.settings);
		const after = this.settings;
		if (after.camera !== before.camera && this.local.camera) void this.startCamera();
		for (const encoder of this.outgoing.values()) encoder.retune();
		const screenChanged = after.screenResolution !== before.screenResolution || after.screenFps !== before.screenFps;
		const cameraChanged = after.cameraResolution !== before.cameraResolution || after.cameraFps !== before.cameraFps;
		if (screenChanged || (cameraChanged && this.sharing.camera)) this.rebalanceNative();
	}

	reset(): void {
		this.stopNative();
		for (const source of SOURCES) this.stop(source, false);
		for (const decoder of this.incoming.values()) decoder.close();
		this.incoming.clear();
		this.watching = new Set();
		this.focused = null;
		// a failure belongs to the session it happened in
		this.error = null;
	}
}
