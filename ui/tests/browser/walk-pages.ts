// The walk through the controls of the settings and administration pages,
// shared by their walk test files: signed in as the owner of a server with
// something on each page (roles, members, bans, invites, emoji, files, bots,
// sessions). A control passes when it is disabled with a reason the user can
// read (its tooltip, title or description) or when running it changes
// something observable: the page, a backend call, local storage, or the
// system's file chooser opening. The controls are read from the open page, so
// new ones are walked without editing the walk.
import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { limit } from '../machine';
import { expect } from 'vitest';
import type { ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, fileMeta, role, serverView, settings, voiceState } from '../unit/view-fixtures';
import { member } from './admin-fixtures';
import { answersOf, openShell, type Session } from './support';
import { settled, snapshot } from './walk-support';

const ALL = 2 ** 22 - 1;
const HOUR = 3_600_000;
const text = (id: number, name: string) => channel(id, name, { permissions: ALL, category: 10 });
const file = fileMeta;
const FILES = [file(31, 'ping.ogg', 'audio/ogg', 2000, 1), file(32, 'plan.pdf', 'application/pdf', 150000, 2)];
export const VIEW: ServerView = serverView({
	permissions: ALL,
	roles: [role(11, 'Mod', { color: '#123456', position: 2, permissions: 64 }), role(12, 'Gast', { position: 1 }), role(14, 'everyone', { permissions: 15 })],
	default_role: 14,
	manageable_roles: [11, 12, 14],
	categories: [category(10, 'Allgemein', [text(20, 'allgemein'), text(21, 'offtopic'), { ...text(22, 'Lobby'), kind: 'voice', voice_members: [2] }])],
	members: [
		member(1, 'anna', { display_name: 'Anna', owner: true, kick: 'is_self', ban: 'is_self', mute: 'is_self', move: 'is_self' }),
		member(2, 'bert', { roles: [14, 11] }),
		member(3, 'carla')
	],
	voice_states: { '2': voiceState() },
	bans: [{ user: 9, username: 'spam', actor: 1, reason: 'Werbung', created_ms: Date.now() - HOUR }],
	invites: [{ id: 70, prefix: 'ABCD', creator: 1, created_ms: Date.now() - HOUR, expires_ms: null, max_uses: 5, uses: 1, role: 12 }],
	emojis: [{ id: 60, name: 'kiesel', file: 51, animated: false, creator: 1 }],
	files: FILES,
	settings: settings({ description: 'Steine', default_channel: 20, max_emojis: 50, sounds: { mention: 31 } })
});
/** The fake shell's answers, as JSON text. */
export const REPLIES: Record<string, string> = answersOf({
	restore: [{ id: 1, server_url: 'https://a.example.org', username: 'anna', name: null, remembered: true }],
	get_state: VIEW,
	fetch_messages: [],
	moderation_log: [{ user: 2, username: 'bert', actor: 1, action: 'kick', reason: 'laut', created_ms: Date.now() - HOUR }],
	files_list: [
		{ ...FILES[0]!, usages: [{ type: 'server_sound' }] },
		{ ...FILES[1]!, usages: [] }
	],
	files_usage: { used_bytes: 152000, max_storage: 2000000 },
	// the program's own answer, captured by its command test
	bots_list: JSON.parse(readFileSync(new URL('../captured/bots_list.json', import.meta.url), 'utf8')),
	account_sessions: [
		{ id: 5, current: true, created_ms: Date.now() - HOUR },
		{ id: 6, current: false, created_ms: Date.now() - 2 * HOUR }
	],
	system_status: { autostart: false, hardwareAccelerationSupported: true, hardwareAccelerationActive: true, failedShortcuts: [], failedShortcutsReason: null },
	debug_log_status: { enabled: true, path: '/home/anna/.local/state/orvanta/debug.log', exists: true }
});

export interface Dialog {
	name: string;
	keys: string;
	root: string;
}
export const SETTINGS: Dialog = { name: 'settings', keys: 'Control+Comma', root: '[data-testid="settings"]' };
export const ADMINISTRATION: Dialog = { name: 'administration', keys: 'Control+Shift+Comma', root: '[data-testid="admin-view"]' };

