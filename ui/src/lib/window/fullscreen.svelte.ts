/**
 * Fullscreen of one element (a video tile). Inside the shell the whole window
 * goes fullscreen; in a plain browser the element itself does.
 */
export interface FullscreenDeps {
	inShell: boolean;
	/** The window's fullscreen (shell only); failures are ignored. */
	setWindowFullscreen(value: boolean): Promise<unknown>;
	/** The element's own fullscreen request (browser only). */
	requestElement(): Promise<unknown>;
	/** Leaves the document's fullscreen, if any (browser only). */
	exitDocument(): void;
}

export class TileFullscreen {
	on = $state(false);
	#deps: FullscreenDeps;

	constructor(deps: FullscreenDeps) {
		this.#deps = deps;
	}

	/** Turns fullscreen on or off; nothing happens when it is already in that state. */
	set(value: boolean): void {
		if (value === this.on) return;
		this.on = value;
		if (this.#deps.inShell) {
			this.#deps.setWindowFullscreen(value).catch(() => {});
		} else if (value) {
			// a refused request leaves the tile as it was
			this.#deps.requestElement().catch(() => (this.on = false));
		} else {
			this.#deps.exitDocument();
		}
	}

	toggle(): void {
		this.set(!this.on);
	}

	/** Escape ends fullscreen while it is on; returns whether the key was taken. */
	key(event: { key: string; preventDefault(): void }): boolean {
		if (!this.on || event.key !== 'Escape') return false;
		event.preventDefault();
		this.set(false);
		return true;
	}

	/** The browser's fullscreen changed (browser only): leaving it by other means resets the tile. */
	documentChanged(fullscreenElement: Element | null): void {
		if (!this.#deps.inShell && this.on && fullscreenElement === null) this.on = false;
	}

	/** The tile goes away: inside the shell the window leaves fullscreen. */
	destroy(): void {
		if (this.on && this.#deps.inShell) this.#deps.setWindowFullscreen(false).catch(() => {});
		this.on = false;
	}
}
