/**
 * The update flow: whether this build can update, the check (automatic at
 * start or asked for by the user), the offer, the download with its progress
 * and the restart question.
 */
import type { DownloadMessage } from '$lib/bridge/views';
import type { ConfirmRequest, NoticeKind } from '$lib/stores/ui.svelte';

export type UpdatePhase = 'idle' | 'checking' | 'current' | 'available' | 'downloading' | 'ready' | 'failed';

/** What the shell's updater reports for a newer version. */
export interface UpdateHandle {
	rid: number;
	version: string;
	[key: string]: unknown;
}

/** One progress message of a download. */
export type DownloadEvent = DownloadMessage;

export interface UpdateDeps {
	demo: boolean;
	updatesConfigured(): Promise<boolean>;
	appVersion(): Promise<string>;
	check(): Promise<UpdateHandle | null>;
	downloadAndInstall(update: UpdateHandle, onEvent: (event: DownloadEvent) => void): Promise<void>;
	release(rid: number): Promise<void>;
	restart(): Promise<void>;
	/** The "system" section's autoUpdate (true when absent). */
	autoUpdate(): boolean;
	ask(request: ConfirmRequest): Promise<boolean>;
	notify(text: string, kind?: NoticeKind): void;
	log(level: 'warn' | 'error', message: string): void;
	translate(key: string, values?: Record<string, unknown>): string;
	errorText(error: unknown): string;
	describeError(error: unknown): string;
}

export class Updates {
	configured = $state<boolean | null>(null);
	version = $state<string | null>(null);
	phase = $state<UpdatePhase>('idle');
	available = $state<string | null>(null);
	progress = $state<{ done: number; total: number | null } | null>(null);
	// the last failure itself: its text is made when read, in the language in force then
	#failure = $state<{ error: unknown; key: 'updates.checkError' | 'updates.installError' } | null>(null);
	declined = false;
	#handle: UpdateHandle | null = null;
	#deps: UpdateDeps;

	constructor(deps: UpdateDeps) {
		this.#deps = deps;
	}

	/**
	 * The text shown for a failure of the updater. Its own failures arrive as
	 * plain texts of the network and signature code, in English and meant for
	 * the log: the user reads what failed in their language, the log keeps the
	 * detail. A backend error with a code has its own text.
	 */
	#failureText(error: unknown, key: 'updates.checkError' | 'updates.installError'): string {
		const coded = typeof error === 'object' && error !== null && typeof (error as { code?: unknown }).code === 'string';
		return coded ? this.#deps.errorText(error) : this.#deps.translate(key);
	}

	/** The text of the last failure, or null. */
	get error(): string | null {
		const failure = this.#failure;
		return failure ? this.#failureText(failure.error, failure.key) : null;
	}

	get percent(): number | null {
		const p = this.progress;
		if (!p || !p.total) return null;
		return Math.min(100, Math.round((p.done / p.total) * 100));
	}

	async load(): Promise<void> {
		if (this.#deps.demo) {
			this.configured = false;
			return;
		}
		if (this.configured !== null) return;
		const [configured, version] = await Promise.all([this.#deps.updatesConfigured(), this.#deps.appVersion()]);
		this.configured = configured === true;
		this.version = version;
	}

	/** The check of the program start; failures only reach the debug log. */
	async startup(): Promise<void> {
		try {
			await this.load();
			if (this.configured !== true || !this.#deps.autoUpdate()) return;
			await this.check(false);
		} catch (error) {
			this.#deps.log('warn', `update check failed: ${this.#deps.describeError(error)}`);
		}
	}

	/** A check; `asked` when the user asked for it (failures become notices). */
	async check(asked: boolean): Promise<void> {
		if (this.phase === 'checking' || this.phase === 'downloading') return;
		const t = this.#deps.translate;
		try {
			await this.load();
		} catch (error) {
			if (!asked) throw error;
			this.#deps.notify(t('updates.checkFailed', { error: this.#deps.errorText(error) }));
			return;
		}
		if (this.configured !== true) return;
		this.phase = 'checking';
		this.#failure = null;
		try {
			const result = await this.#deps.check();
			const previous = this.#handle;
			this.#handle = result ?? null;
			if (previous) this.#deps.release(previous.rid).catch(() => {});
			if (!result) {
				this.phase = 'current';
				this.available = null;
				if (asked) this.#deps.notify(t('updates.current', { version: this.version }), 'success');
				return;
			}
			this.phase = 'available';
			this.available = result.version;
		} catch (error) {
			this.phase = 'failed';
			this.#failure = { error, key: 'updates.checkError' };
			if (!asked) throw error;
			this.#deps.log('warn', `update check failed: ${this.#deps.describeError(error)}`);
			this.#deps.notify(t('updates.checkFailed', { error: this.error }));
			return;
		}
		if (asked || !this.declined) await this.offer();
	}

	async offer(): Promise<void> {
		const handle = this.#handle;
		if (!handle || this.phase !== 'available') return;
		const t = this.#deps.translate;
		const yes = await this.#deps.ask({
			title: t('updates.availableTitle', { version: handle.version }),
			body: t('updates.availableBody', { current: this.version, version: handle.version }),
			confirm: t('updates.install')
		});
		if (!yes) {
			this.declined = true;
			return;
		}
		await this.install();
	}

	async install(): Promise<void> {
		const handle = this.#handle;
		if (!handle || this.phase === 'downloading' || this.phase === 'checking') return;
		const t = this.#deps.translate;
		this.phase = 'downloading';
		this.progress = { done: 0, total: null };
		try {
			await this.#deps.downloadAndInstall(handle, (event) => {
				if (!this.progress) return;
				if (event.event === 'Started') this.progress.total = event.data.contentLength ?? null;
				else if (event.event === 'Progress') this.progress.done += event.data.chunkLength;
			});
		} catch (error) {
			this.phase = 'failed';
			this.#failure = { error, key: 'updates.installError' };
			this.progress = null;
			this.#deps.log('error', `update install failed: ${this.#deps.describeError(error)}`);
			this.#deps.notify(t('updates.installFailed', { error: this.error }));
			return;
		}
		this.phase = 'ready';
		this.progress = null;
		const yes = await this.#deps.ask({
			title: t('updates.readyTitle', { version: handle.version }),
			body: t('updates.readyBody'),
			confirm: t('updates.restart')
		});
		if (yes) await this.restart();
	}

	/** Restarts the program to finish an installed update. */
	restart(): Promise<void> {
		return this.#deps.restart();
	}

	/** The phase line of the settings page, or null. */
	phaseText(): string | null {
		const t = this.#deps.translate;
		switch (this.phase) {
			case 'checking':
				return t('updates.checking');
			case 'current':
				return t('updates.upToDate');
			case 'available':
				return t('updates.found', { version: this.available });
			case 'downloading':
				return this.percent === null ? t('updates.downloading') : t('updates.downloadingPercent', { percent: this.percent });
			case 'ready':
				return t('updates.readyShort');
			case 'failed':
				return t('updates.failedShort', { error: this.error });
			default:
				return null;
		}
	}
}
