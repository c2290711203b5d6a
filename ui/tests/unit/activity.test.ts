import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Activity, IDLE_AFTER_MS } from '../../src/lib/window/activity.svelte';

class FakeDocument extends EventTarget {
	hidden = false;
	setHidden(value: boolean) {
		this.hidden = value;
		this.dispatchEvent(new Event('visibilitychange'));
	}
}

describe('activity', () => {
	let target: EventTarget;
	let doc: FakeDocument;
	let activity: Activity;
	let stop: () => void;
	let x = 0;
	/** One input; a pointer move goes one step further than the one before unless told where. */
	const input = (type = 'pointermove', at = ++x) => target.dispatchEvent(Object.assign(new Event(type), { screenX: at, screenY: 5 }));

	beforeEach(() => {
		vi.useFakeTimers();
		target = new EventTarget();
		doc = new FakeDocument();
		activity = new Activity();
		stop = activity.watch(target as Window, doc as unknown as Document);
	});
	afterEach(() => {
		stop();
		vi.useRealTimers();
	});

	it('goes idle a stretch after the last input of any kind, and back at the next', () => {
		expect(activity.idle).toBe(false);
		vi.advanceTimersByTime(IDLE_AFTER_MS - 1);
		expect(activity.idle).toBe(false);
		for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart', 'pointermove']) {
			vi.advanceTimersByTime(IDLE_AFTER_MS - 2000);
			input(type);
			vi.advanceTimersByTime(1999);
			expect(activity.idle, type).toBe(false);
		}
		// moves in quick succession: the last one still counts
		for (let i = 0; i < 10; i++) {
			vi.advanceTimersByTime(300);
			input();
		}
		vi.advanceTimersByTime(IDLE_AFTER_MS - 1000);
		expect(activity.idle).toBe(false);
		vi.advanceTimersByTime(1000);
		expect(activity.idle).toBe(true);
		input('keydown');
		expect(activity.idle).toBe(false);
		vi.advanceTimersByTime(IDLE_AFTER_MS);
		expect(activity.idle).toBe(true);
		// the pointer's position repeated (content moved under a resting pointer) is no input
		input('pointermove', 500);
		expect(activity.idle).toBe(false);
		vi.advanceTimersByTime(IDLE_AFTER_MS);
		input('pointermove', 500);
		expect(activity.idle).toBe(true);
	});

	it('a hidden page is idle at once and stays so until shown again', () => {
		doc.setHidden(true);
		expect(activity.idle).toBe(true);
		input('keydown');
		expect(activity.idle).toBe(true);
		doc.setHidden(false);
		expect(activity.idle).toBe(false);
		vi.advanceTimersByTime(IDLE_AFTER_MS);
		expect(activity.idle).toBe(true);
	});

	it('stops following when told: no longer idle, no timer left, input ignored', () => {
		stop();
		expect([activity.idle, vi.getTimerCount()]).toEqual([false, 0]);
		input();
		doc.setHidden(true);
		vi.advanceTimersByTime(IDLE_AFTER_MS * 2);
		expect(activity.idle).toBe(false);
	});
});
