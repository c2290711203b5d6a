import { describe, expect, it } from 'vitest';
import { startDocument, styleSheets } from '../../scripts/first-screens.mjs';

const INDEX = `<!doctype html>
<html lang="de">
	<head>
		<link href="/fonts/sans.E5.woff2" rel="preload" as="font" type="font/woff2" crossorigin>
		<link href="/_app/immutable/entry/start.B2.js" rel="modulepreload">
		<link href="/_app/immutable/assets/index.A1.css" rel="stylesheet">
	</head>
	<body data-sveltekit-preload-data="hover">
		<div style="display: contents"><script>start()</script></div>
	</body>
</html>`;

const screen = (markup: string) => `<!doctype html>
<html lang="de">
	<head>
		<link rel="icon" href="../favicon.svg" />
		<link href="../_app/immutable/assets/index.A1.css" rel="stylesheet">
		<link href="../_app/immutable/assets/FirstLogin.C3.css" rel="stylesheet">
		<link href="/_app/immutable/assets/Strip.D4.css" rel="stylesheet">
	</head>
	<body><div style="display: contents"><!--[-->${markup}<!--]--></div></body>
</html>`;

describe('start documents with the drawn first screen', () => {
	it('resolves the style sheets a document links against its own place', () => {
		expect(styleSheets(screen(''), '/first-screen/en.html')).toEqual([
			'/_app/immutable/assets/index.A1.css',
			'/_app/immutable/assets/FirstLogin.C3.css',
			'/_app/immutable/assets/Strip.D4.css'
		]);
	});

	it('puts the screen at the top of the start page with the style sheets it lacks, in its language', () => {
		const out = startDocument(
			INDEX,
			screen('<!--first-screen--><!----><div class="first-login"><!--[0--><h1>Welcome</h1><!--]--></div><!--/first-screen--><p>layout</p>'),
			'/first-screen/en.html',
			'en'
		);
		expect(out).toContain('<html lang="en">');
		// one link per sheet: the start page's own stays once, the screen's two are added
		expect(out.match(/index\.A1\.css/g)).toHaveLength(1);
		expect(out).toContain('<link href="/_app/immutable/assets/FirstLogin.C3.css" rel="stylesheet">');
		expect(out).toContain('<link href="/_app/immutable/assets/Strip.D4.css" rel="stylesheet">');
		// every sheet is asked for before the preloaded font; the scripts are not preloaded
		for (const sheet of ['index.A1.css', 'FirstLogin.C3.css', 'Strip.D4.css'])
			expect(out.indexOf(sheet)).toBeLessThan(out.indexOf('sans.E5.woff2'));
		expect(out).not.toContain('modulepreload');
		expect(out).toContain('<script>start()</script>');
		// the markup between the markers, without the renderer's comments, before the scripts
		expect(out).toContain('<body data-sveltekit-preload-data="hover">\n\t\t<div id="first-screen"><div class="first-login"><h1>Welcome</h1></div></div>');
		expect(out).not.toContain('layout');
		expect(out).not.toContain('<!--');
		expect(out.indexOf('id="first-screen"')).toBeLessThan(out.indexOf('start()'));
	});

	it('adds the style sheets at the end of a head without preloads', () => {
		const plain = INDEX.replace(/\s*<link href="[^"]*" rel="(?:module)?preload"[^>]*>/g, '');
		const out = startDocument(plain, screen('<!--first-screen--><p>x</p><!--/first-screen-->'), '/first-screen/en.html', 'en');
		expect(out).toContain('<link href="/_app/immutable/assets/Strip.D4.css" rel="stylesheet">\n\t</head>');
	});

	it('refuses a screen without its markers', () => {
		expect(() => startDocument(INDEX, screen('<div class="first-login"></div>'), '/first-screen/en.html', 'en')).toThrow(/markers/);
	});
});
