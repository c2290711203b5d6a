/**
 * Whether the user is using the window: idle after a stretch without input
 * (pointer, keys, wheel, touch) and at once while the page is hidden. What
 * the page keeps only for the user's eyes (the rows of a long log) is given
 * up while idle, so a window left open returns the memory an hour's use took.
 */
export const IDLE_AFTER_MS = 2 * 60_000;

const INPUT = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart'] as const;

export class Activity {
	/** Read by the page; written through `#set`, so that following the input reads no reactive state. */
	idle = $state(false);
	#idle = false;
	#timer: ReturnType<typeof setTimeout> | undefined;
	#since = 0;
	#hidden = false;

	/** Follows the input of `target` and the visibility of `doc` until the returned function is called. */
	watch(target: Window = window, doc: Document = document): () => void {
		let x = NaN;
		let y = NaN;
		const input = (event: Event) => {
			// the engine repeats a pointer's position when the content moves under it
			if (event.type === 'pointermove') {
				const { screenX, screenY } = event as PointerEvent;
				if (screenX === x && screenY === y) return;
				x = screenX;
				y = screenY;
			}
			this.#input();
		};
		const visibility = () => {
			this.#hidden = doc.hidden;
			if (this.#hidden) this.#goIdle();
			else this.#input();
		};
		for (const type of INPUT) target.addEventListener(type, input, { capture: true, passive: true });
		doc.addEventListener('visibilitychange', visibility);
		visibility();
		return () => {
			for (const type of INPUT) target.removeEventListener(type, input, { capture: true });
			doc.removeEventListener('visibilitychange', visibility);
			clearTimeout(this.#timer);
			this.#timer = undefined;
			this.#hidden = false;
			this.#set(false);
		};
	}

	#input(): void {
		if (this.#hidden) return;
		// pointer moves come by the hundred: the timer is set again at most once a second
		const now = Date.now();
		if (!this.#idle && this.#timer !== undefined && now - this.#since < 1000) return;
		this.#since = now;
		this.#set(false);
		clearTimeout(this.#timer);
		this.#timer = setTimeout(() => this.#goIdle(), IDLE_AFTER_MS);
	}

	#goIdle(): void {
		clearTimeout(this.#timer);
		this.#timer = undefined;
		this.#set(true);
	}

	#set(idle: boolean): void {
		if (idle === this.#idle) return;
		this.#idle = idle;
		this.idle = idle;
	}
}

export const activity = new Activity();
