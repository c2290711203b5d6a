/**
 * Interface state (which panels and dialogs are open) and the overlays: the
 * context menu, the confirmation and input dialogs, and the notices.
 */
import type { Id } from '$lib/bridge/json';
import { returnFocus } from '$lib/components/tooltip';
import { StorageKeys, type Preferences } from './preferences.svelte';
import type { SafeStorage } from './storage';

export interface Holder {
	kind: 'channel' | 'category';
	id: Id;
}
export interface AddInstancePresets {
	serverUrl?: string;
	username?: string;
	invite?: string;
	register?: boolean;
}

/** Below this window width the inspector starts hidden. */
export const NARROW_WINDOW = 900;

export class UiState {
	#inspector = $state(true);
	member = $state<Id | null>(null);
	palette = $state(false);
	settings = $state<string | null>(null);
	admin = $state<string | null>(null);
	overrides = $state<Holder | null>(null);
	access = $state<Holder | null>(null);
	conversation = $state(false);
	creating = $state<{ category: Id | null; kind: 'text' | 'voice'; private?: boolean } | null>(null);
	/** Keyed by instance id, ":" and category id. */
	collapsed = $state<Record<string, boolean>>({});
	addInstance = $state<AddInstancePresets | null>(null);

	#storage: SafeStorage;
	#preferences: Preferences;

	constructor(storage: SafeStorage, preferences: Preferences, windowWidth: number) {
		this.#storage = storage;
		this.#preferences = preferences;
		this.#inspector = windowWidth >= NARROW_WINDOW && storage.get(StorageKeys.inspector) !== 'false';
	}

	get inspector(): boolean {
		return this.#inspector;
	}
	set inspector(on: boolean) {
		if (on === this.#inspector) return;
		this.#inspector = on;
		this.#storage.set(StorageKeys.inspector, on ? 'true' : 'false');
	}

	/** The theme in effect; setting it writes the appearance setting. */
	get theme(): 'dark' | 'light' {
		return this.#preferences.theme;
	}
	set theme(theme: 'dark' | 'light') {
		void this.#preferences.set('appearance', { theme });
	}

	showMember(user: Id): void {
		this.member = user;
		this.inspector = true;
	}
	toggleInspector(): void {
		this.inspector = !this.inspector;
	}
	toggleTheme(): Promise<void> {
		return this.#preferences.toggleTheme();
	}
}

export interface MenuSlider {
	value: number;
	min: number;
	max: number;
	step: number;
	format?: (value: number) => string;
	onchange: (value: number) => void;
}
export interface MenuEntry {
	label: string;
	icon?: string;
	swatch?: string;
	detail?: string;
	keys?: string;
	disabled?: boolean;
	reason?: string;
	danger?: boolean;
	checked?: boolean;
	slider?: MenuSlider;
	action?: () => void;
}
export type MenuItem = MenuEntry | 'separator';

export interface Menu {
	x: number;
	y: number;
	items: MenuItem[];
	anchor: HTMLElement | null;
}
export interface ConfirmRequest {
	title: string;
	body?: string;
	confirm?: string;
	danger?: boolean;
}
export interface PromptRequest {
	title: string;
	label?: string;
	hint?: string;
	value?: string;
	confirm?: string;
	maxlength?: number;
	allowEmpty?: boolean;
	danger?: boolean;
}
export type NoticeKind = 'danger' | 'info' | 'success';
export interface NoticeAction {
	label: string;
	run: () => void;
}
export interface Notice {
	id: number;
	text: string;
	kind: NoticeKind;
	action?: NoticeAction;
}

/** How long a notice stays: longer for failures and for notices one can act on. */
export const NOTICE_LONG_MS = 7000;
export const NOTICE_SHORT_MS = 4000;

export class Overlays {
	menu = $state.raw<Menu | null>(null);
	confirmation = $state.raw<(ConfirmRequest & { resolve: (yes: boolean) => void }) | null>(null);
	prompting = $state.raw<(PromptRequest & { resolve: (text: string | null) => void }) | null>(null);
	notices = $state<Notice[]>([]);
	#nextNotice = 1;

	/** Opens the menu at the pointer of a context-menu event. */
	/** Opens the menu at the pointer; `returnTo` gets the focus back when it closes (a text field keeps its caret). */
	openMenu(event: { preventDefault(): void; clientX: number; clientY: number }, items: MenuItem[], returnTo: HTMLElement | null = null): void {
		event.preventDefault();
		this.menu = { x: event.clientX, y: event.clientY, items, anchor: returnTo };
	}
	/** Opens the menu below an element, which gets the focus back when the menu closes. */
	openMenuAt(element: HTMLElement, items: MenuItem[]): void {
		const rect = element.getBoundingClientRect();
		this.menu = { x: rect.left, y: rect.bottom + 4, items, anchor: element };
	}
	closeMenu(): void {
		const anchor = this.menu?.anchor;
		this.menu = null;
		returnFocus(anchor);
	}

	/** Asks a yes/no question; an open question is answered "no" first. */
	ask(request: ConfirmRequest): Promise<boolean> {
		this.answer(false);
		return new Promise((resolve) => {
			this.confirmation = { ...request, resolve };
		});
	}
	answer(yes: boolean): void {
		const open = this.confirmation;
		if (!open) return;
		this.confirmation = null;
		open.resolve(yes);
	}

	/** Asks for one line of text; an open input dialog is answered null first. */
	prompt(request: PromptRequest): Promise<string | null> {
		this.submit(null);
		return new Promise((resolve) => {
			this.prompting = { ...request, resolve };
		});
	}
	submit(text: string | null): void {
		const open = this.prompting;
		if (!open) return;
		this.prompting = null;
		open.resolve(text);
	}

	notify(text: string, kind: NoticeKind = 'danger', action?: NoticeAction): number {
		const id = this.#nextNotice++;
		this.notices.push(action ? { id, text, kind, action } : { id, text, kind });
		const lifetime = kind === 'danger' || action ? NOTICE_LONG_MS : NOTICE_SHORT_MS;
		setTimeout(() => this.dismiss(id), lifetime);
		return id;
	}
	dismiss(id: number): void {
		const index = this.notices.findIndex((n) => n.id === id);
		if (index >= 0) this.notices.splice(index, 1);
	}
}
