/**
 * Puts the room's video into the voice stage: the region above the tiles, the
 * screen and camera buttons of the controls strip, the camera picture of a
 * participant tile, the settings section and the video store's error.
 */
import { sameId } from '$lib/bridge';
import { videoStore, voice } from '$lib/stores';
import { videoSlots } from '$lib/voice/video-slots.svelte';
import MemberPicture from './MemberPicture.svelte';
import RoomButtons from './RoomButtons.svelte';
import RoomVideo from './RoomVideo.svelte';
import { roomOf } from './room';
import VideoSettingsSection from './VideoSettingsSection.svelte';

videoSlots.region = RoomVideo;
videoSlots.buttons = RoomButtons;
videoSlots.picture = MemberPicture;
videoSlots.settings = VideoSettingsSection;
videoSlots.error = () => videoStore.error;
// the own camera while it is on; another member's while its voice state says so and the page watches it
videoSlots.showsPicture = ({ instance, channel, user }) => {
	const { view, me } = roomOf(instance, channel);
	if (me !== null && sameId(user, me)) return !!videoStore.local.camera;
	return voice.presence(view, instance, channel, user).video && videoStore.isWatching(user, 'camera');
};
