// Camera and screen video in Chromium with the fake shell and Chromium's own
// fake camera and screen: the frames the page sends, keyframe requests,
// decoding what the channel brings, and the backend's source picker.
import type { Page } from 'playwright-core';
import { limit } from '../machine';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventText, launch, openShell, visitHarness, type Session } from './support';
import { voiceStatus } from './voice-fixtures';
import type { ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, OTHER_OWNER, serverView, voiceState } from '../unit/view-fixtures';

/** Starting a camera and its first encoder is slow on a busy machine: a hang guard, not a measure. */
const SLOW = { timeout: limit(90_000) };

let session: Session;
beforeAll(async () => {
	session = await launch({ fakeMedia: true });
});
afterAll(async () => {
	await session?.close();
});

/** The harness inside the fake shell with a voice session running. */
async function inSession(): Promise<Page> {
	const { page } = await visitHarness(session, 'shell', { languages: ['de-DE'] });
	await page.evaluate(async (payload) => {
		const fake = window.__fakeShell;
		await fake.emit('orvanta://voice', payload);
	}, eventText('orvanta://voice', { instance: 1, status: voiceStatus({ channel: 5 }), error: null }));
	await page.evaluate(HELPERS);
	return page;
}

/** Page-side helpers: the sent frames read back, and a frame turned into a channel message. */
const HELPERS = `
window.__video = {
	frames() {
		return window.__fakeShell.calls.filter((c) => c.command === 'video_frame').map((c) => {
			const b = c.bytes;
			const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
			const n = b[10];
			return {
				source: b[0], key: b[1], timestamp: v.getUint32(2), width: v.getUint16(6), height: v.getUint16(8),
				codec: new TextDecoder().decode(b.subarray(11, 11 + n)), data: b.subarray(11 + n), body: b
			};
		});
	},
	/** A sent body as the channel would bring it from user \`user\`. */
	message(body, user) {
		const out = new Uint8Array(8 + body.length);
		new DataView(out.buffer).setBigUint64(0, BigInt(user));
		out.set(body, 8);
		return out;
	},
	sets() {
		return window.__fakeShell.commands().filter((c) => c.command === 'video_set').map((c) => JSON.parse(c.body));
	},
	/** Waits for \`test\` to hold; encoding on a busy machine can be slow, so this only guards against a hang. */
	until(test, what) {
		return new Promise((resolve, reject) => {
			const started = Date.now();
			const poll = () => {
				const value = test();
				if (value) resolve(value);
				else if (Date.now() - started > 40000) reject(new Error('gave up waiting for ' + what));
				else setTimeout(poll, 20);
			};
			poll();
		});
	}
};`;

