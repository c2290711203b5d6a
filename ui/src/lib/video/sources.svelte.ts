/**
 * The monitors and windows that the backend's native capture offers, with
 * their thumbnails, as the screen-share dialog lists them. The last list is
 * kept for the page's lifetime, so the next opening starts from it.
 */
import type { Reply } from '$lib/bridge/api';
import type { ScreenSourceEntry } from '$lib/bridge/commands.gen';
import type { ScreenKind } from './profile';

/** A monitor or window; `app` is the window's application, none for monitors. */
export type ScreenSource = ScreenSourceEntry;

export interface SourceDeps {
	sources(): Promise<Reply<'screen_sources'>>;
	thumbnails(ids: string[]): Promise<Reply<'screen_thumbnails'>>;
	errorText(error: unknown): string;
}

/** A thumbnail is shown only as an inline picture. */
const THUMBNAIL_PREFIX = 'data:image/jpeg;base64,';

const cache = {
	sources: [] as ScreenSource[],
	thumbs: new Map<string, string>(),
	listed: false,
	windowsComplete: false
};

export class SourcePicker {
	kind = $state<ScreenKind>('monitor');
	sources = $state.raw<ScreenSource[]>(cache.sources);
	thumbs = $state.raw<ReadonlyMap<string, string>>(new Map(cache.thumbs));
	/** Something was listed (now or at an earlier opening). */
	listed = $state(cache.listed);
	/** The windows' thumbnails have been answered. */
	windowsComplete = $state(cache.windowsComplete);
	error = $state<string | null>(null);
	selected = $state<string | null>(null);
	#deps: SourceDeps;
	#run = 0;

	constructor(deps: SourceDeps, kind: ScreenKind) {
		this.#deps = deps;
		this.kind = kind;
		const shown = this.shown;
		this.selected = (shown.find((s) => s.primary) ?? shown[0])?.id ?? null;
	}

	/** The sources of the chosen kind: monitors always, windows once they have a thumbnail. */
	get shown(): ScreenSource[] {
		return this.sources.filter((s) => s.kind === this.kind && (s.kind === 'monitor' || this.thumbs.has(s.id)));
	}

	/** Nothing listed yet, or windows chosen whose thumbnails are still on their way and none is shown. */
	get loading(): boolean {
		return !this.listed || (this.kind === 'window' && !this.windowsComplete && this.shown.length === 0);
	}

	get selectionShown(): boolean {
		return this.shown.some((s) => s.id === this.selected);
	}

	setKind(kind: ScreenKind): void {
		this.kind = kind;
		if (!this.selectionShown) this.selected = this.shown[0]?.id ?? null;
	}

	async load(): Promise<void> {
		const run = ++this.#run;
		this.error = null;
		let listed: ScreenSource[];
		try {
			listed = await this.#deps.sources();
		} catch (error) {
			if (run === this.#run) this.error = this.#deps.errorText(error);
			return;
		}
		if (run !== this.#run) return;
		const present = new Set(listed.map((s) => s.id));
		const thumbs = new Map([...this.thumbs].filter(([id]) => present.has(id)));
		const monitors = listed.filter((s) => s.kind === 'monitor').map((s) => s.id);
		const windows = listed.filter((s) => s.kind === 'window').map((s) => s.id);
		this.thumbs = thumbs;
		this.windowsComplete = windows.every((id) => thumbs.has(id));
		this.sources = listed;
		this.listed = true;
		if (!present.has(this.selected ?? '')) {
			const ofKind = listed.filter((s) => s.kind === this.kind);
			this.selected = (ofKind.find((s) => s.primary) ?? ofKind[0])?.id ?? null;
		}
		this.#keep();

		const fetch = async (ids: string[]) => {
			if (ids.length === 0) return;
			let answer: Reply<'screen_thumbnails'> = [];
			try {
				answer = await this.#deps.thumbnails(ids);
			} catch {
				// a group without pictures shows icons instead
			}
			if (run !== this.#run) return;
			const next = new Map(this.thumbs);
			ids.forEach((id, i) => {
				const picture = answer[i];
				if (picture?.startsWith(THUMBNAIL_PREFIX)) next.set(id, picture);
				else next.delete(id);
			});
			this.thumbs = next;
		};
		await Promise.all([
			fetch(monitors),
			fetch(windows).then(() => {
				if (run === this.#run) this.windowsComplete = true;
			})
		]);
		if (run !== this.#run) return;
		this.#keep();
		if (!this.selectionShown) this.selected = this.shown[0]?.id ?? null;
	}

	#keep(): void {
		cache.sources = this.sources;
		cache.thumbs = new Map(this.thumbs);
		cache.listed = this.listed;
		cache.windowsComplete = this.windowsComplete;
	}
}
