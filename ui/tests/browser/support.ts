// Launching Debian's Chromium for the browser tests (never a downloaded browser).
//
// Opening a page is the slow part of a Chromium start here (a renderer process
// per page), so each test file keeps one page per kind ("shell": with the fake
// shell injected, "plain": an ordinary browser) and navigates it per case. What
// a case needs before the page's scripts run (system languages, local storage)
// travels in the "__setup" query parameter and is applied by an init script.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { inject } from 'vitest';
import type { CommandName, CommandReplies, PageEventName, PageEvents, ServerView } from '../../src/lib/bridge/commands.gen';
import { stringifyJson, type JsonValue } from '../../src/lib/bridge/json';
import { limit } from '../machine';

const CHROMIUM = process.env.ORVANTA_CHROMIUM ?? '/usr/bin/chromium';
const fakeShell = readFileSync(fileURLToPath(new URL('./fake-shell.js', import.meta.url)), 'utf8');

/** Applies the case's setup before any script of the page runs, and probes the first frame. */
const SETUP = `(() => {
	const raw = new URLSearchParams(location.search).get('__setup');
	const setup = raw ? JSON.parse(raw) : {};
	if (setup.languages) {
		Object.defineProperty(Navigator.prototype, 'languages', { get: () => setup.languages, configurable: true });
		Object.defineProperty(Navigator.prototype, 'language', { get: () => setup.languages[0], configurable: true });
	}
	// a plain reload (no setup in the address) keeps what the page stored
	if (raw) {
		try { localStorage.clear(); } catch (e) {}
		for (const [key, value] of Object.entries(setup.storage || {})) localStorage.setItem(key, value);
	}
	const snapshot = () => {
		const root = document.documentElement;
		return {
			theme: root.dataset.theme ?? null,
			density: root.dataset.density ?? null,
			fontScale: root.style.getPropertyValue('--font-scale') || null
		};
	};
	// the appearance as the first module preload or style sheet is parsed, and at the first frame
	window.__atFirstLink = null;
	window.__firstFrame = null;
	const observer = new MutationObserver((records) => {
		for (const record of records) {
			for (const node of record.addedNodes) {
				if (node.nodeName === 'LINK' && node.rel !== 'icon') {
					window.__atFirstLink = snapshot();
					observer.disconnect();
					return;
				}
			}
		}
	});
	observer.observe(document, { childList: true, subtree: true });
	requestAnimationFrame(() => {
		window.__firstFrame = snapshot();
	});
})();`;

export const origin = () => inject('origin');

export type Kind = 'shell' | 'plain';

export interface Setup {
	/** Overrides navigator.languages / navigator.language. */
	languages?: string[];
	/** Local storage entries present before the page's scripts run (storage is emptied first). */
	storage?: Record<string, string>;
	/** The system colour scheme. */
	colorScheme?: 'light' | 'dark';
}

export interface TestPage {
	page: Page;
	/** Uncaught page errors since the last visit. */
	errors: Error[];
	/** Requests since the last visit that left the test server's origin. */
	foreign: string[];
	/** Console lines since the last visit. */
	console: string[];
}

export interface Session {
	browser: Browser;
	page(kind: Kind): Promise<TestPage>;
	close(): Promise<void>;
}

export interface LaunchOptions {
	/** Chromium's built-in camera and screen in place of real capture, granted without a prompt. */
	fakeMedia?: boolean;
}

const FAKE_MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--auto-select-desktop-capture-source=Entire screen'];

export async function launch(options: LaunchOptions = {}): Promise<Session> {
	// playwright starts Chromium with a fresh temporary profile of its own
	const browser = await chromium.launch({
		executablePath: CHROMIUM,
		headless: true,
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-dev-shm-usage',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
			'--no-first-run',
			...(options.fakeMedia ? FAKE_MEDIA : [])
		]
	});
	const pages = new Map<Kind, Promise<TestPage>>();
	const contexts: BrowserContext[] = [];
	const open = async (kind: Kind): Promise<TestPage> => {
		const context = await browser.newContext({ timezoneId: 'Europe/Berlin' });
		contexts.push(context);
		// a wait for an element or an event ends a test only when it never comes
		context.setDefaultTimeout(limit(30_000));
		await context.addInitScript({ content: SETUP });
		if (kind === 'shell') await context.addInitScript({ content: fakeShell });
		const page = await context.newPage();
		const tp: TestPage = { page, errors: [], foreign: [], console: [] };
		page.on('pageerror', (error) => tp.errors.push(error));
		page.on('console', (message) => tp.console.push(message.text()));
		page.on('request', (request) => {
			const url = request.url();
			if (!url.startsWith(origin() + '/') && !url.startsWith('data:')) tp.foreign.push(url);
		});
		return tp;
	};
	return {
		browser,
		page(kind) {
			if (!pages.has(kind)) pages.set(kind, open(kind));
			return pages.get(kind)!;
		},
		async close() {
			for (const context of contexts) await context.close();
			await browser.close();
		}
	};
}

/** Navigates the session's page of `kind` to `path` with the case's setup. */
export async function visit(session: Session, kind: Kind, path: string, setup: Setup = {}): Promise<TestPage> {
	const tp = await session.page(kind);
	tp.errors.length = 0;
	tp.foreign.length = 0;
	tp.console.length = 0;
	await tp.page.emulateMedia({ colorScheme: setup.colorScheme ?? 'dark' });
	const query = `__setup=${encodeURIComponent(JSON.stringify({ languages: setup.languages, storage: setup.storage }))}`;
	await tp.page.goto(`${origin()}${path}${path.includes('?') ? '&' : '?'}${query}`, { waitUntil: 'domcontentloaded' });
	return tp;
}