describe('own camera', SLOW, () => {
	it('sends frames with the exact header in the first supported codec, Annex-B for H.264, and stops', async () => {
		const page = await inSession();
		const result = await page.evaluate(async () => {
			const { videoStore } = (window as any).harness.stores;
			const video = (window as any).__video;
			// the codec the platform offers first in the page's order of preference
			let expected = null;
			for (const hw of ['prefer-hardware', 'no-preference']) {
				for (const codec of ['avc1.640033', 'vp09.00.41.08', 'vp8']) {
					const config: any = { codec, width: 1280, height: 720, bitrate: 1200000, framerate: 30, latencyMode: 'realtime', hardwareAcceleration: hw };
					if (codec.startsWith('avc1')) config.avc = { format: 'annexb' };
					if (!expected && (await VideoEncoder.isConfigSupported(config)).supported) expected = codec;
				}
			}
			await videoStore.startCamera();
			const frames = await video.until(() => video.frames().length >= 12 && video.frames(), 'camera frames');
			const track = videoStore.local.camera.getVideoTracks()[0].getSettings();
			const firstSets = video.sets();
			videoStore.stop('camera');
			const nalTypes = (data: Uint8Array) => {
				const types = [];
				for (let i = 0; i + 4 < data.length; i++) if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) types.push(data[i + 3] & 0x1f);
				return types;
			};
			return {
				expected,
				track: { width: track.width, height: track.height },
				frames: frames.map((f: any) => ({
					source: f.source, key: f.key, width: f.width, height: f.height, codec: f.codec, timestamp: f.timestamp,
					length: f.body.length, dataLength: f.data.length,
					startsAnnexB: f.data[0] === 0 && f.data[1] === 0 && f.data[2] === 0 && f.data[3] === 1,
					nals: nalTypes(f.data)
				})),
				firstSets,
				sets: video.sets(),
				local: videoStore.local.camera
			};
		});
		expect(result.expected).not.toBeNull();
		const [first, ...rest] = result.frames;
		// the fake camera's picture fits the 720p profile as it is
		expect(first).toMatchObject({ source: 2, key: 1, codec: result.expected, width: result.track.width, height: result.track.height });
		for (const frame of result.frames) {
			expect(frame.length).toBe(11 + frame.codec.length + frame.dataLength);
			expect([frame.source, frame.codec, frame.width, frame.height]).toEqual([2, first.codec, first.width, first.height]);
		}
		// 90 kHz timestamps that move forward (modulo the clock's turn) from frame to frame
		for (let i = 1; i < result.frames.length; i++) {
			const step = (result.frames[i].timestamp - result.frames[i - 1].timestamp + 2 ** 32) % 2 ** 32;
			expect(step).toBeGreaterThan(0);
			expect(step).toBeLessThan(2 ** 31);
		}
		expect(rest.filter((f: { key: number }) => f.key === 1).length).toBeLessThan(rest.length);
		if (first.codec.startsWith('avc1')) {
			expect(result.frames.every((f: { startsAnnexB: boolean }) => f.startsAnnexB)).toBe(true);
			// the keyframe carries its parameter sets and an IDR slice
			expect(first.nals).toEqual(expect.arrayContaining([7, 8, 5]));
		}
		expect(result.firstSets).toEqual([{ screen: false, camera: true }]);
		expect(result.sets.at(-1)).toEqual({ screen: false, camera: false });
		expect(result.local).toBeNull();
	});

	it('answers a keyframe request with the next frames, and a still source with its last frame', async () => {
		const page = await inSession();
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			const { videoStore } = (window as any).harness.stores;
			const video = (window as any).__video;
			await videoStore.startCamera();
			await video.until(() => video.frames().length >= 5, 'camera frames');
			const before = video.frames().length;
			await fake.emit('orvanta://video-keyframe', '"camera"');
			const after = await video.until(() => video.frames().length >= before + 10 && video.frames().slice(before), 'frames after the request');
			videoStore.stop('camera');

			// a canvas stream that delivers one picture and then nothing
			const canvas = document.createElement('canvas');
			canvas.width = 320;
			canvas.height = 240;
			const context = canvas.getContext('2d')!;
			context.fillStyle = '#3366cc';
			context.fillRect(0, 0, 320, 240);
			const still = canvas.captureStream(0);
			fake.calls.length = 0;
			await videoStore.start('screen', async () => still);
			(still.getVideoTracks()[0] as any).requestFrame();
			await video.until(() => video.frames().length >= 1, 'the still picture');
			const stillBefore = video.frames().length;
			await new Promise((r) => setTimeout(r, 300));
			const quiet = video.frames().length - stillBefore;
			await fake.emit('orvanta://video-keyframe', '"screen"');
			const answer = await video.until(() => video.frames().length > stillBefore && video.frames().slice(stillBefore), 'the answer');
			videoStore.stop('screen');
			return {
				firstKeyAfterRequest: after.findIndex((f: any) => f.key === 1),
				stillFirst: video.frames()[0],
				quiet,
				answer: answer.map((f: any) => ({ source: f.source, key: f.key }))
			};
		});
		// far sooner than the keyframe every five seconds would come (about 150 frames)
		expect(result.firstKeyAfterRequest).toBeGreaterThanOrEqual(0);
		expect(result.firstKeyAfterRequest).toBeLessThan(10);
		expect([result.stillFirst.source, result.stillFirst.key, result.stillFirst.width, result.stillFirst.height]).toEqual([1, 1, 320, 240]);
		expect(result.quiet).toBe(0);
		expect(result.answer[0]).toEqual({ source: 1, key: 1 });
	});
	it('follows the settings while on: a lower quality retunes the camera, another device restarts it', async () => {
		const page = await inSession();
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			const { videoStore } = (window as any).harness.stores;
			const video = (window as any).__video;
			await videoStore.startCamera();
			const before = (await video.until(() => video.frames()[0], 'camera frames')) as { width: number; height: number };
			fake.calls.length = 0;
			videoStore.setSettings({ cameraResolution: '360', cameraFps: '15' });
			const retuned = await video.until(() => video.frames().find((f: any) => f.height === 360), 'a 360p frame');
			const stream = videoStore.local.camera;
			const devices = await navigator.mediaDevices.enumerateDevices();
			const camera = devices.find((d) => d.kind === 'videoinput')!.deviceId;
			videoStore.setSettings({ camera });
			await video.until(() => videoStore.local.camera && videoStore.local.camera !== stream, 'the restarted camera');
			const restarted = {
				oldEnded: stream.getVideoTracks()[0].readyState,
				device: videoStore.local.camera.getVideoTracks()[0].getSettings().deviceId === camera
			};
			videoStore.stop('camera');
			return { before, retuned: [retuned.width, retuned.height, retuned.key], restarted, saved: JSON.parse(localStorage.getItem('orvanta.video')!), sets: video.sets() };
		});
		expect(result.before.height).toBeGreaterThan(360);
		// a new size is a new configuration, which starts with a keyframe
		expect(result.retuned).toEqual([640, 360, 1]);
		expect(result.restarted).toEqual({ oldEnded: 'ended', device: true });
		expect(result.saved).toMatchObject({ cameraResolution: '360', cameraFps: '15', camera: expect.any(String) });
		// the restart replaces the camera without announcing a stop in between
		expect(result.sets).toEqual([{ screen: false, camera: true }, { screen: false, camera: false }]);
	});
});

