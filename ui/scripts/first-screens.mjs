#!/usr/bin/env node
// Writes the start documents that carry the sign-in screen: for every
// language, the start page (index.html) with the screen drawn at build time
// (the prerendered first-screen/<lang>.html, between its markers) at the top
// of its body and the style sheets that screen needs in its head. The program
// serves one of them as its start page while there is no saved login, so the
// window shows its first screen before any script has run; the page's own
// screen replaces it once the scripts are in place.
//
// Runs after `vite build`; the output folder is the build's (ORVANTA_UI_OUT,
// else "build"). Fails when a prerendered screen lacks its markers.
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

const START = '<!--first-screen-->';
const END = '<!--/first-screen-->';

/** The stylesheet paths a document links, resolved against the document's own path. */
export function styleSheets(html, documentPath) {
	const out = [];
	for (const link of html.matchAll(/<link\b[^>]*>/g)) {
		if (!/\brel="stylesheet"/.test(link[0])) continue;
		const href = /\bhref="([^"]+)"/.exec(link[0])?.[1];
		if (href) out.push(href.startsWith('/') ? href : posix.normalize(posix.join(posix.dirname(documentPath), href)));
	}
	return out;
}

/**
 * The start page `index` with `screen` (a prerendered first-screen document
 * served at `screenPath`) drawn into it, in `language`.
 */
export function startDocument(index, screen, screenPath, language) {
	const from = screen.indexOf(START);
	const to = screen.indexOf(END, from);
	if (from < 0 || to < 0) throw new Error(`${screenPath}: the first screen's markers are missing`);
	// the renderer's own markers are comments too; the screen is static, so none is needed
	const markup = screen.slice(from + START.length, to).replace(/<!--[\s\S]*?-->/g, '').trim();
	const headEnd = index.indexOf('</head>');
	if (headEnd < 0 || !/<body\b[^>]*>/.test(index)) throw new Error('index.html has no head or body');
	// The style sheets hold the first frame back: all of them, the start
	// page's and the screen's, come ahead of the font's preload, so they are
	// asked for and served first. The drawn screen needs no script, and
	// preloading the page's scripts competes with its first frame: the
	// scripts load from the start script at the end of the body.
	const sheets = [...new Set([...styleSheets(index, '/index.html'), ...styleSheets(screen, screenPath)])];
	const links = sheets.map((href) => `\n\t\t<link href="${href}" rel="stylesheet">`).join('');
	const head = index
		.slice(0, headEnd)
		.replace(/\s*<link\b[^>]*\brel="(?:stylesheet|modulepreload)"[^>]*>/g, '');
	const preload = /\s*<link\b[^>]*\brel="preload"[^>]*>/.exec(head);
	const at = preload ? preload.index : head.trimEnd().length;
	return (head.slice(0, at) + links + head.slice(at) + index.slice(headEnd))
		.replace(/<html lang="[^"]*"/, `<html lang="${language}"`)
		.replace(/<body\b[^>]*>/, (body) => `${body}\n\t\t<div id="first-screen">${markup}</div>`);
}

function main() {
	const out = process.env.ORVANTA_UI_OUT || 'build';
	const index = readFileSync(join(out, 'index.html'), 'utf8');
	const folder = join(out, 'first-screen');
	const written = [];
	for (const name of readdirSync(folder).filter((f) => f.endsWith('.html'))) {
		const language = name.slice(0, -'.html'.length);
		const screen = readFileSync(join(folder, name), 'utf8');
		writeFileSync(join(folder, name), startDocument(index, screen, `/first-screen/${name}`, language));
		written.push(language);
	}
	if (written.length === 0) throw new Error(`${folder}: no prerendered first screen`);
	console.log(`first screens: ${written.sort().join(', ')}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
