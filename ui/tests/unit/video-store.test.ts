import { describe, expect, it } from 'vitest';
import type { UiError } from '../../src/lib/bridge/core';
import type { VoiceStatusEvent } from '../../src/lib/bridge/direct';
import { guardedStorage } from '../../src/lib/stores/storage';
import { VideoStore, type VideoCalls } from '../../src/lib/stores/video.svelte';
import { packFrame } from '../../src/lib/video/wire';

/** A store inside the shell with recorded calls; `answers` sets a command's result or failure. */
function make({ inShell = true, answers = {} as Record<string, unknown> } = {}) {
	const log: unknown[][] = [];
	const memory = new Map<string, string>();
	const storage = guardedStorage({
		getItem: (k: string) => memory.get(k) ?? null,
		setItem: (k: string, v: string) => void memory.set(k, v),
		removeItem: (k: string) => void memory.delete(k)
	} as Storage);
	let voice: (event: VoiceStatusEvent) => void = () => {};
	let ended: (error: UiError | null) => void = () => {};
	const answer = (name: string, ...args: unknown[]) => {
		log.push([name, ...args]);
		const value = answers[name];
		return value instanceof Error || (value && typeof value === 'object' && 'code' in value) ? Promise.reject(value) : Promise.resolve(value ?? null);
	};
	const calls = new Proxy({} as VideoCalls, {
		get: (_, name: string) =>
			name === 'videoChannel' ? () => ({ id: 1, toJSON: () => '__CHANNEL__:1' }) : (...args: unknown[]) => answer(name, ...args)
	});
	const store = new VideoStore({
		inShell,
		storage,
		calls,
		events: { onVoice: (h) => void (voice = h), onVideoKeyframe: () => {}, onScreenEnded: (h) => void (ended = h) },
		media: () => undefined,
		errorText: (error) => `text:${(error as { code: string }).code}`,
		translate: (key) => key
	});
	const session = (on: boolean) => voice({ instance: 1, status: on ? ({ instance: 1, channel: 5 } as never) : null, error: null });
	return { store, log, memory, session, screenEnded: (error: UiError | null = null) => ended(error) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('video store', () => {
	it('in the browser demo calls nothing and shares nothing', async () => {
		const { store, log } = make({ inShell: false });
		await store.shareNative('m1', 7);
		store.watch(7, 'camera', true);
		store.sync([7], []);
		expect(log).toEqual([]);
		expect(store.sharing).toEqual({ screen: false, camera: false });
	});

	it('subscribes its channel and asks for the native capture once, at the first session', async () => {
		const { store, log, session } = make({ answers: { screenNative: 'picker' } });
		await tick();
		expect(log).toEqual([]);
		session(true);
		session(false);
		session(true);
		await tick();
		expect(log.map(([name]) => name)).toEqual(['videoSubscribe', 'screenNative']);
		expect(store.native).toBe('picker');
	});

	it('takes the system dialog as native capture and nothing else it does not know', async () => {
		for (const [answer, native, possible] of [
			['portal', 'portal', true],
			['picker', 'picker', true],
			[null, null, false],
			['thumbnails', null, false]
		] as const) {
			const { store, session } = make({ answers: { screenNative: answer } });
			session(true);
			await tick();
			expect([answer, store.native, store.screenPossible]).toEqual([answer, native, possible]);
		}
	});

	it('calls video_watch only on a change and forgets the stream and its enlargement when unwatched', () => {
		const { store, log } = make();
		log.length = 0;
		store.watch(7, 'screen', true);
		store.watch(7, 'screen', true);
		store.attach(7, 'screen', {} as HTMLCanvasElement);
		store.focused = '7:screen';
		store.watch(7, 'screen', false);
		store.watch(7, 'screen', false);
		expect(log).toEqual([
			['videoWatch', 7, 'screen', true],
			['videoWatch', 7, 'screen', false]
		]);
		expect([store.incoming.size, store.focused, store.isWatching(7, 'screen')]).toEqual([0, null, false]);
	});

	it('sync watches every camera, unwatches stopped senders and keeps the own preview', async () => {
		const { store, log, session } = make({ answers: { screenStart: true } });
		session(true);
		await store.shareNative('m1', 1);
		store.previewNative(true);
		store.watch(2, 'screen', true);
		store.watch(3, 'camera', true);
		log.length = 0;
		store.sync([4, 18446744073709551614n], [9]);
		expect(log).toEqual([
			['videoWatch', 2, 'screen', false],
			['videoWatch', 3, 'camera', false],
			['videoWatch', 4, 'camera', true],
			['videoWatch', 18446744073709551614n, 'camera', true]
		]);
		expect([...store.watching].sort()).toEqual(['18446744073709551614:camera', '1:screen', '4:camera']);
	});

	it('starts a native share only on a true answer, then announces it; a failure becomes the error', async () => {
		const refused = make({ answers: { screenStart: false } });
		refused.session(true);
		await refused.store.shareNative('m1', 1);
		expect([refused.store.nativeScreen, refused.log.some(([n]) => n === 'videoSet')]).toEqual([null, false]);

		const failing = make({ answers: { screenStart: { code: 'screen_capture', detail: 'Quelle nicht gefunden' } } });
		failing.session(true);
		await failing.store.shareNative('m1', 1);
		expect([failing.store.error, failing.store.busy]).toEqual(['text:screen_capture', false]);

		const { store, log, session } = make({ answers: { screenStart: true } });
		session(true);
		log.length = 0;
		await store.shareNative('m1', 1);
		expect(log).toEqual([
			['screenStart', 'm1', { width: 1920, height: 1080, fps: 30, bitrate: 2_500_000 }, 1],
			['videoSet', true, false]
		]);
		expect(store.sharing.screen).toBe(true);
	});

	it('retunes a native share when the screen settings change, and saves every change', async () => {
		const { store, log, memory, session } = make({ answers: { screenStart: true } });
		session(true);
		await store.shareNative('m1', 1);
		log.length = 0;
		// the camera is off: its quality does not touch the screen's share of the ceiling
		store.setSettings({ cameraResolution: '1080' });
		store.setSettings({ screenFps: '60' });
		expect(log).toEqual([['screenUpdate', { width: 1920, height: 1080, fps: 60, bitrate: 3_750_000 }]]);
		expect(JSON.parse(memory.get('orvanta.video')!)).toMatchObject({ cameraResolution: '1080', screenFps: '60' });
	});

	it('ends the native share and its preview when the capture side ends it and when the session ends', async () => {
		const { store, log, session, screenEnded } = make({ answers: { screenStart: true } });
		session(true);
		await store.shareNative('m1', 1);
		store.previewNative(true);
		log.length = 0;
		screenEnded();
		expect(log).toEqual([['screenStop'], ['videoSet', false, false]]);
		expect([store.nativeScreen, store.nativePreview, store.watching.size, store.error]).toEqual([null, false, 0, null]);

		// An end with its cause shows the cause.
		await store.shareNative('m1', 1);
		screenEnded({ code: 'screen_depth', detail: 'Farbtiefe 16 wird nicht unterstützt' });
		expect([store.nativeScreen, store.error]).toEqual([null, 'text:screen_depth']);

		await store.shareNative('m2', 1);
		store.watch(5, 'camera', true);
		log.length = 0;
		session(false);
		expect(log).toEqual([['screenStop']]);
		expect([store.nativeScreen, store.watching.size, store.session]).toEqual([null, 0, false]);
	});

	it('a camera beside a native share scales the share down and announces both; refusing the prompt is silent', async () => {
		const { store, log, session } = make({ answers: { screenStart: true } });
		session(true);
		store.setSettings({ screenResolution: '1440', screenFps: '60' });
		await store.shareNative('m1', 1);
		log.length = 0;
		const stream = { getVideoTracks: () => [], getTracks: () => [] } as unknown as MediaStream;
		await store.start('camera', async () => stream);
		expect(log).toEqual([
			['screenUpdate', { width: 2560, height: 1440, fps: 60, bitrate: Math.round((6_750_000 * 7_200_000) / 7_950_000) }],
			['videoSet', true, true]
		]);

		log.length = 0;
		store.stop('camera');
		await store.start('camera', async () => {
			throw new DOMException('denied', 'NotAllowedError');
		});
		expect([store.error, store.sharing.camera]).toEqual([null, false]);
		await store.start('camera', async () => {
			throw new DOMException('Invalid constraint', 'OverconstrainedError');
		});
		expect(store.error).toBe('video.cameraFailed');
		// the camera's stop gave the share its full rate back
		expect(log).toEqual([
			['screenUpdate', { width: 2560, height: 1440, fps: 60, bitrate: 6_750_000 }],
			['videoSet', true, false]
		]);
	});

	it('names a capture failure by its source, and forgets it when the session ends', async () => {
		const cases: { source: 'camera' | 'screen'; failure: unknown; error: string | null }[] = [
			{ source: 'camera', failure: new DOMException('Requested device not found', 'NotFoundError'), error: 'video.noCamera' },
			{ source: 'camera', failure: new DOMException('Could not start video source', 'NotReadableError'), error: 'video.cameraFailed' },
			{ source: 'camera', failure: new DOMException('denied', 'NotAllowedError'), error: null },
			{ source: 'screen', failure: new DOMException('Could not start video source', 'NotReadableError'), error: 'text:screen_capture' },
			{ source: 'screen', failure: { code: 'forbidden', detail: null }, error: 'text:forbidden' }
		];
		for (const { source, failure, error } of cases) {
			const { store, session } = make();
			session(true);
			await store.start(source, async () => {
				throw failure;
			});
			expect(store.error, `${source} ${String((failure as { name?: string }).name ?? 'backend')}`).toBe(error);
			session(false);
			expect(store.error).toBeNull();
		}
	});

	it('hands channel messages only to watched streams; a delta before any keyframe makes no decoder work', () => {
		const { store } = make();
		const message = (user: number) => {
			const body = packFrame({ source: 'camera', keyframe: false, timestamp: 1, width: 2, height: 2, codec: 'vp8', data: new Uint8Array(4) });
			const out = new Uint8Array(8 + body.length);
			new DataView(out.buffer).setBigUint64(0, BigInt(user));
			out.set(body, 8);
			return out;
		};
		store.watch(7, 'camera', true);
		store.received(message(8));
		store.received(message(7));
		expect([...store.incoming.keys()]).toEqual(['7:camera']);
		expect(store.incoming.get('7:camera')!.waitingKey).toBe(true);
	});
});
