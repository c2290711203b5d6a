import { describe, expect, it } from 'vitest';
import { DEFAULT_VIDEO_SETTINGS, fitSize, profileOf, readVideoSettings, type VideoSettings } from '../../src/lib/video/profile';

const settings = (change: Partial<VideoSettings>): VideoSettings => ({ ...DEFAULT_VIDEO_SETTINGS, ...change });

describe('video settings', () => {
	it.each([
		['nothing stored', null, DEFAULT_VIDEO_SETTINGS],
		['a list', ['720'], DEFAULT_VIDEO_SETTINGS],
		[
			'values outside their lists and a camera that is not text',
			{ screenKind: 'tab', screenResolution: 1080, screenFps: '45', cameraResolution: '1440', cameraFps: '', camera: 3 },
			DEFAULT_VIDEO_SETTINGS
		],
		[
			'a complete valid entry',
			{ screenKind: 'window', screenResolution: '1440', screenFps: '60', cameraResolution: '360', cameraFps: '15', camera: 'cam-2' },
			{ screenKind: 'window', screenResolution: '1440', screenFps: '60', cameraResolution: '360', cameraFps: '15', camera: 'cam-2' }
		],
		['one valid value among unknown keys', { screenFps: '15', extra: true }, { ...DEFAULT_VIDEO_SETTINGS, screenFps: '15' }]
	])('read from %s', (_, stored, expected) => {
		expect(readVideoSettings(stored)).toEqual(expected);
	});
});

describe('encoding profiles', () => {
	it.each([
		['screen 1080 at 30 fps alone', settings({}), 'screen', false, { width: 1920, height: 1080, fps: 30, bitrate: 2_500_000 }],
		// 2500000 + 3750000 stays under the ceiling: neither is scaled
		['screen 1080/30 beside camera 1080/60', settings({ cameraResolution: '1080', cameraFps: '60' }), 'screen', true, { width: 1920, height: 1080, fps: 30, bitrate: 2_500_000 }],
		['camera 1080/60 beside screen 1080/30', settings({ cameraResolution: '1080', cameraFps: '60' }), 'camera', true, { width: 1920, height: 1080, fps: 60, bitrate: 3_750_000 }],
		['screen 1440/60 beside camera 720/30', settings({ screenResolution: '1440', screenFps: '60' }), 'screen', true, { width: 2560, height: 1440, fps: 60, bitrate: Math.round((6_750_000 * 7_200_000) / 7_950_000) }],
		['camera 720/30 beside screen 1440/60', settings({ screenResolution: '1440', screenFps: '60' }), 'camera', true, { width: 1280, height: 720, fps: 30, bitrate: Math.round((1_200_000 * 7_200_000) / 7_950_000) }],
		['screen 1440/60 alone', settings({ screenResolution: '1440', screenFps: '60' }), 'screen', false, { width: 2560, height: 1440, fps: 60, bitrate: 6_750_000 }],
		['camera 360 at 15 fps', settings({ cameraResolution: '360', cameraFps: '15' }), 'camera', false, { width: 640, height: 360, fps: 15, bitrate: 300_000 }],
		['screen 720 at 15 fps', settings({ screenResolution: '720', screenFps: '15' }), 'screen', false, { width: 1280, height: 720, fps: 15, bitrate: 900_000 }]
	] as const)('%s', (_, chosen, source, otherSent, expected) => {
		expect(profileOf(chosen, source, otherSent)).toEqual(expected);
	});

	it.each([
		['a 1366×768 screen in the 1080 profile keeps its size', 1366, 768, 1920, 1080, 1366, 768],
		['a 3840×2160 screen in the 720 profile', 3840, 2160, 1280, 720, 1280, 720],
		['a small picture is never scaled up', 640, 480, 1920, 1080, 640, 480],
		['a portrait window is bounded by the height', 1080, 1920, 1280, 720, 406, 720],
		['odd sides become even', 641, 361, 1920, 1080, 642, 362],
		['a sliver keeps at least 2 pixels', 4000, 1, 1280, 720, 1280, 2]
	])('%s', (_, w, h, bw, bh, ew, eh) => {
		expect(fitSize(w, h, { width: bw, height: bh })).toEqual({ width: ew, height: eh });
	});
});