/**
 * Disabled controls whose state explains itself, as "<page> › <control>",
 * with why.
 */
const SELF_EXPLAINED: Record<string, string> = {
	'Übersicht › Speichern': 'the form holds no change yet; "Ungespeicherte Änderungen" appears with the first one',
	'Übersicht › Verwerfen': 'the form holds no change yet; "Ungespeicherte Änderungen" appears with the first one',
	'Uploads › Speichern': 'the form holds no change yet; "Ungespeicherte Änderungen" appears with the first one',
	'Uploads › Verwerfen': 'the form holds no change yet; "Ungespeicherte Änderungen" appears with the first one',
	'Rollen › Rolle speichern': 'the role holds no change yet; "Ungespeicherte Änderungen" appears with the first one',
	'Rollen › Verwerfen': 'the role holds no change yet; "Ungespeicherte Änderungen" appears with the first one',
	'Übersicht › Passwort setzen': 'the empty field above it says "Mindestens 8 Zeichen"',
	'Tastenkürzel › Alle zurücksetzen': 'no key differs from its default, which every row shows',
	'System › Im Infobereich starten Beim Start mit dem System öffnet sich kein Fenster.': 'its description ties it to the switch above it, which is off'
};

/** The page's controls: what a user can press or choose. */
const CONTROLS = 'button, [role="switch"], [role="radio"], [role="checkbox"], input[type="checkbox"], input[type="radio"], select';

interface Control {
	label: string;
	disabled: boolean;
	select: boolean;
	/** Another option of a select, to choose. */
	other: string | null;
	/** The choice already made (a checked radio, the current item of a list): choosing it again changes nothing. */
	current: boolean;
	visible: boolean;
}

/** A walk of one dialog's pages, each opened afresh after a control changed it. */
class PageWalker {
	dead: string[] = [];
	page!: Page;
	#base = '';
	#chooser = false;

	constructor(
		private readonly session: Session,
		private readonly dialog: Dialog,
		readonly index: number
	) {}

	get body() {
		return this.page.locator(`${this.dialog.root} > .page`);
	}

	async start(): Promise<this> {
		const tp = await this.session.page('shell');
		await tp.page.addInitScript(() => {
			// effects the page does not show: a sound played, the browser's own message on a required field
			const w = window as any;
			w.__walkEffects = 0;
			const count = <T extends (...args: any[]) => any>(original: T) =>
				function (this: unknown, ...args: Parameters<T>) {
					w.__walkEffects++;
					return original.apply(this, args);
				};
			HTMLMediaElement.prototype.play = count(HTMLMediaElement.prototype.play);
			AudioScheduledSourceNode.prototype.start = count(AudioScheduledSourceNode.prototype.start);
			document.addEventListener('invalid', () => w.__walkEffects++, true);
		});
		const { page } = await openShell(this.session, {
			replies: REPLIES,
			languages: ['de-DE'],
			size: { width: 1200, height: 900 },
			ready: 'nav.navigator [data-channel="20"]'
		});
		this.page = page;
		page.removeAllListeners('filechooser');
		page.on('filechooser', () => (this.#chooser = true));
		await page.keyboard.press(this.dialog.keys);
		await page.locator(`${this.dialog.root} nav button`).nth(this.index).click();
		this.#base = (await settled(page)).shown;
		return this;
	}

	/** The name of the open page. */
	async pageName(): Promise<string> {
		return ((await this.page.locator(`${this.dialog.root} nav button[aria-current="page"]`).textContent()) ?? '').trim();
	}

	async controls(): Promise<Control[]> {
		return this.body.locator(CONTROLS).evaluateAll((all) =>
			all.map((c) => {
				const element = c as HTMLButtonElement | HTMLInputElement | HTMLSelectElement;
				const select = element instanceof HTMLSelectElement;
				const label =
					element.getAttribute('aria-label') ??
					(element.id ? document.querySelector(`label[for="${CSS.escape(element.id)}"]`)?.textContent : null) ??
					element.closest('label')?.textContent ??
					(select ? '' : element.textContent) ??
					'';
				const other = select ? ([...element.options].find((o) => !o.disabled && o.value !== element.value)?.value ?? null) : null;
				const box = element.getBoundingClientRect();
				const current =
					(element.getAttribute('role') === 'radio' && element.getAttribute('aria-checked') === 'true') ||
					(element instanceof HTMLInputElement && element.type === 'radio' && element.checked) ||
					(element.hasAttribute('aria-current') && element.getAttribute('aria-current') !== 'false') ||
					element.getAttribute('aria-selected') === 'true';
				return {
					current,
					label: label.replace(/\s+/g, ' ').trim(),
					disabled: element.disabled || element.getAttribute('aria-disabled') === 'true',
					select,
					other,
					visible: box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== 'hidden'
				};
			})
		);
	}

	/** The reason a user reads for a disabled control: its tooltip on hover, title or description. */
	async reason(index: number): Promise<string> {
		const control = this.body.locator(CONTROLS).nth(index);
		const named = await control.evaluate((c) => {
			const described = (c.getAttribute('aria-describedby') ?? '')
				.split(/\s+/)
				.map((id) => (id ? (document.getElementById(id)?.textContent ?? '') : ''))
				.join(' ');
			return [c.getAttribute('title'), c.getAttribute('aria-description'), c.parentElement?.getAttribute('title'), described].filter((t) => t && t.trim()).join(' ');
		});
		if (named.trim()) return named.trim();
		await control.scrollIntoViewIfNeeded();
		const box = await control.boundingBox();
		if (!box) return '';
		await this.page.mouse.move(1, 1);
		await this.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 3 });
		const tip = this.page.locator('.orvanta-tip[role="tooltip"]:not([hidden])');
		const shown = await tip.waitFor({ timeout: limit(1500) }).then(
			() => true,
			() => false
		);
		const said = shown ? ((await tip.textContent()) ?? '').trim() : '';
		await this.page.mouse.move(1, 1);
		return said;
	}