describe('incoming video', SLOW, () => {
	it('decodes from the first keyframe on and paints into the attached canvas; other messages are left alone', async () => {
		const page = await inSession();
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			const { videoStore } = (window as any).harness.stores;
			const video = (window as any).__video;
			await videoStore.startCamera();
			const sent = await video.until(() => video.frames().length >= 40 && video.frames(), 'camera frames');
			videoStore.stop('camera');
			const channel = fake.channelIds().at(-1);
			const subscribed = fake.commands().filter((c: any) => c.command === 'video_subscribe').length;
			let index = 0;
			const deliver = (message: Uint8Array) => fake.channelSend(channel!, index++, message);

			const canvas = document.createElement('canvas');
			document.body.append(canvas);
			videoStore.watch(77, 'camera', true);
			videoStore.attach(77, 'camera', canvas);
			// a delta frame before any keyframe, a message of 18 bytes, one naming source 3, and an unwatched sender
			const firstDelta = sent.findIndex((f: any) => f.key === 0);
			deliver(video.message(sent[firstDelta].body, 77));
			deliver(new Uint8Array(18));
			const wrongSource = video.message(sent[0].body, 77);
			wrongSource[8] = 3;
			deliver(wrongSource);
			deliver(video.message(sent[0].body, 78));
			await new Promise((r) => setTimeout(r, 200));
			const untouched = [canvas.width, canvas.height];

			// from the last keyframe on: its picture and what follows are shown
			const key = sent.map((f: any) => f.key).lastIndexOf(1);
			for (const frame of sent.slice(key)) deliver(video.message(frame.body, 77));
			await video.until(() => canvas.width === sent[key].width, 'a decoded picture');
			const pixels = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data;
			let lit = 0;
			for (let i = 0; i < pixels.length; i += 4) if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 30) lit++;
			return {
				subscribed,
				untouched,
				shown: [canvas.width, canvas.height],
				sentSize: [sent[key].width, sent[key].height],
				lit: lit / (pixels.length / 4),
				decoders: [...videoStore.incoming.keys()],
				errors: []
			};
		});
		expect(result.subscribed).toBe(1);
		// a fresh canvas is 300 × 150 until a picture is drawn
		expect(result.untouched).toEqual([300, 150]);
		expect(result.shown).toEqual(result.sentSize);
		expect(result.lit).toBeGreaterThan(0.5);
		expect(result.decoders).toEqual(['77:camera']);
	});
});

