/**
 * The interface's line icons: a 16-unit grid, 1.5 strokes with square caps and
 * mitred joins in the current text colour, no fill except a few small dots.
 * Each entry is the inner markup of the icon's SVG element.
 */
const dot = (x: number, y: number, s = 2) => `<rect x="${x}" y="${y}" width="${s}" height="${s}" fill="currentColor" stroke="none"/>`;
const slash = '<path d="M2.5 2.5l11 11"/>';
const mic = '<path d="M6 2h4v7H6z"/><path d="M3.5 7.5a4.5 4.5 0 0 0 9 0M8 12v2M5.5 14h5"/>';
const headphones = '<path d="M2.5 11V8a5.5 5.5 0 0 1 11 0v3"/><path d="M2.5 9.5h3v4h-3zM10.5 9.5h3v4h-3z"/>';
const camera = '<path d="M1.75 4h9v8h-9z"/><path d="M10.75 7l3.5-2v6l-3.5-2"/>';

export const ICONS = {
	text: '<path d="M6.25 2.5 4.75 13.5M11.25 2.5 9.75 13.5M2.5 6h11M2 10.5h11"/>',
	voice: '<path d="M2.5 6h2.5l3.5-3v10L5 10H2.5z"/><path d="M11 5.5c.75.7 1.1 1.5 1.1 2.5s-.35 1.8-1.1 2.5M12.75 3.5C14 4.7 14.5 6.2 14.5 8s-.5 3.3-1.75 4.5"/>',
	plus: '<path d="M8 3v10M3 8h10"/>',
	'chevron-down': '<path d="M4 6l4 4 4-4"/>',
	'chevron-right': '<path d="M6 4l4 4-4 4"/>',
	search: '<circle cx="7" cy="7" r="4.25"/><path d="M10.25 10.25 13.5 13.5"/>',
	close: '<path d="M4 4l8 8M12 4l-8 8"/>',
	more: dot(2.5, 7) + dot(7, 7) + dot(11.5, 7),
	settings:
		'<circle cx="8" cy="8" r="2"/><path d="M8 1.75v2.5M8 11.75v2.5M1.75 8h2.5M11.75 8h2.5M3.6 3.6l1.75 1.75M10.65 10.65l1.75 1.75M3.6 12.4l1.75-1.75M10.65 5.35l1.75-1.75"/>',
	logout: '<path d="M6.5 2.5h-4v11h4"/><path d="M10 5l3 3-3 3M13 8H6"/>',
	inspector: '<path d="M2.5 2.5h11v11h-11zM10 2.5v11"/>',
	user: '<circle cx="8" cy="5.5" r="2.75"/><path d="M2.75 13.5c.6-2.6 2.7-4 5.25-4s4.65 1.4 5.25 4"/>',
	roles: '<path d="M2.5 2.5H8l5.5 5.5L8 13.5 2.5 8z"/>' + dot(4.75, 4.75, 1.75),
	trash: '<path d="M2.5 4h11M6 4V2.5h4V4M4 4l.75 9.5h6.5L12 4M6.75 6.5v4.5M9.25 6.5v4.5"/>',
	file: '<path d="M3.5 1.75H9l3.5 3.5v9h-9z"/><path d="M9 1.75v3.5h3.5"/>',
	back: '<path d="M7 3.5 2.5 8 7 12.5M2.5 8h11"/>',
	check: '<path d="M3 8.5l3 3 7-7"/>',
	lock: '<path d="M3 7h10v6.5H3z"/><path d="M5.25 7V5a2.75 2.75 0 0 1 5.5 0v2"/>',
	'lock-open': '<path d="M3 7h10v6.5H3z"/><path d="M5.25 7V5a2.75 2.75 0 0 1 5.4-.75"/>',
	mic,
	headphones,
	'mic-off': mic + slash,
	'headphones-off': headphones + slash,
	bot: '<path d="M3 5h10v8H3zM8 2.5V5M6 11h4"/>' + dot(5.25, 7.5, 1.5) + dot(9.25, 7.5, 1.5),
	owner: '<path d="M2.5 13.5h11M2.75 11 2 4.5l3.5 3L8 3l2.5 4.5 3.5-3-.75 6.5z"/>',
	command: '<path d="M2.5 4.5 6 8l-3.5 3.5M8 12h5.5"/>',
	edit: '<path d="M10.5 2.5l3 3-8 8h-3v-3zM9 4l3 3"/>',
	hangup: '<path d="M1.75 9.5c3.6-3.25 8.9-3.25 12.5 0l-1.5 2.25-2.75-1V8.6a7 7 0 0 0-4 0v2.15l-2.75 1z"/>',
	signal: '<path d="M3 13.5v-3M6.33 13.5V8M9.67 13.5V5.5M13 13.5v-11"/>',
	moon: '<path d="M13 10A5.5 5.5 0 0 1 6 3a5.5 5.5 0 1 0 7 7z"/>',
	sun: '<circle cx="8" cy="8" r="2.75"/><path d="M8 1.5v1.75M8 12.75v1.75M1.5 8h1.75M12.75 8h1.75M3.4 3.4l1.25 1.25M11.35 11.35l1.25 1.25M3.4 12.6l1.25-1.25M11.35 4.65l1.25-1.25"/>',
	info: '<circle cx="8" cy="8" r="6"/><path d="M8 7v4.5"/>' + dot(7.25, 4, 1.5),
	join: '<path d="M9.5 2.5h4v11h-4"/><path d="M6 5l3 3-3 3M9 8H2.5"/>',
	attach: '<path d="M13 7.5l-5 5a3 3 0 0 1-4.25-4.25l5.5-5.5a2 2 0 0 1 2.8 2.8l-5.4 5.4a1 1 0 0 1-1.4-1.4L10 4.75"/>',
	download: '<path d="M8 2.5v8M4.5 7 8 10.5 11.5 7M2.5 13.5h11"/>',
	emoji: '<circle cx="8" cy="8" r="6"/><path d="M5.5 9.5c.6.9 1.5 1.5 2.5 1.5s1.9-.6 2.5-1.5"/>' + dot(5.25, 5.5, 1.5) + dot(9.25, 5.5, 1.5),
	send: '<path d="M2.5 7.5 13.5 2.5 9 13.5 7.25 8.75z"/><path d="M7.25 8.75 13.5 2.5"/>',
	up: '<path d="M8 13.5v-11M3.5 7 8 2.5 12.5 7"/>',
	down: '<path d="M8 2.5v11M3.5 9 8 13.5 12.5 9"/>',
	instances: '<path d="M2.5 2.5H7V7H2.5zM9 2.5h4.5V7H9zM2.5 9H7v4.5H2.5zM9 9h4.5v4.5H9z"/>',
	palette:
		'<path d="M8 2a6 6 0 1 0 0 12c.9 0 1.4-.55 1.4-1.25 0-.95-.85-1.2-.85-1.95 0-.7.6-1.2 1.35-1.2H12a2 2 0 0 0 2-2C14 4.5 11.3 2 8 2z"/>' +
		dot(4.25, 7, 1.5) +
		dot(6, 4.25, 1.5) +
		dot(9.25, 4.25, 1.5),
	globe: '<circle cx="8" cy="8" r="6"/><path d="M2 8h12M8 2c-3.2 3.4-3.2 8.6 0 12M8 2c3.2 3.4 3.2 8.6 0 12"/>',
	access: '<path d="M8 1.75 13 3.5v4c0 3-2.1 5.25-5 6.75-2.9-1.5-5-3.75-5-6.75v-4z"/><path d="M5.75 8l1.5 1.5 3-3"/>',
	sound: '<path d="M6 12V3.5l7-1.5v8.5"/><circle cx="4.5" cy="12" r="1.5"/><circle cx="11.5" cy="10.5" r="1.5"/>',
	play: '<path d="M4.5 2.75v10.5L13 8z"/>',
	screen: '<path d="M1.75 2.75h12.5v8.5H1.75zM5.5 13.75h5M8 11.25v2.5"/>',
	camera,
	'camera-off': camera + slash,
	refresh: '<path d="M13 8a5 5 0 1 1-1.5-3.55M12.5 1.75v3h-3"/>',
	expand: '<path d="M9.5 2.5h4v4M6.5 13.5h-4v-4M13.5 2.5 9 7M2.5 13.5 7 9"/>',
	'window-minimize': '<path d="M3.5 8.5h9"/>',
	'window-maximize': '<path d="M3.5 3.5h9v9h-9z"/>',
	'window-restore': '<path d="M3 5.5h7.5V13H3z"/><path d="M5.5 5.5V3H13v7.5h-2.5"/>'
} as const;

export type IconName = keyof typeof ICONS;
export const iconNames = Object.keys(ICONS) as IconName[];
