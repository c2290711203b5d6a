/**
 * The emoji picker: loading the emoji dataset per language while it is open, searching it
 * together with the server's custom emoji, and the one open picker request.
 */
import type { Id } from '$lib/bridge/json';
import { hideTooltip, returnFocus as giveFocusBack } from '$lib/components/tooltip';
import deRecords from 'emojibase-data/de/data.json?url';
import deMessages from 'emojibase-data/de/messages.json?url';
import enRecords from 'emojibase-data/en/data.json?url';
import enMessages from 'emojibase-data/en/messages.json?url';

export interface EmojiEntry {
	unicode: string;
	label: string;
	/** Label and tags joined by single spaces, in lower case. */
	search: string;
}
export interface EmojiGroup {
	label: string;
	emojis: EmojiEntry[];
}

interface DatasetRecord {
	emoji: string;
	label: string;
	tags?: string[];
	group?: number;
	order?: number;
	version: number;
}
interface DatasetMessages {
	groups: { key: string; message: string; order: number }[];
}

/** Emoji newer than this version are not drawn by the bundled colour font. */
export const MAX_EMOJI_VERSION = 15;
/** The skin-tone and hair-style components. */
const COMPONENT_GROUP = 2;
export const MAX_RESULTS = 200;

/** Builds the picker's groups from a language's records and messages. */
export function buildGroups(records: readonly DatasetRecord[], messages: DatasetMessages): EmojiGroup[] {
	const kept = records
		.filter((r) => r.group !== undefined && r.group !== COMPONENT_GROUP && r.version <= MAX_EMOJI_VERSION)
		.map((r, index) => ({ r, index }))
		.sort((a, b) => (a.r.order ?? 0) - (b.r.order ?? 0) || a.index - b.index);
	const byGroup = new Map<number, EmojiEntry[]>();
	for (const { r } of kept) {
		const list = byGroup.get(r.group!) ?? [];
		list.push({ unicode: r.emoji, label: r.label, search: [r.label, ...(r.tags ?? [])].join(' ').toLowerCase() });
		byGroup.set(r.group!, list);
	}
	return [...messages.groups]
		.sort((a, b) => a.order - b.order)
		.filter((g) => byGroup.has(g.order))
		.map((g) => ({ label: g.message, emojis: byGroup.get(g.order)! }));
}

export type DatasetLoader = (language: 'de' | 'en') => Promise<[DatasetRecord[], DatasetMessages]>;

// Fetched and parsed as plain files rather than imported as modules: a module
// stays in the page's module registry for the page's whole life, with its
// source text and every record it made, while parsed records go with the
// last picker that used them.
const datasetFiles: Record<'de' | 'en', [string, string]> = {
	de: [deRecords, deMessages],
	en: [enRecords, enMessages]
};

async function fetchJson(url: string): Promise<unknown> {
	const response = await fetch(url);
	if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
	return response.json();
}

const bundled: DatasetLoader = async (language) => {
	const [records, messages] = await Promise.all(datasetFiles[language].map(fetchJson));
	return [records as DatasetRecord[], messages as DatasetMessages];
};

/** The picker language: the first subtag of the interface language, English unless German. */
export const pickerLanguage = (tag: string): 'de' | 'en' => (tag.split('-')[0].toLowerCase() === 'de' ? 'de' : 'en');

export interface GroupLoader {
	/** A language's groups, loaded once while kept; a failed load is forgotten so the next opening tries again. */
	load(tag: string): Promise<EmojiGroup[]>;
	/** Lets every loaded language go: the next load reads the dataset again. */
	release(): void;
}

export function createGroupLoader(read: DatasetLoader = bundled): GroupLoader {
	const table = new Map<string, Promise<EmojiGroup[]>>();
	return {
		load(tag) {
			const language = pickerLanguage(tag);
			let entry = table.get(language);
			if (!entry) {
				const loading = read(language).then(([records, messages]) => buildGroups(records, messages));
				loading.catch(() => {
					if (table.get(language) === loading) table.delete(language);
				});
				table.set(language, loading);
				entry = loading;
			}
			return entry;
		},
		release() {
			table.clear();
		}
	};
}
/** The picker's dataset: held while a picker is open, released when it closes. */
export const emojiGroups = createGroupLoader();

export type SearchResult = { custom: { id: Id; name: string } } | { unicode: EmojiEntry };

/** The search text trimmed, lower-cased, without one leading and one trailing ":". */
export function normaliseQuery(text: string): string {
	let q = text.trim().toLowerCase();
	if (q.startsWith(':')) q = q.slice(1);
	if (q.endsWith(':')) q = q.slice(0, -1);
	return q;
}

/** Custom emoji whose name contains the query, then Unicode emoji ranked by how well they match. */
export function searchEmoji(query: string, custom: readonly { id: Id; name: string }[], groups: readonly EmojiGroup[]): SearchResult[] {
	const q = normaliseQuery(query);
	if (q === '') return [];
	const results: SearchResult[] = custom.filter((e) => e.name.includes(q)).map((e) => ({ custom: e }));
	const ranked: { entry: EmojiEntry; rank: number }[] = [];
	for (const group of groups) {
		for (const entry of group.emojis) {
			const label = entry.label.toLowerCase();
			const rank = label === q ? 0 : label.startsWith(q) ? 1 : label.includes(q) ? 2 : entry.search.includes(q) ? 3 : -1;
			if (rank >= 0) ranked.push({ entry, rank });
		}
	}
	ranked.sort((a, b) => a.rank - b.rank);
	return [...results, ...ranked.map((r) => ({ unicode: r.entry }))].slice(0, MAX_RESULTS);
}

/** Keys for the "recently used" section: custom keys of other servers left out; the defaults when nothing is left. */
export function recentSection(recent: readonly string[], customIds: ReadonlySet<string>, defaults: readonly string[]): string[] {
	const shown = recent.filter((key) => {
		const match = /^custom:(\d+)/.exec(key);
		return !match || customIds.has(match[1]);
	});
	return shown.length > 0 ? shown : [...defaults];
}

/** Where the picker goes for an anchor rectangle (344 × 380 px, 8 px from the window edges). */
export function placePicker(anchor: { top: number; bottom: number; left: number; right: number }, width: number, height: number, rtl = false) {
	const top = anchor.top - 388 >= 0 || anchor.bottom + 388 > height ? Math.max(8, anchor.top - 384) : anchor.bottom + 4;
	const edge = rtl ? width - anchor.left : anchor.right;
	const start = Math.min(Math.max(8, edge - 344), width - 352);
	return { top, start };
}

export interface Pick {
	key: string;
	text: string;
}
export interface PickerRequest {
	rect: DOMRect;
	opener: HTMLElement | null;
	done: (pick: Pick) => void;
}

class EmojiPickerController {
	current = $state.raw<PickerRequest | null>(null);

	show(anchor: HTMLElement | DOMRect, done: (pick: Pick) => void): void {
		const opener = anchor instanceof HTMLElement ? anchor : null;
		const rect = opener ? opener.getBoundingClientRect() : (anchor as DOMRect);
		this.current = { rect, opener, done };
	}
	toggle(element: HTMLElement, done: (pick: Pick) => void): void {
		if (this.current?.opener === element) this.close();
		else this.show(element, done);
	}
	close(returnFocus = true): void {
		const opener = this.current?.opener;
		this.current = null;
		// the opener's tooltip goes with the picker, also when the focus stays elsewhere
		if (returnFocus) giveFocusBack(opener);
		else hideTooltip();
	}
}

export const emojiPicker = new EmojiPickerController();