/** Opens the module harness page and waits until its modules are loaded. */
export async function visitHarness(session: Session, kind: Kind, setup: Setup = {}): Promise<TestPage> {
	const tp = await visit(session, kind, '/__harness/', setup);
	await tp.page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
	return tp;
}

/** Waits until every animation of the element has finished, so that its boxes are where they stay. */
export async function animationsDone(element: Locator): Promise<void> {
	await element.evaluate((e) => Promise.all(e.getAnimations().map((a) => a.finished)));
}

/** Signs in to the demo backend from its login screen and waits for `ready` (by default the message field). */
export async function signInToDemo(page: Page, ready = '[data-testid="stage"] textarea'): Promise<void> {
	await page.waitForSelector('input[name="address"]');
	await page.fill('input[name="address"]', 'kiesel.org');
	await page.fill('input[name="username"]', 'ada');
	await page.fill('input[name="password"]', 'pw');
	await page.press('input[name="password"]', 'Enter');
	await page.waitForSelector(ready);
}

/** One reply of the fake shell, as `__fakeShell.setReply` takes it. */
export interface FakeReply {
	ok?: boolean;
	json?: string;
	bytes?: number[];
	transportError?: string;
}

/** One command call the fake shell recorded. */
export interface FakeCall {
	/** A backend command, or one of a shell facility's ("plugin:updater|check"). */
	command: CommandName | `plugin:${string}`;
	/** The JSON arguments as sent, null for a raw body. */
	body: string | null;
	bytes: Uint8Array | null;
	blob: Blob | null;
	headers: Record<string, string> | null;
}

/**
 * The fake shell (fake-shell.js) as the page's scripts reach it: the one way
 * a test's page-side function gives answers, emits events and reads calls,
 * as `window.__fakeShell`.
 */
export interface FakeShell {
	readonly calls: FakeCall[];
	/** The reply of a command, or replies answering the calls in turn (the last repeats). */
	setReply(command: CommandName, ...replies: FakeReply[]): void;
	reset(): void;
	hold(command: CommandName): void;
	release(command: CommandName): void;
	refuseListen(on: boolean): void;
	listenerCount(event: string): number;
	/** Delivers an event with its payload as JSON text; see `eventText`. */
	emit(event: PageEventName | 'window:resized' | 'window:focus' | 'window:blur', payloadJson: string): Promise<void>;
	channelSend(id: number, index: number, message: string | number[] | Uint8Array): void;
	channelIds(): number[];
	/** Calls other than debug-log writes. */
	commands(): FakeCall[];
	logs(): { level: string; message: string }[];
}

declare global {
	interface Window {
		readonly __fakeShell: FakeShell;
	}
}

/** A backend event's payload as the shell hands it over: JSON text of the type the backend writes. */
export const eventText = <E extends PageEventName>(_event: E, payload: PageEvents[E]): string => stringifyJson(payload as JsonValue);

/** A command's answer: its value as JSON text, one reply, or replies that answer the calls in turn (the last repeats). */
export type Answer = string | FakeReply | FakeReply[];

export interface ShellOptions extends Setup {
	/** The server's view answering `get_state`. */
	view?: ServerView;
	/** Answers of further commands; they take the place of those above. */
	replies?: Record<string, Answer>;
	/** Opened on anna's saved login (the default), or on the list of logins. */
	signedIn?: boolean;
	/** The window's size. */
	size?: { width: number; height: number };
	/** What shows once the page is open; the stage by default. */
	ready?: string;
}

export const ACTIVE_LOGIN = 'https://a.example.org|anna';

const SAVED_LOGINS = '[{"id":1,"server_url":"https://a.example.org","username":"anna","name":null,"remembered":true}]';

/** Answers given as the values the backend resolves the commands with, written as JSON text. */
export const answersOf = (values: { [C in CommandName]?: CommandReplies[C] }): Record<string, string> =>
	Object.fromEntries(Object.entries(values).map(([command, value]) => [command, stringifyJson(value as JsonValue)]));

/** The script that gives the fake shell of a page its answers. */
const answering = new WeakMap<Page, { dispose(): Promise<void> }>();

const asReplies = (answer: Answer): FakeReply[] =>
	typeof answer === 'string' ? [{ ok: true, json: answer }] : Array.isArray(answer) ? answer : [answer];

/**
 * The shell's page with the fake shell answering: anna's one saved login on
 * a.example.org, whose server shows `view` and has no messages, and the
 * further `replies`; they stay for reloads, until the page is opened so again.
 */
export async function openShell(session: Session, options: ShellOptions = {}): Promise<TestPage> {
	const answers: Record<string, FakeReply[]> = { restore: asReplies(SAVED_LOGINS), fetch_messages: asReplies('[]') };
	if (options.view !== undefined) {
		answers.get_state = asReplies(stringifyJson(options.view as unknown as JsonValue));
	}
	for (const [command, answer] of Object.entries(options.replies ?? {})) answers[command] = asReplies(answer);
	const tp = await session.page('shell');
	await answering.get(tp.page)?.dispose();
	answering.set(
		tp.page,
		await tp.page.addInitScript((answers) => {
			const fake = window.__fakeShell;
			for (const [command, replies] of Object.entries(answers)) fake.setReply(command as CommandName, ...replies);
		}, answers)
	);
	if (options.size) await tp.page.setViewportSize(options.size);
	const storage = options.signedIn === false ? (options.storage ?? {}) : { 'orvanta.active': ACTIVE_LOGIN, ...options.storage };
	const visited = await visit(session, 'shell', '/', {
		languages: options.languages ?? ['en-US'],
		colorScheme: options.colorScheme,
		storage
	});
	await visited.page.waitForSelector(options.ready ?? '[data-testid="stage"]');
	return visited;
}
