/**
 * The page's shared stores, created once when the page loads: the device
 * preferences, the interface state and overlays, the client state of all
 * logins and the sound player. Their event subscriptions are made here and
 * never removed.
 */
import { api, direct, files, inShell, setAliasResolver, shellEvents } from '$lib/bridge';
import type { InstanceId } from '$lib/bridge/api';
import { idText, type Id } from '$lib/bridge/json';
import type { SoundEvent } from '$lib/bridge/constants';
import { toBytes } from '$lib/bridge/core';
import { applyRegion, errorText, setRegionWriter, translate } from '$lib/i18n';
import { ClientStore, connectionLabel, instanceKey, type InstanceEntry, type Tone } from './client.svelte';
import { announce } from './announce';
import { blobUrl, createFileUrls } from './files';
import { Preferences } from './preferences.svelte';
import { browserAudio, SoundPlayer } from './sounds';
import { pageStorage } from './storage';
import { Overlays, UiState } from './ui.svelte';
import { followVolumes, PEOPLE_SECTION, PeopleStore } from './people.svelte';
import { VideoStore } from './video.svelte';
import { VoiceStore } from './voice.svelte';

const storage = pageStorage();
const browser = typeof window !== 'undefined';

export const preferences = new Preferences({
	api,
	storage,
	root: browser ? document.documentElement : null,
	matchMedia: browser && window.matchMedia ? window.matchMedia.bind(window) : null,
	onRegion: (section) => applyRegion(section ?? {})
});
setRegionWriter(({ language }) => preferences.set('region', { language }));

export const uiState = new UiState(storage, preferences, browser ? window.innerWidth : 1280);
export const overlays = new Overlays();

/** Own sounds outside the shell live in the page's memory. */
const memorySounds = new Map<SoundEvent, Blob>();

export const clientStore: ClientStore = new ClientStore({
	api,
	storage,
	preferences,
	uiState,
	overlays,
	translate,
	hasFocus: () => (browser ? document.hasFocus() : false)
});

export const sounds = new SoundPlayer({
	preferences,
	instance: (id: InstanceId) => {
		const entry = clientStore.instance(id);
		return entry ? { key: instanceKey(entry.info), sounds: entry.view?.settings?.sounds } : undefined;
	},
	fileBytes: (instance, file) => files.content(instance, file),
	own: inShell
		? {
				get: (event) => direct.soundsOwnGet(event),
				set: (event, file) => direct.soundsOwnSet(event, file),
				remove: (event) => direct.soundsOwnRemove(event)
			}
		: {
				get: async (event) => {
					const blob = memorySounds.get(event);
					if (!blob) throw { code: 'not_found', detail: null };
					return toBytes(blob);
				},
				set: async (event, file) => void memorySounds.set(event, file),
				remove: async (event) => void memorySounds.delete(event)
			},
	audio: browserAudio()
});
clientStore.playSound = (instance, event) => void sounds.playSound(instance, event);
api.onSound((instance, event) => void sounds.playSound(instance, event));

