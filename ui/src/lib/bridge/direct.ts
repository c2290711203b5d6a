/**
 * Commands called directly with the shell's command call (not logged; their
 * callers handle failures), the raw-body calls, the file API and the events
 * that only the voice, video and system stores listen to inside the shell.
 */
import { byteLength, toBytes, type BridgeCore, type Bytes, type ByteChannel, type CallArgs, type JsonCommand, type UiError } from './core';
import { idText, type Id, type JsonValue } from './json';
import type { InstanceId, Reply } from './api';
import type { GlobalShortcutEvent, VideoSource, VoiceLevelEvent, VoiceStatusEvent } from './views';

/** Largest own notification sound the backend accepts, in bytes. */
export const MAX_OWN_SOUND_BYTES = 1048576;

export interface UploadOptions {
	/** File name to store; defaults to the file's own name, else "file". */
	name?: string | null;
	/** False keeps the image metadata; anything else strips it. */
	stripMetadata?: boolean;
}

/** The file API: one member per file command. */
export interface FilesApi {
	upload(instance: InstanceId, file: Bytes, options?: UploadOptions): Promise<Reply<'files_upload'>>;
	list(instance: InstanceId): Promise<Reply<'files_list'>>;
	usage(instance: InstanceId): Promise<Reply<'files_usage'>>;
	content(instance: InstanceId, file: Id): Promise<Reply<'files_get'>>;
	/** The written file's path; null where the browser downloads the file instead. */
	save(instance: InstanceId, file: Id, name: string): Promise<Reply<'files_save'> | null>;
	reveal(path: string): Promise<Reply<'files_reveal'>>;
	remove(instance: InstanceId, file: Id): Promise<Reply<'files_delete'>>;
	setAvatar(instance: InstanceId, file: Id | null): Promise<Reply<'files_set_avatar'>>;
}

export function createShellFiles(core: BridgeCore): FilesApi {
	return {
		async upload(instance, file, options = {}) {
			const ownName = typeof (file as File).name === 'string' ? (file as File).name : '';
			const name = options.name || ownName || 'file';
			// A file goes as it is: the shell hands it to the backend as a stream,
			// which the backend reads in blocks instead of taking it whole.
			const body = file instanceof Blob ? file : await toBytes(file);
			return core.invokeRaw('files_upload', body, {
				instance: idText(instance),
				name: encodeURIComponent(name),
				'strip-metadata': options.stripMetadata === false ? '0' : '1'
			});
		},
		list: (instance) => core.invoke('files_list', { instance }),
		usage: (instance) => core.invoke('files_usage', { instance }),
		content: (instance, file) => core.invoke('files_get', { instance, file }),
		save: (instance, file, name) => core.invoke('files_save', { instance, file, name }),
		reveal: (path) => core.invoke('files_reveal', { path }),
		remove: (instance, file) => core.invoke('files_delete', { instance, file }),
		setAvatar: (instance, file) => core.invoke('files_set_avatar', { instance, file })
	};
}

const tooLarge = (): UiError => ({ code: 'file_too_large', detail: null });

