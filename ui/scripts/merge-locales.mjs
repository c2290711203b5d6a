#!/usr/bin/env node
// Merges the per-family translation sources (src/lib/i18n/families/<lang>/<family>.json)
// into one table per language (src/lib/i18n/locales/<lang>/translation.json), families in
// the fixed order below. Fails when a family file is missing in one language or unknown.
// With --check it only verifies that the merged tables are up to date.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const FAMILY_ORDER = [
	'language', 'common', 'keys', 'reasons', 'errors', 'status', 'commands', 'logout', 'login',
	'addInstance', 'browser', 'pending', 'topbar', 'statusbar', 'palette', 'navigator', 'overrides',
	'access', 'dm', 'memberMenu', 'stage', 'chat', 'emoji', 'reactions', 'inspector', 'settings',
	'admin', 'permissions', 'colors', 'overlays', 'a11y', 'voice', 'voiceNet', 'video', 'join',
	'updates', 'sounds', 'voiceDock', 'window'
];
export const LANGUAGES = ['de', 'en'];

const root = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib', 'i18n');

/** @returns {Record<string, string>} the merged table text of each language */
export function mergeTables(familiesDir = join(root, 'families')) {
	const present = new Map();
	for (const lang of LANGUAGES) {
		const dir = join(familiesDir, lang);
		const names = existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5)) : [];
		for (const name of names) {
			if (!FAMILY_ORDER.includes(name)) throw new Error(`unknown translation family "${name}" (${lang})`);
		}
		present.set(lang, new Set(names));
	}
	/** @type {Record<string, string>} */
	const tables = {};
	for (const lang of LANGUAGES) {
		for (const other of LANGUAGES) {
			for (const name of present.get(lang)) {
				if (!present.get(other).has(name)) throw new Error(`family "${name}" exists in ${lang} but not in ${other}`);
			}
		}
		const table = {};
		for (const name of FAMILY_ORDER) {
			if (!present.get(lang).has(name)) continue;
			table[name] = JSON.parse(readFileSync(join(familiesDir, lang, `${name}.json`), 'utf8'));
		}
		tables[lang] = JSON.stringify(table, null, '\t') + '\n';
	}
	return tables;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
	const check = process.argv.includes('--check');
	const tables = mergeTables();
	let stale = false;
	for (const lang of LANGUAGES) {
		const file = join(root, 'locales', lang, 'translation.json');
		const old = existsSync(file) ? readFileSync(file, 'utf8') : null;
		if (old === tables[lang]) continue;
		if (check) {
			console.error(`${file} is out of date; run npm run locales`);
			stale = true;
		} else {
			mkdirSync(dirname(file), { recursive: true });
			writeFileSync(file, tables[lang]);
			console.log(`wrote ${file}`);
		}
	}
	if (stale) process.exit(1);
}
