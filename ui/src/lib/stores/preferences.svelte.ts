/**
 * Device preferences: the sections of the backend's settings file as the page
 * sees them, their reading rules, and the application of the appearance and
 * accessibility sections to the document's root element.
 */
import type { Api } from '$lib/bridge/api';
import { guardedStorage, type SafeStorage } from './storage';

export type Section = Record<string, unknown>;

/** Every local-storage key the page uses. */
export const StorageKeys = {
	appearance: 'orvanta.appearance',
	theme: 'orvanta.theme',
	language: 'orvanta.language',
	voice: 'orvanta.voice',
	video: 'orvanta.video',
	active: 'orvanta.active',
	emojiRecent: 'orvanta.emoji.recent',
	inspector: 'orvanta.inspector',
	demoSettings: 'orvanta.demo.settings'
} as const;

export type ThemeSetting = 'system' | 'dark' | 'light';
export type Density = 'compact' | 'normal' | 'spacious';
export const FONT_SCALES = [1, 1.1, 1.25, 1.5] as const;
export type FontScale = (typeof FONT_SCALES)[number];

export interface Region {
	language: string | null;
	hourCycle: 'h12' | 'h23' | null;
	dateStyle: 'short' | 'medium' | 'long' | null;
	firstDay: 1 | 2 | 3 | 4 | 5 | 6 | 7 | null;
}
export interface Appearance {
	theme: ThemeSetting;
	density: Density;
	fontScale: FontScale;
	memberColors: boolean;
}
export interface Accessibility {
	reduceMotion: boolean;
	highContrast: boolean;
	focusAlways: boolean;
	speakingIcon: boolean;
	announcements: boolean;
}

const isSection = (value: unknown): value is Section =>
	value !== null && typeof value === 'object' && !Array.isArray(value);
const oneOf = <T>(value: unknown, allowed: readonly T[], fallback: T): T =>
	allowed.includes(value as T) ? (value as T) : fallback;
const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);

export function readRegion(section: Section | undefined): Region {
	const s = section ?? {};
	return {
		language: typeof s.language === 'string' ? s.language : null,
		hourCycle: oneOf(s.hourCycle, ['h12', 'h23'] as const, null),
		dateStyle: oneOf(s.dateStyle, ['short', 'medium', 'long'] as const, null),
		firstDay: oneOf(s.firstDay, [1, 2, 3, 4, 5, 6, 7] as const, null)
	};
}

export function readAppearance(section: Section | undefined): Appearance {
	const s = section ?? {};
	return {
		theme: oneOf(s.theme, ['system', 'dark', 'light'] as const, 'system'),
		density: oneOf(s.density, ['compact', 'normal', 'spacious'] as const, 'normal'),
		fontScale: oneOf(s.fontScale, FONT_SCALES, 1),
		memberColors: bool(s.memberColors, true)
	};
}

export function readAccessibility(section: Section | undefined): Accessibility {
	const s = section ?? {};
	return {
		reduceMotion: bool(s.reduceMotion, false),
		highContrast: bool(s.highContrast, false),
		focusAlways: bool(s.focusAlways, false),
		speakingIcon: bool(s.speakingIcon, false),
		announcements: bool(s.announcements, true)
	};
}

/** What the page observes of the system: colour scheme, motion and contrast preferences. */
export interface SystemPreferences {
	dark: boolean;
	reducedMotion: boolean;
	moreContrast: boolean;
}

export interface PreferencesDeps {
	api: Pick<Api, 'settingsGet' | 'settingsSet' | 'onSettingsChanged'>;
	storage?: SafeStorage;
	/** The element that carries the data attributes (the document's root element). */
	root?: { dataset: DOMStringMap; style: { setProperty(name: string, value: string): void } } | null;
	/** Media queries of the web view; none outside a browser. */
	matchMedia?: ((query: string) => MediaQueryList) | null;
	/** Called with the "region" section once loaded and on each later change of it. */
	onRegion?: (section: Section | undefined) => void;
}

export class Preferences {
	/** Section name → section object; a section is replaced as a whole. */
	data = $state.raw<Record<string, Section>>({});
	loaded = $state(false);
	system = $state<SystemPreferences>({ dark: true, reducedMotion: false, moreContrast: false });

	#api: PreferencesDeps['api'];
	#storage: SafeStorage;
	#root: PreferencesDeps['root'];
	#onRegion: (section: Section | undefined) => void;