/** The directly called commands of the voice, video, screen, system and sound screens. */
export function createDirectCalls(core: BridgeCore) {
	const call = <C extends JsonCommand>(command: C, ...args: CallArgs<C>) => core.invoke(command, ...args);
	return {
		voiceDevices: () => call('voice_devices'),
		voiceJoin: (args: Record<string, unknown>) => call('voice_join', { args }),
		voiceLeave: () => call('voice_leave'),
		voiceMute: (muted: boolean) => call('voice_mute', { muted }),
		voiceDeafen: (deafened: boolean) => call('voice_deafen', { deafened }),
		voiceMode: (mode: string) => call('voice_mode', { mode }),
		voicePtt: (pressed: boolean) => call('voice_ptt', { pressed }),
		voiceThreshold: (threshold: number) => call('voice_threshold', { threshold }),
		voiceNoiseSuppression: (enabled: boolean) => call('voice_noise_suppression', { enabled }),
		voiceAutoGain: (enabled: boolean) => call('voice_auto_gain', { enabled }),
		/** A null threshold runs the test without a gate. */
		voiceTestStart: (input: string | null, output: string | null, threshold: number | null, noiseSuppression: boolean, autoGain: boolean) =>
			call('voice_test_start', { input, output, threshold, noiseSuppression, autoGain }),
		voiceTestStop: () => call('voice_test_stop'),
		/** The playback gains as [user, gain] pairs; users not listed play at gain 1. */
		voiceVolumes: (volumes: readonly (readonly [Id, number])[]) => call('voice_volumes', { volumes }),

		/** Subscribes the page to the backend's video frames; `channel` comes from `videoChannel`. */
		videoSubscribe: (channel: ByteChannel) => call('video_subscribe', { channel }),
		/** Creates the byte channel on which the backend delivers video frames, in order. */
		videoChannel: (handler: (frame: Uint8Array) => void) =>
			core.channel((message) => {
				if (message instanceof Uint8Array) handler(message);
			}),
		/** Sends one packed video frame; a failure is ignored. */
		videoFrame: async (frame: Uint8Array): Promise<void> => {
			try {
				await core.invokeRaw('video_frame', frame);
			} catch {
				// a lost frame is replaced by the next one
			}
		},
		videoSet: (screen: boolean, camera: boolean) => call('video_set', { screen, camera }),
		videoWatch: (user: Id, source: string, watching: boolean) => call('video_watch', { user, source, watching }),
		screenNative: () => call('screen_native'),
		screenSources: () => call('screen_sources'),
		screenThumbnails: (ids: string[]) => call('screen_thumbnails', { ids }),
		screenStart: (source: string, options: Record<string, unknown>, me: Id) => call('screen_start', { source, options, me }),
		screenUpdate: (options: Record<string, unknown>) => call('screen_update', { options }),
		screenPreview: (on: boolean) => call('screen_preview', { on }),
		screenStop: () => call('screen_stop'),

		systemStatus: () => call('system_status'),
		systemSetAutostart: (enabled: boolean) => call('system_set_autostart', { enabled }),
		systemSetShortcut: (id: string, keys: string | null) => call('system_set_shortcut', { id, keys }),
		systemSetLabels: (show: string, quit: string) => call('system_set_labels', { show, quit }),
		systemShow: () => call('system_show'),
		systemRestart: () => call('system_restart'),
		debugLogStatus: () => call('debug_log_status'),
		debugLogOpen: (reveal: boolean) => call('debug_log_open', { reveal }),
		updatesConfigured: () => call('updates_configured'),

		/** Stores an own notification sound; files over 1 MiB are refused before any call. */
		soundsOwnSet: async (event: string, file: Bytes): Promise<Reply<'sounds_own_set'>> => {
			if (byteLength(file) > MAX_OWN_SOUND_BYTES) throw tooLarge();
			return core.invokeRaw('sounds_own_set', await toBytes(file), { event });
		},
		soundsOwnGet: (event: string): Promise<Reply<'sounds_own_get'>> => call('sounds_own_get', { event }),
		soundsOwnRemove: (event: string) => call('sounds_own_remove', { event })
	};
}

export type DirectCalls = ReturnType<typeof createDirectCalls>;

export type { GlobalShortcutEvent, VoiceLevelEvent, VoiceStatusEvent };

/** Events listened to only inside the shell (by the system, voice and video stores). */
export function createShellEvents(core: BridgeCore) {
	return {
		onGlobalShortcut: (handler: (event: GlobalShortcutEvent) => void) => core.listenEvent('orvanta://global_shortcut', handler),
		onVoice: (handler: (event: VoiceStatusEvent) => void) => core.listenEvent('orvanta://voice', handler),
		onVoiceLevel: (handler: (event: VoiceLevelEvent) => void) => core.listenEvent('orvanta://voice-level', handler),
		onVideoKeyframe: (handler: (source: VideoSource) => void) => core.listenEvent('orvanta://video-keyframe', handler),
		/** The native share ended by itself; with the error that ended it, or null when its source went away. */
		onScreenEnded: (handler: (error: UiError | null) => void) =>
			core.listenEvent('orvanta://screen-ended', (error) => handler(error ?? null))
	};
}

export type ShellEvents = ReturnType<typeof createShellEvents>;
