import type { Handle } from '@sveltejs/kit';

// Only runs when the build writes the start page. The text face of the first
// screen (its Latin letters, all weights in one variable font) is requested
// with the scripts, so its text is laid out once, in its own face; the other
// faces and the emoji font are fetched when text needs them.
const FIRST_SCREEN_FONT = /\/atkinson-hyperlegible-next-latin-wght-normal\.[^/]*\.woff2$/;

export const handle: Handle = ({ event, resolve }) =>
	resolve(event, { preload: ({ type, path }) => type === 'js' || type === 'css' || (type === 'font' && FIRST_SCREEN_FONT.test(path)) });
