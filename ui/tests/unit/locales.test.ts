import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { FAMILY_ORDER, mergeTables } from '../../scripts/merge-locales.mjs';

const localesDir = fileURLToPath(new URL('../../src/lib/i18n/locales/', import.meta.url));
const load = (lang: string) => JSON.parse(readFileSync(`${localesDir}${lang}/translation.json`, 'utf8'));

/** Keys of a table in document order. */
function keys(table: Record<string, unknown>, prefix = ''): string[] {
	return Object.entries(table).flatMap(([k, v]) =>
		v !== null && typeof v === 'object' ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`]
	);
}

/** Number of keys of each family when complete. */
const FAMILY_SIZES: Record<string, number> = {
	language: 3, common: 21, keys: 6, reasons: 7, errors: 52, status: 5, commands: 24, logout: 4, login: 20,
	addInstance: 3, browser: 17, pending: 6, topbar: 5, statusbar: 8, palette: 10, navigator: 49, overrides: 12,
	access: 12, dm: 20, memberMenu: 18, stage: 40, chat: 3, emoji: 9, reactions: 6, inspector: 19, settings: 172,
	admin: 287, permissions: 48, colors: 10, overlays: 1, a11y: 4, voice: 48, voiceNet: 21, video: 46, join: 28,
	updates: 24, sounds: 13, voiceDock: 1, window: 4
};

describe('translation tables', () => {
	const de = load('de');
	const en = load('en');

	it('German and English hold the same keys in the same order', () => {
		expect(keys(de)).toEqual(keys(en));
	});

	it('every leaf is a non-empty text with the same placeholders in both languages', () => {
		const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
		const leaf = (table: any, key: string) => key.split('.').reduce((o, p) => o[p], table);
		const bad = keys(de).filter((key) => {
			const a = leaf(de, key);
			const b = leaf(en, key);
			return typeof a !== 'string' || typeof b !== 'string' || a === '' || b === '' || placeholders(a).join() !== placeholders(b).join();
		});
		expect(bad).toEqual([]);
	});

	it('plural keys come in "_one"/"_other" pairs without a bare key', () => {
		const all = new Set(keys(de));
		const bad = [...all].filter((key) => {
			const m = /^(.*)_(one|other)$/.exec(key);
			if (!m) return all.has(`${key}_one`) || all.has(`${key}_other`);
			return !all.has(`${m[1]}_${m[2] === 'one' ? 'other' : 'one'}`);
		});
		expect(bad).toEqual([]);
	});

	it('families appear in the fixed order and each present family is complete', () => {
		const families = Object.keys(de);
		expect(families).toEqual(FAMILY_ORDER.filter((f: string) => families.includes(f)));
		const sizes = Object.fromEntries(families.map((f) => [f, keys(de[f]).length]));
		expect(sizes).toEqual(Object.fromEntries(families.map((f) => [f, FAMILY_SIZES[f]])));
		expect(Object.values(FAMILY_SIZES).reduce((a, b) => a + b, 0)).toBe(1086);
	});

	it('the merged tables are up to date with the family sources', () => {
		const merged = mergeTables();
		expect(JSON.parse(merged.de)).toEqual(de);
		expect(JSON.parse(merged.en)).toEqual(en);
		expect(merged.de).toBe(readFileSync(`${localesDir}de/translation.json`, 'utf8'));
		expect(merged.en).toBe(readFileSync(`${localesDir}en/translation.json`, 'utf8'));
	});
});