	constructor(deps: PreferencesDeps) {
		this.#api = deps.api;
		this.#storage = deps.storage ?? guardedStorage(null);
		this.#root = deps.root ?? null;
		this.#onRegion = deps.onRegion ?? (() => {});
		const media = deps.matchMedia ?? null;
		if (media) {
			const follow = (query: string, key: keyof SystemPreferences) => {
				try {
					const list = media(query);
					this.system[key] = list.matches;
					list.addEventListener?.('change', (event) => {
						this.system[key] = event.matches;
						this.apply();
					});
				} catch {
					// a web view without that query keeps the default
				}
			};
			follow('(prefers-color-scheme: dark)', 'dark');
			follow('(prefers-reduced-motion: reduce)', 'reducedMotion');
			follow('(prefers-contrast: more)', 'moreContrast');
		}
		this.#api.onSettingsChanged((section, value) => {
			if (isSection(value)) this.#replace(section, value);
		});
	}

	/** Reads every section; a failure rejects and leaves the store unloaded with defaults. */
	async load(): Promise<void> {
		const all = await this.#api.settingsGet();
		const sections: Record<string, Section> = {};
		if (isSection(all)) {
			for (const [name, value] of Object.entries(all)) if (isSection(value)) sections[name] = value;
		}
		this.data = sections;
		const legacyLanguage = this.#storage.get(StorageKeys.language);
		if (legacyLanguage !== null) {
			if (readRegion(this.data.region).language === null) void this.set('region', { language: legacyLanguage }).catch(() => {});
			this.#storage.remove(StorageKeys.language);
		}
		this.loaded = true;
		const legacyTheme = this.#storage.get(StorageKeys.theme);
		if (legacyTheme !== null) {
			this.#storage.remove(StorageKeys.theme);
			if (legacyTheme === 'light' && this.data.appearance?.theme === undefined) {
				void this.set('appearance', { theme: 'light' }).catch(() => {});
			}
		}
		this.#onRegion(this.data.region);
		this.apply();
	}

	/** The defaults overlaid with the stored section. */
	section<T extends Section>(name: string, defaults: T): T {
		return { ...defaults, ...(this.data[name] ?? {}) } as T;
	}

	/**
	 * Writes keys of a section (null removes a key). The page's copy changes at
	 * once; the backend's answer then replaces it. A failure rejects and the
	 * attempted change stays until the section changes next.
	 */
	async set(name: string, values: Section): Promise<void> {
		const next: Section = { ...(this.data[name] ?? {}), ...values };
		for (const [key, value] of Object.entries(values)) if (value === null) delete next[key];
		this.#replace(name, next);
		const stored = await this.#api.settingsSet(name, values);
		if (isSection(stored)) this.#replace(name, stored);
	}

	/** Takes a whole section as a backend command answered it (the command has written it already). */
	adopt(name: string, value: unknown): void {
		if (isSection(value)) this.#replace(name, value);
	}

	get region(): Region {
		return readRegion(this.data.region);
	}
	get appearance(): Appearance {
		return readAppearance(this.data.appearance);
	}
	get accessibility(): Accessibility {
		return readAccessibility(this.data.accessibility);
	}

	/** The theme in effect: the setting, with "system" resolved by the system's colour scheme. */
	get theme(): 'dark' | 'light' {
		const setting = this.appearance.theme;
		if (setting === 'system') return this.system.dark ? 'dark' : 'light';
		return setting;
	}

	/** Switches to the opposite of the theme in effect. */
	toggleTheme(): Promise<void> {
		return this.set('appearance', { theme: this.theme === 'dark' ? 'light' : 'dark' });
	}

	/** The root element's data attributes as they follow from the settings and the system. */
	attributes(): Record<string, string> {
		const appearance = this.appearance;
		const a11y = this.accessibility;
		return {
			theme: this.theme,
			density: appearance.density,
			memberColors: appearance.memberColors ? 'on' : 'off',
			motion: a11y.reduceMotion || this.system.reducedMotion ? 'reduced' : 'full',
			contrast: a11y.highContrast || this.system.moreContrast ? 'more' : 'normal',
			focus: a11y.focusAlways ? 'always' : 'auto',
			speakingIcon: a11y.speakingIcon ? 'on' : 'off'
		};
	}

	/** Puts the attributes on the root element and remembers them for the next start. */
	apply(): void {
		if (!this.loaded && !this.data.appearance && !this.data.accessibility) return;
		const data = this.attributes();
		const fontScale = this.appearance.fontScale;
		if (this.#root) {
			for (const [key, value] of Object.entries(data)) this.#root.dataset[key] = value;
			this.#root.style.setProperty('--font-scale', String(fontScale));
		}
		this.#storage.setJson(StorageKeys.appearance, { data, fontScale });
	}

	#replace(name: string, value: Section): void {
		this.data = { ...this.data, [name]: value };
		if (name === 'region' && this.loaded) this.#onRegion(value);
		if (name === 'appearance' || name === 'accessibility') this.apply();
	}
}
