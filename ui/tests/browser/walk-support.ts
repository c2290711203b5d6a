// The walk through every command, key and menu entry of the page, shared by
// the walk test files: states prepared with the fake shell (overview, owner in
// a text channel, member without management rights, in a voice room), and an
// observation of what running an entry changed (the page's DOM, the root
// element's attributes, local storage, the backend calls the fake shell
// records). An entry passes when it is disabled with a reason the user can
// read or when running it changes something.
import type { Page } from 'playwright-core';
import { eventText, openShell, type Session } from './support';
import { voiceStatus } from './voice-fixtures';
import type { Message, ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, OTHER_OWNER, serverView, settings, voiceState } from '../unit/view-fixtures';

const ALL = 2 ** 22 - 1;
// see, read, send, react, join and speak: no management of any kind
const MEMBER = 0b111111;
const room = (id: number, name: string, kind: 'text' | 'voice', permissions: number, voice: number[] = []) =>
	channel(id, name, { kind, permissions, category: 10, voice_members: voice });
const view = (permissions: number, voice: number[] = []): ServerView =>
	serverView({
		owner: OTHER_OWNER,
		permissions,
		categories: [
			category(10, 'Allgemein', [
				room(20, 'allgemein', 'text', permissions),
				room(21, 'offtopic', 'text', permissions),
				room(22, 'Lobby', 'voice', permissions, [...voice, 2])
			])
		],
		members: [
			member(1, 'anna', { owner: permissions === ALL, kick: 'is_self', ban: 'is_self', mute: 'is_self', move: 'is_self' }),
			member(2, 'bert', { display_name: 'Bert', kick: 'yes', ban: 'yes', mute: 'yes', move: 'yes' })
		],
		voice_states: { '2': voiceState() },
		settings: settings({ description: 'Steine', default_channel: 20 })
	});
const MESSAGES: Message[] = [
	{ id: 100, channel: 20, author: 2, body: { kind: 'plaintext', data: 'Hallo' }, timestamp_ms: Date.now() - 60_000 },
	{ id: 101, channel: 20, author: 1, body: { kind: 'plaintext', data: 'Servus' }, timestamp_ms: Date.now() - 30_000 }
];
const VOICE = eventText('orvanta://voice', { instance: 1, status: voiceStatus({ mode: 'push_to_talk' }), error: null });

export interface State {
	name: string;
	view: ServerView;
	/** Opens the instance (else the overview stays). */
	open: boolean;
	voice?: boolean;
	/** Commands the palette does not list whose key must act in this state. */
	acting?: string[];
}
export const STATES: State[] = [
	{ name: 'overview', view: view(ALL), open: false, acting: ['instance-1'] },
	{ name: 'owner in a text channel', view: view(ALL), open: true },
	{ name: 'member without management rights', view: view(MEMBER), open: true },
	{ name: 'in a voice room', view: view(ALL, [1]), open: true, voice: true, acting: ['push-to-talk'] }
];

/**
 * Entries whose effect is by design invisible in a state, by state name and
 * entry ("command:<id>", "key:<id>" or the menu item's label).
 */
export const QUIET: Record<string, Record<string, string>> = {
	overview: {
		'command:browser': 'the overview is already shown',
		'key:browser': 'the overview is already shown'
	},
	'owner in a text channel': { 'key:instance-1': 'that instance is already open' },
	'member without management rights': { 'key:instance-1': 'that instance is already open' },
	'in a voice room': { 'key:instance-1': 'that instance is already open' }
};

/** A playwright key press for a combination of the command table. */
export function press(combination: string): string {
	return combination
		.split('+')
		.map((part) => {
			if (part === 'Mod') return 'Control';
			if (part === ',') return 'Comma';
			if (/^[A-Z]$/.test(part)) return `Key${part}`;
			if (/^[0-9]$/.test(part)) return `Digit${part}`;
			return part;
		})
		.join('+');
}

