import { THRESHOLD_MIN } from '$lib/stores/voice.svelte';

/** How much of the level meter is filled for a test level in dBFS: (level + 70) / 60 within 0..1; empty without a level. */
export function meterFill(level: number | null): number {
	if (level === null || !Number.isFinite(level)) return 0;
	return Math.min(1, Math.max(0, (level - THRESHOLD_MIN) / 60));
}