/** The voice session, joining and the voice preferences; sessions exist only inside the shell. */
export const voice = new VoiceStore({
	calls: inShell
		? {
				join: (args) => direct.voiceJoin({ ...args }),
				leave: () => direct.voiceLeave(),
				mute: (muted) => direct.voiceMute(muted),
				deafen: (deafened) => direct.voiceDeafen(deafened),
				ptt: (pressed) => direct.voicePtt(pressed),
				mode: (mode) => direct.voiceMode(mode),
				threshold: (threshold) => direct.voiceThreshold(threshold),
				noiseSuppression: (enabled) => direct.voiceNoiseSuppression(enabled),
				autoGain: (enabled) => direct.voiceAutoGain(enabled),
				testStart: (a) => direct.voiceTestStart(a.input, a.output, a.threshold, a.noiseSuppression, a.autoGain),
				testStop: () => direct.voiceTestStop(),
				devices: () => direct.voiceDevices()
			}
		: null,
	storage,
	onVoice: (handler) => shellEvents.onVoice(handler),
	onVoiceLevel: (handler) => shellEvents.onVoiceLevel(handler),
	onConnection: (handler) => api.onConnection(handler),
	onBlur: (handler) => (browser ? window.addEventListener('blur', handler) : undefined),
	knownConnection: (instance) => {
		const state = clientStore.instance(instance)?.connection.state;
		return state === 'connected' || state === 'reconnecting' || state === 'disconnected' ? state : undefined;
	},
	playSound: (instance, event) => void sounds.playSound(instance, event),
	errorText,
	translate,
	announce: (text) => {
		if (preferences.accessibility.announcements) announce(text);
	},
	now: () => Date.now()
});
/** Volume, "mute for me" and alias of other members on this device. */
export const people = new PeopleStore({
	section: () => preferences.data[PEOPLE_SECTION],
	write: (values) => preferences.set(PEOPLE_SECTION, values),
	address: (instance) => clientStore.instance(instance)?.info.server_url,
	members: (instance) => clientStore.instance(instance)?.view?.members ?? [],
	session: () => (voice.status ? { instance: voice.status.instance, channel: voice.status.channel } : null)
});
if (inShell) followVolumes(people, (pairs) => direct.voiceVolumes(pairs));
setAliasResolver((user) => {
	const aliases = people.aliases(clientStore.active);
	return aliases.size === 0 ? null : aliases.get(idText(user));
});

/** Camera and screen video of the voice session; it runs only inside the shell. */
export const videoStore = new VideoStore({
	inShell,
	storage,
	calls: direct,
	events: shellEvents,
	media: () => (browser ? navigator.mediaDevices : undefined),
	errorText,
	translate
});

/** A page-local URL for a stored file's bytes, labelled with the given content type. */
export const fileUrl = createFileUrls((instance, file) => files.content(instance, file), blobUrl);

/**
 * Hands a stored picture's page-local URL to `show` once it is there; the
 * returned function keeps a fetch still on its way from showing (for an
 * effect's clean-up). A failed fetch shows nothing.
 */
export function showFile(instance: InstanceId, file: Id, contentType: string, show: (url: string) => void): () => void {
	let current = true;
	fileUrl(instance, file, contentType).then(
		(url) => current && show(url),
		() => {}
	);
	return () => {
		current = false;
	};
}

/**
 * The start of the stores, in order: the settings sections, then the saved
 * logins. A failure of either is shown as a danger notice and the start goes
 * on; afterwards the store is ready (with no logins when they could not be read).
 * The saved logins are asked for at once beside the settings, so the first
 * screen waits for one round trip to the backend rather than two; they are
 * taken only after the settings, so that screen already speaks the chosen language.
 */
export async function startStores(): Promise<void> {
	const settings = preferences.load();
	const saved = clientStore.requestSaved();
	try {
		await settings;
	} catch (error) {
		overlays.notify(translate('errors.loadSettings', { error: errorText(error) }));
	}
	try {
		await clientStore.init(saved);
	} catch (error) {
		overlays.notify(translate('errors.loadAccounts', { error: errorText(error) }));
	}
}

/** The shown text and tone of an instance's connection state. */
export function connectionText(entry: Pick<InstanceEntry, 'connection'>): { text: string; tone: Tone } {
	const { key, tone } = connectionLabel(entry, api.demo);
	return { text: translate(key), tone };
}

export { announce } from './announce';
export { isDisplayableImage, pickFile } from './files';
export { OWN_SOUND_ACCEPT, TONES, readSounds } from './sounds';
export {
	allChannels,
	withReaction,
	connectionLabel,
	firstChannel,
	FOLLOW_DRAWN,
	HISTORY_WINDOW,
	IDLE_WINDOW,
	instanceColor,
	instanceKey,
	instanceName,
	PALETTE,
	type AccountInfo,
	type Channel,
	type InstanceEntry,
	type Member,
	type Message,
	type ServerView,
	type Tone
} from './client.svelte';
export { linkVerdict, measureTone, REJOIN_LADDER_MS, type Presence, type Tone as LinkTone, type VoiceStatus } from './voice.svelte';
export { StorageKeys, type Appearance, type Accessibility, type Region } from './preferences.svelte';
export type { MenuItem, Notice } from './ui.svelte';
