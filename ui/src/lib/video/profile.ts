/**
 * The video preferences of this device and the encoding profile each source
 * gets from them: size, frame rate and a bit rate that keeps screen and camera
 * together under one ceiling.
 */
import type { VideoSource } from './wire';

export const SCREEN_RESOLUTIONS = ['720', '1080', '1440'] as const;
export const CAMERA_RESOLUTIONS = ['360', '720', '1080'] as const;
export const FRAME_RATES = ['15', '30', '60'] as const;
export const SCREEN_KINDS = ['monitor', 'window'] as const;

export type ScreenKind = (typeof SCREEN_KINDS)[number];
export type FrameRate = (typeof FRAME_RATES)[number];

export interface VideoSettings {
	screenKind: ScreenKind;
	screenResolution: (typeof SCREEN_RESOLUTIONS)[number];
	screenFps: FrameRate;
	cameraResolution: (typeof CAMERA_RESOLUTIONS)[number];
	cameraFps: FrameRate;
	/** Camera device id; null for the system's default camera. */
	camera: string | null;
}

export const DEFAULT_VIDEO_SETTINGS: Readonly<VideoSettings> = {
	screenKind: 'monitor',
	screenResolution: '1080',
	screenFps: '30',
	cameraResolution: '720',
	cameraFps: '30',
	camera: null
};

const CHOICES: Record<Exclude<keyof VideoSettings, 'camera'>, readonly string[]> = {
	screenKind: SCREEN_KINDS,
	screenResolution: SCREEN_RESOLUTIONS,
	screenFps: FRAME_RATES,
	cameraResolution: CAMERA_RESOLUTIONS,
	cameraFps: FRAME_RATES
};

/** The stored object laid over the defaults; each value outside its list falls back to its default. */
export function readVideoSettings(stored: unknown): VideoSettings {
	const settings: VideoSettings = { ...DEFAULT_VIDEO_SETTINGS };
	if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return settings;
	const raw = stored as Record<string, unknown>;
	for (const [key, values] of Object.entries(CHOICES)) {
		const value = raw[key];
		if (typeof value === 'string' && values.includes(value)) Object.assign(settings, { [key]: value });
	}
	settings.camera = typeof raw.camera === 'string' ? raw.camera : null;
	return settings;
}

/** Nominal bit rates in bit/s by source and height. */
const NOMINAL: Record<VideoSource, Record<string, number>> = {
	screen: { '360': 600_000, '720': 1_500_000, '1080': 2_500_000, '1440': 4_500_000 },
	camera: { '360': 500_000, '720': 1_200_000, '1080': 2_500_000, '1440': 4_000_000 }
};
const RATE_FACTOR: Record<FrameRate, number> = { '15': 0.6, '30': 1, '60': 1.5 };
/** Screen and camera sent together stay under this many bit/s. */
export const COMBINED_CEILING = 7_200_000;

export interface Profile {
	width: number;
	height: number;
	fps: number;
	bitrate: number;
}

const choice = (settings: VideoSettings, source: VideoSource) =>
	source === 'screen'
		? { resolution: settings.screenResolution, fps: settings.screenFps }
		: { resolution: settings.cameraResolution, fps: settings.cameraFps };

const rawRate = (settings: VideoSettings, source: VideoSource) => {
	const { resolution, fps } = choice(settings, source);
	return NOMINAL[source][resolution] * RATE_FACTOR[fps];
};

/** The profile of `source`, scaled down against the other source while that one is sent too. */
export function profileOf(settings: VideoSettings, source: VideoSource, otherSent: boolean): Profile {
	const { resolution, fps } = choice(settings, source);
	const height = Number(resolution);
	const scale = otherSent
		? Math.min(1, COMBINED_CEILING / (rawRate(settings, 'screen') + rawRate(settings, 'camera')))
		: 1;
	return {
		width: Math.round((height * 16) / 9 / 2) * 2,
		height,
		fps: Number(fps),
		bitrate: Math.round(rawRate(settings, source) * scale)
	};
}

/** A picture size scaled down (never up) into the profile's box, aspect kept, each side even and at least 2. */
export function fitSize(width: number, height: number, box: { width: number; height: number }): { width: number; height: number } {
	const scale = Math.min(1, box.width / width, box.height / height);
	const even = (side: number) => Math.max(2, Math.round((side * scale) / 2) * 2);
	return { width: even(width), height: even(height) };
}