/** Loads the page in the state. */
export async function prepare(session: Session, state: State): Promise<Page> {
	const { page } = await openShell(session, {
		view: state.view,
		replies: { fetch_messages: JSON.stringify(MESSAGES) },
		languages: ['de-DE'],
		signedIn: state.open,
		ready: state.open ? 'nav.navigator [data-channel="20"]' : '[data-testid="overview"]'
	});
	if (state.voice) {
		await page.evaluate((payload) => window.__fakeShell.emit('orvanta://voice', payload), VOICE);
		await page.waitForSelector('[data-testid="voice-dock"]');
		await page.click('nav.navigator [data-channel="22"]');
		await page.waitForSelector('[data-testid="voice-controls"]');
	}
	await settled(page);
	return page;
}

export interface Snapshot {
	/** DOM, root attributes and local storage. */
	shown: string;
	calls: number;
}

/** What running an entry may change: form values count, which the markup does not show. */
export const snapshot = (page: Page): Promise<Snapshot> =>
	page.evaluate(() => {
		const body = document.body.cloneNode(true) as HTMLElement;
		for (const tip of body.querySelectorAll('[role="tooltip"]')) tip.remove();
		const root = document.documentElement;
		const fields = [...document.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>('input, select, textarea')].map((f) =>
			f instanceof HTMLInputElement && (f.type === 'checkbox' || f.type === 'radio') ? String(f.checked) : f.value
		);
		return {
			shown: JSON.stringify([body.innerHTML, [...root.attributes].map((a) => `${a.name}=${a.value}`), Object.entries(localStorage).sort(), fields]),
			calls: window.__fakeShell.commands().length
		};
	});

/** Waits until the page stops changing by itself. */
export async function settled(page: Page): Promise<Snapshot> {
	await page.mouse.move(1, 1);
	let last = await snapshot(page);
	for (let i = 0; i < 20; i++) {
		await page.waitForTimeout(120);
		const now = await snapshot(page);
		if (now.shown === last.shown && now.calls === last.calls) return now;
		last = now;
	}
	throw new Error('the page keeps changing by itself');
}

/** The palette's command entries: id, label, reason. */
export async function paletteCommands(page: Page) {
	await page.keyboard.press('Control+K');
	await page.waitForSelector('[data-testid="palette"]');
	const entries = await page.locator('[data-testid="palette"] [data-entry^="command:"]').evaluateAll((rows) =>
		rows.map((row) => ({
			key: row.getAttribute('data-entry')!,
			label: row.querySelector('.label')?.textContent ?? '',
			disabled: row.getAttribute('aria-disabled') === 'true',
			reason: row.querySelector('.reason')?.textContent?.trim() ?? ''
		}))
	);
	await page.keyboard.press('Escape');
	await page.waitForSelector('[data-testid="palette"]', { state: 'detached' });
	return entries;
}

/** A page walked in one state. */
export class Walker {
	/** Entries that neither changed anything nor carried a reason. */
	dead: string[] = [];
	page!: Page;
	#base = '';

	constructor(
		private readonly session: Session,
		readonly state: State
	) {}

	async start(): Promise<this> {
		this.page = await prepare(this.session, this.state);
		this.#base = (await snapshot(this.page)).shown;
		return this;
	}

	/**
	 * Runs `act` on the settled page and tells whether anything observable
	 * changed. Afterwards the page is back in its state: Escape closes what
	 * opened, else the page is loaded again.
	 */
	async changes(act: (page: Page) => Promise<void>): Promise<boolean> {
		const before = await snapshot(this.page);
		await act(this.page);
		const after = await settled(this.page);
		const changed = after.shown !== before.shown || after.calls !== before.calls;
		let now = after;
		for (let i = 0; i < 2 && changed && now.shown !== this.#base && !this.state.voice; i++) {
			await this.page.keyboard.press('Escape');
			now = await settled(this.page);
		}
		if (now.shown !== this.#base) await this.start();
		return changed;
	}
}