	/** Runs the control and tells whether anything observable changed; the page is opened afresh after a change. */
	async runs(index: number, control: Control): Promise<boolean> {
		const effects = () => this.page.evaluate(() => (window as any).__walkEffects as number);
		const before = await snapshot(this.page);
		const effectsBefore = await effects();
		this.#chooser = false;
		const target = this.body.locator(CONTROLS).nth(index);
		if (control.select) await target.selectOption(control.other!);
		else await target.click();
		const after = await settled(this.page);
		const changed = this.#chooser || after.shown !== before.shown || after.calls !== before.calls || (await effects()) !== effectsBefore;
		if (after.shown !== this.#base || this.#chooser) await this.start();
		return changed;
	}
}

/**
 * Walks every page of the dialog and gives the controls that neither changed
 * anything nor carried a reason. Controls of one label act alike (the rows of
 * a list, a key's slots): the first enabled and the first disabled one of each
 * label are walked, with the quoted names in labels left out.
 */
export async function walkDialog(session: Session, dialog: Dialog): Promise<string[]> {
	const first = await new PageWalker(session, dialog, 0).start();
	const pages = await first.page.locator(`${dialog.root} nav button`).count();
	expect(pages).toBeGreaterThan(3);
	const dead: string[] = [];
	let walked = 0;
	for (let index = 0; index < pages; index++) {
		const walker = index === 0 ? first : await new PageWalker(session, dialog, index).start();
		const seen = new Set<string>();
		const name = await walker.pageName();
		const controls = await walker.controls();
		for (const [i, control] of controls.entries()) {
			if (!control.visible) continue;
			const what = `${name} › ${control.label || `control ${i + 1}`}`;
			const kind = `${control.label.replace(/[„“"«][^“”"»]*[“”"»]/g, '…')} ${control.disabled}`;
			if (seen.has(kind)) continue;
			seen.add(kind);
			walked++;
			if (control.disabled) {
				if (!(await walker.reason(i)) && !SELF_EXPLAINED[what]) dead.push(`${what} is disabled without a reason`);
				continue;
			}
			if (control.select && control.other === null) continue;
			if (!(await walker.runs(i, control)) && !control.current) dead.push(`${what} did nothing`);
		}
	}
	expect(walked).toBeGreaterThan(pages);
	return dead;
}