describe('screen sharing', SLOW, () => {
	const SOURCES = JSON.stringify([
		{ id: 'm1', kind: 'monitor', name: '1', app: null, width: 2560, height: 1440, primary: false },
		{ id: 'm2', kind: 'monitor', name: '2', app: null, width: 1920, height: 1080, primary: true },
		{ id: 'w1', kind: 'window', name: 'Notizen – Editor', app: 'editor', width: 800, height: 600, primary: false },
		{ id: 'w2', kind: 'window', name: 'Unsichtbar', app: 'hidden', width: 10, height: 10, primary: false }
	]);
	const THUMB = 'data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==';

	async function openDialog(page: Page, native: 'picker' | 'portal' = 'picker') {
		await page.evaluate(async (native) => {
			const { svelte, video, stores } = (window as any).harness;
			const { ScreenShareDialog } = await video();
			stores.videoStore.native = native;
			const host = document.createElement('div');
			document.body.append(host);
			(window as any).__closed = 0;
			svelte.mount(ScreenShareDialog, { target: host, props: { me: 1, onclose: () => ((window as any).__closed += 1) } });
		}, native);
	}

	it('with the system dialog offers only the kind and starts the backend share of that kind', async () => {
		const page = await inSession();
		await page.evaluate(() => window.__fakeShell.setReply('screen_start', { ok: true, json: 'true' }));
		await openDialog(page, 'portal');
		const dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
		await dialog.getByRole('radio', { name: 'Fenster' }).click();
		expect(await dialog.locator('[data-source]').count()).toBe(0);
		await dialog.getByRole('button', { name: 'Teilen starten' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'screen_start'));
		const calls = await page.evaluate(() =>
			window.__fakeShell
				.commands()
				.filter((c: any) => ['screen_sources', 'screen_thumbnails', 'screen_start'].includes(c.command))
				.map((c: any) => [c.command, JSON.parse(c.body).source])
		);
		expect(calls).toEqual([['screen_start', 'w:0']]);
	});

	it('lists monitors and windows with thumbnails and starts the chosen window through the backend', async () => {
		const page = await inSession();
		await page.evaluate(
			({ SOURCES, THUMB }) => {
				const fake = window.__fakeShell;
				fake.setReply('screen_sources', { ok: true, json: SOURCES });
				// monitors are asked first, then windows; the hidden window has no picture
				fake.setReply('screen_thumbnails', { ok: true, json: JSON.stringify([THUMB, null]) }, { ok: true, json: JSON.stringify([THUMB, null]) });
				fake.hold('screen_thumbnails');
				fake.setReply('screen_start', { ok: true, json: 'true' });
			},
			{ SOURCES, THUMB }
		);
		await openDialog(page);
		const dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
		await dialog.getByText('Wähle einen Bildschirm oder ein Fenster.').waitFor();
		// monitors show before their thumbnails; the primary one is chosen
		await dialog.locator('[data-source]').first().waitFor();
		const grid = await dialog
			.locator('[data-source]')
			.evaluateAll((els) =>
				els.map((e) => [e.getAttribute('data-source'), e.getAttribute('aria-checked'), e.querySelector('.name')?.textContent, e.querySelector('.meta')?.textContent?.trim()])
			);
		expect(grid).toEqual([
			['m1', 'false', 'Bildschirm 1', '2560×1440'],
			['m2', 'true', 'Bildschirm 2', '1920×1080 · Hauptbildschirm']
		]);
		// windows wait for their thumbnails
		await dialog.getByRole('radio', { name: 'Fenster' }).click();
		await dialog.getByText('Bildschirme und Fenster werden geladen …').waitFor();
		expect(await dialog.getByRole('button', { name: 'Teilen starten' }).isDisabled()).toBe(true);
		await page.evaluate(() => window.__fakeShell.release('screen_thumbnails'));
		await dialog.locator('[data-source="w1"][aria-checked="true"]').waitFor();
		expect(await dialog.locator('[data-source]').count()).toBe(1);
		expect(await dialog.locator('[data-source="w1"] img').getAttribute('src')).toBe(THUMB);
		expect(await dialog.locator('[data-source="w1"]').textContent()).toContain('editor');
		const asked = await page.evaluate(() =>
			window.__fakeShell.commands().filter((c: any) => c.command === 'screen_thumbnails').map((c: any) => JSON.parse(c.body).ids)
		);
		expect(asked).toEqual([['m1', 'm2'], ['w1', 'w2']]);

		await dialog.locator('#share-fps').selectOption('60');
		await dialog.getByRole('button', { name: 'Teilen starten' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'video_set'));
		const after = await page.evaluate(() => ({
			calls: window.__fakeShell
				.commands()
				.filter((c: any) => ['screen_start', 'video_set'].includes(c.command))
				.map((c: any) => [c.command, JSON.parse(c.body)]),
			closed: (window as any).__closed,
			saved: JSON.parse(localStorage.getItem('orvanta.video')!),
			native: (window as any).harness.stores.videoStore.nativeScreen
		}));
		expect(after.calls).toEqual([
			['screen_start', { source: 'w1', options: { width: 1920, height: 1080, fps: 60, bitrate: 3750000 }, me: 1 }],
			['video_set', { screen: true, camera: false }]
		]);
		expect(after.closed).toBe(1);
		expect(after.saved).toMatchObject({ screenKind: 'window', screenResolution: '1080', screenFps: '60' });
		expect(after.native).toEqual({ source: 'w1', me: 1 });

		// the region offers the preview; the preview is a tile fed by the channel; the end from the capture side stops it
		await page.evaluate(async () => {
			const { svelte, video } = (window as any).harness;
			const { VideoRegion } = await video();
			const host = document.createElement('div');
			host.id = 'region';
			document.body.append(host);
			svelte.mount(VideoRegion, { target: host, props: { me: 1, members: [{ user: 1, name: 'anna', streaming: true, video: false }] } });
		});
		const region = page.getByRole('region', { name: 'Video' });
		await region.getByText('Du teilst deinen Bildschirm.').waitFor();
		await region.getByRole('button', { name: 'Vorschau zeigen' }).click();
		await region.locator('[data-video-tile="1:screen"] canvas').waitFor();
		await page.evaluate(() => window.__fakeShell.emit('orvanta://screen-ended', 'null'));
		await region.waitFor({ state: 'detached' });
		const ended = await page.evaluate(() =>
			window.__fakeShell
				.commands()
				.filter((c: any) => ['screen_preview', 'screen_stop', 'video_set'].includes(c.command))
				.map((c: any) => [c.command, JSON.parse(c.body)])
		);
		expect(ended).toEqual([
			['video_set', { screen: true, camera: false }],
			['screen_preview', { on: true }],
			['screen_stop', {}],
			['video_set', { screen: false, camera: false }]
		]);
	});

	it('turns into the picker when the backend offers it only after the dialog opened', async () => {
		const page = await inSession();
		await page.evaluate(
			({ SOURCES, THUMB }) => {
				const fake = window.__fakeShell;
				fake.setReply('screen_sources', { ok: true, json: SOURCES });
				fake.setReply('screen_thumbnails', { ok: true, json: JSON.stringify([THUMB, THUMB]) }, { ok: true, json: JSON.stringify([THUMB, THUMB]) });
			},
			{ SOURCES, THUMB }
		);
		await page.evaluate(async () => {
			const { svelte, video, stores } = (window as any).harness;
			const { ScreenShareDialog } = await video();
			stores.videoStore.native = null;
			const host = document.createElement('div');
			document.body.append(host);
			svelte.mount(ScreenShareDialog, { target: host, props: { me: 1, onclose: () => {} } });
		});
		const dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
		await dialog.getByText('Danach fragt der Auswahldialog des Systems, welchen Bildschirm oder welches Fenster.').waitFor();
		expect(await page.evaluate(() => window.__fakeShell.commands().some((c: any) => c.command === 'screen_sources'))).toBe(false);
		await page.evaluate(() => ((window as any).harness.stores.videoStore.native = 'picker'));
		await dialog.getByText('Wähle einen Bildschirm oder ein Fenster.').waitFor();
		await dialog.locator('[data-source="m2"][aria-checked="true"]').waitFor();
		expect(await dialog.locator('[data-source]').count()).toBe(2);
	});

	// Enter starts the share from wherever the focus is in the dialog, once a source is chosen
	it.each([
		{ name: 'the focus where the dialog put it', focus: async () => {} },
		{ name: 'the kind just chosen', focus: (page: Page) => page.getByRole('radio', { name: 'Bildschirm', exact: true }).click() },
		{ name: 'a source just chosen', focus: (page: Page) => page.locator('[data-source="m1"]').click() }
	])('Enter presses "Teilen starten" with $name', async ({ focus }) => {
		const page = await inSession();
		await page.evaluate((SOURCES) => {
			const fake = window.__fakeShell;
			fake.setReply('screen_sources', { ok: true, json: SOURCES });
			fake.setReply('screen_thumbnails', { ok: true, json: '[]' }, { ok: true, json: '[]' });
			fake.setReply('screen_start', { ok: true, json: 'true' });
		}, SOURCES);
		await openDialog(page);
		const dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
		await dialog.locator('[data-source][aria-checked="true"]').waitFor();
		await focus(page);
		await page.keyboard.press('Enter');
		await page.waitForFunction(() => (window as any).__closed === 1);
		const started = await page.evaluate(() =>
			window.__fakeShell.commands().filter((c: any) => c.command === 'screen_start').map((c: any) => JSON.parse(c.body).source)
		);
		expect(started).toHaveLength(1);
	});

	it('shows a failed listing in place of the grid', async () => {
		const page = await inSession();
		await page.evaluate(() => window.__fakeShell.setReply('screen_sources', { ok: false, json: '{"code":"screen_capture","detail":"Aufnahme: kaputt"}' }));
		await openDialog(page);
		const alert = page.getByRole('dialog').getByRole('alert');
		expect(await alert.textContent()).toBe('Bildschirm oder Fenster ließ sich nicht aufnehmen');
		expect(await page.getByRole('dialog').locator('[data-source]').count()).toBe(0);
	});

	it('without the backend picker shares through the display prompt from the screen button, and stops again', async () => {
		const page = await inSession();
		await page.evaluate(async () => {
			const { svelte, video } = (window as any).harness;
			const { VideoButtons } = await video();
			const host = document.createElement('div');
			document.body.append(host);
			svelte.mount(VideoButtons, { target: host, props: { permissions: (1 << 20) | (1 << 21), me: 1 } });
		});
		await page.getByRole('button', { name: 'Bildschirm teilen' }).click();
		const dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
		await dialog.getByText('Danach fragt der Auswahldialog des Systems, welchen Bildschirm oder welches Fenster.').waitFor();
		expect(await dialog.locator('[data-source]').count()).toBe(0);
		await dialog.getByRole('button', { name: 'Teilen starten' }).click();
		const frame = await page.evaluate(() => (window as any).__video.until(() => (window as any).__video.frames()[0], 'a screen frame'));
		expect([frame.source, frame.key]).toEqual([1, 1]);
		expect(frame.width).toBeLessThanOrEqual(1920);
		const stop = page.getByRole('button', { name: 'Teilen beenden' });
		expect(await stop.getAttribute('aria-pressed')).toBe('true');
		await stop.click();
		await page.getByRole('button', { name: 'Bildschirm teilen' }).waitFor();
		expect(await page.evaluate(() => (window as any).__video.sets())).toEqual([
			{ screen: true, camera: false },
			{ screen: false, camera: false }
		]);
	});
});

