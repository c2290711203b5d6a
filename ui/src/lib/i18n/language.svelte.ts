/**
 * Language choice and translation. Both tables are built into the page and
 * the translation function is ready synchronously, before any screen is drawn.
 * The language follows the system's preferred languages until the user picks
 * one in the "region" settings section.
 *
 * The tables travel as text and each becomes objects the first time it is
 * read: the start pays for the language in force only, a switch (or the
 * English fallback of a missing key) for the other one, synchronously.
 */
import i18next, { type i18n as I18n } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import deText from './locales/de/translation.json?raw';
import enText from './locales/en/translation.json?raw';
import { isJsonObject } from '$lib/bridge/json';

export type Language = 'de' | 'en';

/** The languages that have a table, sorted. */
export const supportedLanguages: readonly Language[] = ['de', 'en'];

export type Table = Record<string, unknown>;

const tableTexts: Record<Language, string> = { de: deText, en: enText };
const readTables: Partial<Record<Language, { translation: Table }>> = {};

/** The table of `language`, read from its text on first use. */
export function table(language: Language): Table {
	return bundle(language).translation;
}

function bundle(language: Language): { translation: Table } {
	return (readTables[language] ??= { translation: JSON.parse(tableTexts[language]) as Table });
}

/** The languages whose table has been read so far. */
export function tablesRead(): Language[] {
	return supportedLanguages.filter((language) => readTables[language] !== undefined);
}

const isSupported = (value: unknown): value is Language =>
	typeof value === 'string' && (supportedLanguages as readonly string[]).includes(value);

/** The language part of a tag, lower case ("de-AT" → "de"). */
export const languagePart = (tag: string): string => tag.split(/[-_]/)[0].toLowerCase();

/** The system's preferred languages, most preferred first. */
export function systemLanguages(): string[] {
	if (typeof navigator === 'undefined') return [];
	const list: string[] = [];
	if (navigator.languages) list.push(...navigator.languages);
	const legacy = (navigator as { userLanguage?: string }).userLanguage;
	if (legacy) list.push(legacy);
	if (navigator.language) list.push(navigator.language);
	return list;
}

function createTranslator(): I18n {
	const instance = i18next.createInstance();
	// i18next reads a language's entry only when it looks a text up in it
	const resources = Object.defineProperties(
		{},
		Object.fromEntries(supportedLanguages.map((language) => [language, { enumerable: true, get: () => bundle(language) }]))
	);
	instance.use(LanguageDetector).init({
		resources,
		supportedLngs: [...supportedLanguages],
		nonExplicitSupportedLngs: false,
		load: 'languageOnly',
		fallbackLng: 'en',
		initAsync: false,
		nsSeparator: false,
		keySeparator: '.',
		returnNull: false,
		interpolation: { escapeValue: false, skipOnVariables: true },
		detection: {
			// only the system's list; nothing is read from or cached in the page's storage
			order: ['navigator'],
			caches: [],
			// regional variants count as their language, so the first entry in
			// de or en wins regardless of the region it names
			convertDetectedLanguage: (tag: string) => languagePart(tag)
		}
	});
	return instance;
}

const translator = createTranslator();

function resolved(): Language {
	const lang = translator.resolvedLanguage ?? translator.language;
	return isSupported(lang) ? lang : 'en';
}

class LanguageState {
	/** The language in force. */
	current = $state<Language>(resolved());

	/** Makes `language` current; null chooses again from the system's languages; anything unsupported gives English. */
	apply(language: string | null): void {
		if (language === null) void translator.changeLanguage(undefined);
		else void translator.changeLanguage(isSupported(language) ? language : 'en');
		this.current = resolved();
		if (typeof document !== 'undefined') document.documentElement.lang = this.current;
	}

	/** The language's own name from its own table ("Deutsch", "English"); reads that table. */
	name(language: Language): string {
		return translator.t('language.name', { lng: language });
	}
}

export const languageState = new LanguageState();

export type TranslateValues = Record<string, unknown>;

/**
 * The text of `key` in the current language with `values` filled in; with a
 * `count` value, the plural form for it. Falls back to English, then to the key.
 */
export function translate(key: string, values?: TranslateValues): string {
	const lng = languageState.current;
	if (values !== undefined) return translator.t(key, { ...values, lng }) as string;
	// the tables are built in and never change: a text without values is looked up once per language
	// (a key can be made from what a server sent, so the memo starts over past a bound)
	const known = plainTexts[lng];
	let text = known.get(key);
	if (text === undefined) {
		text = translator.t(key, { lng }) as string;
		if (known.size >= PLAIN_TEXTS_MAX) known.clear();
		known.set(key, text);
	}
	return text;
}
const PLAIN_TEXTS_MAX = 4096;
const plainTexts: Record<Language, Map<string, string>> = { de: new Map(), en: new Map() };

/** Region formats chosen in the settings; null means the language's usual choice. */
export interface RegionFormats {
	hourCycle: 'h12' | 'h23' | null;
	dateStyle: 'short' | 'medium' | 'long' | null;
	firstDay: 1 | 2 | 3 | 4 | 5 | 6 | 7 | null;
}

export const regionFormats: RegionFormats = $state({ hourCycle: null, dateStyle: null, firstDay: null });

const pick = <T>(value: unknown, allowed: readonly T[]): T | null =>
	allowed.includes(value as T) ? (value as T) : null;

/**
 * Applies the "region" settings section: its formats at once and its language.
 * The settings store calls this once the settings have loaded and on every
 * later change of the section.
 */
export function applyRegion(section: unknown): void {
	const region = isJsonObject(section) ? section : {};
	regionFormats.hourCycle = pick(region.hourCycle, ['h12', 'h23'] as const);
	regionFormats.dateStyle = pick(region.dateStyle, ['short', 'medium', 'long'] as const);
	regionFormats.firstDay = pick(region.firstDay, [1, 2, 3, 4, 5, 6, 7] as const);
	languageState.apply(typeof region.language === 'string' ? region.language : null);
}

type RegionWriter = (values: { language: string | null }) => void | Promise<unknown>;

let regionWriter: RegionWriter = ({ language }) => languageState.apply(language);

/** Lets the settings store take over writing the user's language pick. */
export function setRegionWriter(writer: RegionWriter): void {
	regionWriter = writer;
}

/** Stores the user's language pick (null: follow the system). */
export function setLanguage(language: string | null): void | Promise<unknown> {
	return regionWriter({ language });
}

/** The value to pass for a placeholder that `TextWithSlots` shows as an element. */
export function slotMarker(name: string): string {
	return `\u0000${name}\u0000`;
}

/** Splits a translated text into text pieces (even positions) and slot names (odd positions). */
export function splitSlots(text: string): string[] {
	return text.split('\u0000');
}
