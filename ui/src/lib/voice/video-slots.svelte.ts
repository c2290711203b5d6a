/**
 * Where the room's video joins the voice stage. The video side of the page
 * fills these once when it starts; while a slot is empty the stage shows no
 * video there (the avatar stays in the tile, the strip has no camera or
 * screen button).
 */
import type { Component } from 'svelte';
import type { InstanceId } from '$lib/bridge/api';
import type { Id } from '$lib/bridge/json';

export interface RoomProps {
	instance: InstanceId;
	channel: Id;
}
export interface TileProps extends RoomProps {
	user: Id;
}

export interface VideoSlots {
	/** Stands above the participant tiles of a voice room. */
	region: Component<RoomProps> | null;
	/** The screen-share and camera buttons of the controls strip, shown inside the own room. */
	buttons: Component<RoomProps> | null;
	/** A member's camera picture, filling its tile. */
	picture: Component<TileProps> | null;
	/** The video part at the end of the voice and video settings page. */
	settings: Component | null;
	/** Whether the member's tile shows the camera picture instead of the avatar. */
	showsPicture: (props: TileProps) => boolean;
	/** The video side's last failure, shown below the controls strip. */
	error: () => string | null;
}

export const videoSlots: VideoSlots = $state({
	region: null,
	buttons: null,
	picture: null,
	settings: null,
	showsPicture: () => false,
	error: () => null
});