describe('video in the voice stage', SLOW, () => {
	const ALL = 0x3fffff;
	const room = (id: number, name: string, members: number[]) =>
		channel(id, name, { kind: 'voice', permissions: ALL, category: 10, voice_members: members });
	const VIEW: ServerView = serverView({
		owner: OTHER_OWNER,
		permissions: ALL,
		categories: [category(10, 'Räume', [channel(1, 'allgemein', { permissions: ALL, category: 10 }), room(5, 'Lounge', [1, 2])])],
		members: [member(1, 'anna'), member(2, 'bert', { display_name: 'Bert' })],
		voice_states: { '1': voiceState(), '2': voiceState({ streaming: true, video: true }) }
	});

	const SESSION = eventText('orvanta://voice', { instance: 1, status: voiceStatus({ channel: 5 }), error: null });

	/** Signed in with the room open and its voice session running. */
	async function inRoom(width: number, height: number) {
		const visited = await openShell(session, { view: VIEW });
		await visited.page.setViewportSize({ width, height });
		await visited.page.locator('nav.navigator [data-channel="5"]').click();
		await visited.page.evaluate((payload) => window.__fakeShell.emit('orvanta://voice', payload), SESSION);
		return visited;
	}

	it("shows the buttons in the strip, watches the room's cameras, offers the screen and puts pictures into the tiles", async () => {
		const { page, errors } = await openShell(session, { view: VIEW });
		await page.setViewportSize({ width: 1200, height: 800 });
		await page.locator('nav.navigator [data-channel="5"]').click();
		const stage = page.getByTestId('voice-room');
		await stage.waitFor();
		// outside the room there is no video at all
		expect(await stage.locator('[data-video-button]').count()).toBe(0);
		await page.evaluate(HELPERS);
		await page.evaluate((payload) => window.__fakeShell.emit('orvanta://voice', payload), SESSION);
		await stage.getByRole('button', { name: 'Turn camera on' }).waitFor();
		await stage.getByRole('button', { name: 'Share screen' }).waitFor();
		const region = stage.getByRole('region', { name: 'Video' });
		await region.getByText('Bert is sharing their screen.').waitFor();
		const watches = () =>
			page.evaluate(() =>
				window.__fakeShell
					.commands()
					.filter((c: any) => c.command === 'video_watch')
					.map((c: any) => JSON.parse(c.body))
			);
		expect(await watches()).toEqual([{ user: 2, source: 'camera', watching: true }]);

		// the own camera fills the own tile; Bert's camera comes through the channel into his
		await stage.getByRole('button', { name: 'Turn camera on' }).click();
		await stage.locator('[data-testid="voice-tile"][data-user="1"] video[data-picture="local"]').waitFor();
		await page.evaluate(async () => {
			const fake = window.__fakeShell;
			const video = (window as any).__video;
			const sent = await video.until(() => video.frames().length >= 10 && video.frames(), 'own camera frames');
			const channel = fake.channelIds().at(-1);
			sent.forEach((frame: any, index: number) => fake.channelSend(channel!, index, video.message(frame.body, 2)));
		});
		const bert = stage.locator('[data-testid="voice-tile"][data-user="2"] canvas[data-picture="remote"]');
		await bert.waitFor();
		await page.waitForFunction(() => {
			const canvas = document.querySelector<HTMLCanvasElement>('[data-testid="voice-tile"][data-user="2"] canvas');
			return !!canvas && canvas.width !== 300;
		});

		// watching the screen turns the offer into a tile that can be closed again
		await region.getByRole('button', { name: 'Watch' }).click();
		await region.locator('[data-video-tile="2:screen"]').waitFor();
		await region.locator('[data-video-tile="2:screen"]').hover();
		await region.getByRole('button', { name: 'Stop watching' }).click();
		await region.getByText('Bert is sharing their screen.').waitFor();
		// (ten frames handed over at once overrun the decoder's queue: its camera may have been asked for afresh)
		expect((await watches()).filter((w: { source: string }) => w.source === 'screen')).toEqual([
			{ user: 2, source: 'screen', watching: true },
			{ user: 2, source: 'screen', watching: false }
		]);

		// leaving the session ends the camera and every watched stream
		await page.evaluate(() => window.__fakeShell.emit('orvanta://voice', '{"instance":1,"status":null,"error":null}'));
		await region.waitFor({ state: 'detached' });
		expect(await stage.locator('video, canvas').count()).toBe(0);
		expect(errors).toEqual([]);
	});
	it('stopping the own share leaves the control row under the pointer, so a second click meets the same button', async () => {
		const { page, errors } = await inRoom(1200, 760);
		const screen = page.locator('[data-video-button="screen"]');
		await screen.click();
		await page.getByRole('dialog', { name: 'Share your screen' }).getByRole('button', { name: 'Start sharing' }).click();
		const own = page.locator('[data-video-tile="1:screen"]');
		await own.waitFor();
		const box = (await screen.boundingBox())!;
		const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
		await page.mouse.click(x, y);
		await own.waitFor({ state: 'detached' });
		await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
		const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-video-button]')?.getAttribute('aria-label') ?? null, [x, y]);
		expect(under).toBe('Share screen');
		expect(errors).toEqual([]);
	});

	// the first opening in a page waits for the backend's sources with "Start sharing" disabled
	it.each([
		{ name: 'takes the focus and Enter once the sources are there', moved: false },
		{ name: 'leaves the focus where the user moved it meanwhile', moved: true }
	])('the share dialog at its first opening: "Start sharing" $name', async ({ moved }) => {
		const { page, errors } = await openShell(session, {
			view: VIEW,
			size: { width: 1200, height: 760 },
			replies: {
				screen_native: '"picker"',
				screen_sources: JSON.stringify([{ id: 'm1', kind: 'monitor', name: '1', app: null, width: 1920, height: 1080, primary: true }]),
				screen_thumbnails: '[null]',
				screen_start: 'true'
			}
		});
		await page.locator('nav.navigator [data-channel="5"]').click();
		await page.evaluate((payload) => window.__fakeShell.emit('orvanta://voice', payload), SESSION);
		await page.evaluate(() => window.__fakeShell.hold('screen_sources'));
		await page.locator('[data-video-button="screen"]').click();
		const dialog = page.getByRole('dialog', { name: 'Share your screen' });
		const start = dialog.getByRole('button', { name: 'Start sharing' });
		await start.waitFor();
		expect(await start.isDisabled()).toBe(true);
		if (moved) await dialog.locator('#share-fps').focus();
		await page.evaluate(() => window.__fakeShell.release('screen_sources'));
		await dialog.locator('[data-source="m1"][aria-checked="true"]').waitFor();
		await page.waitForFunction(() => !(document.querySelector('[role="dialog"] footer .btn.primary') as HTMLButtonElement).disabled);
		await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
		const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent?.trim());
		if (moved) {
			expect(await focused()).toBe('share-fps');
			return;
		}
		expect(await focused()).toBe('Start sharing');
		// a source's name shows in the page's tip; nothing in the dialog carries a title for a tip of the system's
		expect(await dialog.evaluate((sheet) => [...sheet.querySelectorAll('[title]')].map((e) => e.outerHTML.slice(0, 60)))).toEqual([]);
		await dialog.locator('[data-source="m1"]').hover();
		await page.waitForFunction(() => [...document.querySelectorAll('.orvanta-tip')].some((e) => e.getBoundingClientRect().height > 0 && e.textContent === 'Screen 1'));
		await page.mouse.move(0, 0);
		await page.keyboard.press('Enter');
		await dialog.waitFor({ state: 'detached' });
		const started = await page.evaluate(() =>
			window.__fakeShell.commands().filter((c: any) => c.command === 'screen_start').map((c: any) => JSON.parse(c.body).source)
		);
		expect(started).toEqual(['m1']);
		expect(errors).toEqual([]);
	});

	it('a watched screen gives way to the messages: the log keeps its height at every window size', async () => {
		const { page, errors } = await inRoom(1200, 760);
		const region = page.getByTestId('voice-room').getByRole('region', { name: 'Video' });
		await region.getByRole('button', { name: 'Watch' }).click();
		await region.locator('[data-video-tile="2:screen"]').waitFor();
		for (const size of [
			{ width: 640, height: 480 },
			{ width: 820, height: 600 },
			{ width: 1200, height: 760 }
		]) {
			await page.setViewportSize(size);
			await page.waitForTimeout(100);
			const log = (await page.locator('[data-testid="stage"] [role="log"]').boundingBox())!;
			expect(log.height, `${size.width}×${size.height}`).toBeGreaterThanOrEqual(Math.min(160, size.height * 0.4) - 1);
			// the composer stays whole inside the window
			const composer = (await page.getByTestId('composer-input').boundingBox())!;
			expect(composer.y + composer.height, `${size.width}×${size.height}`).toBeLessThanOrEqual(size.height);
		}
		expect(errors).toEqual([]);
	});
});
