/**
 * The state and rules of the login form: which ways in a server offers, the
 * preview of the typed address, the setup-token and invite-code check, the
 * pasted invitation link and the login itself. The form component only draws
 * this state and forwards the user's input.
 */
import type { ConnectRequest } from '$lib/bridge/api';
import type { InviteState, JoinPolicy, ResolvedLink, ServerPreview } from '$lib/bridge/views';
import type { AddInstancePresets } from '$lib/stores/ui.svelte';

export type Mode = 'login' | 'setup' | 'invite' | 'register';
export type { InviteState, JoinPolicy, ResolvedLink };
/** What a server tells before any login. */
export type InstanceInfo = ServerPreview;
export interface PassedCheck {
	mode: Mode;
	address: string;
	secret: string;
}
/** A saved login as the form compares it. */
export interface KnownLogin {
	server_url: string;
	username: string;
}

/** Milliseconds between the last change of the address and its preview. */
export const PREVIEW_DELAY_MS = 400;

export interface LoginFormDeps {
	joinPreview(serverUrl: string, invite: string | null): Promise<InstanceInfo>;
	joinCheckSetup(serverUrl: string, setupToken: string): Promise<unknown>;
	joinResolve(link: string): Promise<ResolvedLink>;
	connect(request: ConnectRequest): Promise<void>;
	isServerAddress(text: string): boolean;
	isInviteLink(text: string): boolean;
	errorText(error: unknown): string;
	joinFailed(error: string): string;
	logins(): KnownLogin[];
}

export const stripSlashes = (text: string) => text.replace(/\/+$/, '');

/** The error codes about the address alone: the typed password stays. */
const ADDRESS_FAILURES = new Set(['invalid_url', 'unreachable']);
const WHITE_SPACE = /[\s\u0085]/u;

function readsAsIpv6(text: string): boolean {
	if (!text.includes(':') || !/^[0-9a-f:.]+$/i.test(text)) return false;
	try {
		new URL(`http://[${text}]/`);
		return true;
	} catch {
		return false;
	}
}

/**
 * Whether the backend refuses the typed address before any request: empty
 * or with white space inside, a scheme other than http:// or https://, an
 * empty host, or a port that is not a number from 0 to 65535.
 */
export function addressRefused(typed: string): boolean {
	const text = stripSlashes(typed.replace(/^[\s\u0085]+|[\s\u0085]+$/gu, ''));
	if (text === '' || WHITE_SPACE.test(text)) return true;
	for (const prefix of ['https://', 'http://']) {
		if (text.length > prefix.length && text.slice(0, prefix.length).toLowerCase() === prefix) return false;
	}
	if (text.includes('://')) return true;
	const slash = text.indexOf('/');
	const site = slash < 0 ? text : text.slice(0, slash);
	if (readsAsIpv6(site)) return false;
	let host: string;
	let port: string | null = null;
	if (site.startsWith('[')) {
		const close = site.indexOf(']');
		host = close < 0 ? site.slice(1) : site.slice(1, close);
		if (close >= 0 && site[close + 1] === ':') port = site.slice(close + 2);
	} else {
		const colon = site.lastIndexOf(':');
		host = colon < 0 ? site : site.slice(0, colon);
		if (colon >= 0) port = site.slice(colon + 1);
	}
	if (host === '') return true;
	return port !== null && !(/^\+?[0-9]+$/.test(port) && Number(port.replace('+', '')) <= 65535);
}

/** The modes offered for a preview (none yet: login, invite, register). */
export function modesFor(preview: InstanceInfo | null): Mode[] {
	if (preview?.setup_required) return ['login', 'setup'];
	const modes: Mode[] = ['login', 'invite'];
	if (preview?.join_policy !== 'invite') modes.push('register');
	return modes;
}

/** The mode after the preview changed. */
export function correctedMode(mode: Mode, preview: InstanceInfo | null): Mode {
	const setup = preview?.setup_required ?? false;
	if (setup && (mode === 'invite' || mode === 'register')) return 'setup';
	if (!setup && mode === 'setup' && preview) return 'invite';
	if (mode === 'register' && preview?.join_policy === 'invite') return 'invite';
	return mode;
}

export class LoginForm {
	address = $state('');
	username = $state('');
	password = $state('');
	setupToken = $state('');
	invite = $state('');
	serverPassword = $state('');
	mode = $state<Mode>('login');
	remember = $state(true);
	busy = $state(false);
	/** A failure with the tab it came from: it shows on that tab only. */
	failure = $state.raw<{ mode: Mode; text: string } | null>(null);
	preview = $state.raw<InstanceInfo | null>(null);
	previewError = $state<string | null>(null);
	inviteState = $state<InviteState | null>(null);
	passed = $state.raw<PassedCheck | null>(null);

	#deps: LoginFormDeps;
	#previewTag = 0;
	#timer: ReturnType<typeof setTimeout> | undefined;
	#watched = '';

	constructor(deps: LoginFormDeps, presets: AddInstancePresets = {}) {
		this.#deps = deps;
		this.address = presets.serverUrl ?? '';
		this.username = presets.username ?? '';
		this.invite = presets.invite ?? '';
		this.mode = presets.invite ? 'invite' : presets.register ? 'register' : 'login';
	}

	// ---- derived ----

	/** The error text of the tab on show. */
	get error(): string | null {
		const f = this.failure;
		return f && f.mode === this.mode ? f.text : null;
	}
	set error(text: string | null) {
		this.failure = text === null ? null : { mode: this.mode, text };
	}

	get policy(): JoinPolicy | null {
		return this.preview?.join_policy ?? null;
	}
	get setupRequired(): boolean {
		return this.preview?.setup_required ?? false;
	}
	get registerAllowed(): boolean {
		return this.policy !== 'invite';
	}
	get modes(): Mode[] {
		return modesFor(this.preview);
	}
	get secret(): string {
		return (this.mode === 'setup' ? this.setupToken : this.invite).trim();
	}
	get checked(): boolean {
		const p = this.passed;
		return !!p && p.mode === this.mode && p.address === this.address.trim() && p.secret === this.secret;
	}
	get readyForCredentials(): boolean {
		return this.mode === 'login' || this.mode === 'register' || this.checked;
	}
	get existingLogin(): KnownLogin | null {
		const address = stripSlashes(this.address.trim());
		const username = this.username.trim();
		return this.#deps.logins().find((l) => l.server_url === address && l.username === username) ?? null;
	}
	/** Whether the server password field is shown. */
	get asksServerPassword(): boolean {
		return this.mode === 'register' && this.policy !== 'open';
	}

	// ---- preview ----

	/** Call whenever the address may have changed; starts or clears the preview. */
	addressChanged(): void {
		const address = this.address.trim();
		if (address === this.#watched) return;
		this.#watched = address;
		clearTimeout(this.#timer);
		const tag = ++this.#previewTag;
		if (!this.#deps.isServerAddress(address)) {
			this.preview = null;
			this.previewError = null;
			return;
		}
		this.#timer = setTimeout(() => {
			this.#deps.joinPreview(address, null).then(
				(info) => {
					if (tag !== this.#previewTag) return;
					this.#setPreview(info ?? null);
					this.previewError = null;
				},
				(error) => {
					if (tag !== this.#previewTag) return;
					this.#setPreview(null);
					this.previewError = this.#deps.errorText(error);
				}
			);
		}, PREVIEW_DELAY_MS);
	}

	#setPreview(info: InstanceInfo | null): void {
		this.preview = info;
		this.mode = correctedMode(this.mode, info);
	}

	/** Stops a waiting preview (the form goes away). */
	dispose(): void {
		clearTimeout(this.#timer);
		this.#previewTag++;
	}

	// ---- input ----

	setMode(mode: Mode): void {
		this.mode = mode;
	}
	inviteTyped(): void {
		this.inviteState = null;
	}
	/** "Change": back to the code or token step. */
	change(): void {
		this.passed = null;
		this.inviteState = null;
		this.error = null;
	}

	/** A paste into the address or code field; true when it was an invitation link and was taken over. */
	async paste(text: string): Promise<boolean> {
		if (!this.#deps.isInviteLink(text)) return false;
		this.error = null;
		try {
			const reply = await this.#deps.joinResolve(text.trim());
			this.address = reply.server_url;
			this.invite = reply.code;
			this.mode = 'invite';
			this.inviteState = reply.preview?.invite ?? null;
			this.passed = this.inviteState === 'valid' ? { mode: 'invite', address: reply.server_url, secret: reply.code } : null;
			this.addressChanged();
		} catch (error) {
			this.error = this.#deps.joinFailed(this.#deps.errorText(error));
		}
		return true;
	}

	// ---- submit ----

	/** Runs the check or the login; resolves true when a login succeeded. */
	async submit(): Promise<boolean> {
		if (this.busy) return false;
		if (this.readyForCredentials) return this.#login();
		await this.check();
		return false;
	}

	/** Refuses an address the backend would refuse, without a request; true when refused. */
	#refuseAddress(): boolean {
		if (!addressRefused(this.address)) return false;
		this.error = this.#deps.errorText({ code: 'invalid_url', detail: this.address });
		return true;
	}

	async check(): Promise<void> {
		this.error = null;
		this.inviteState = null;
		if (this.#refuseAddress()) return;
		this.busy = true;
		const mode = this.mode;
		const address = this.address.trim();
		const secret = this.secret;
		try {
			if (mode === 'setup') {
				await this.#deps.joinCheckSetup(address, secret);
			} else {
				const reply = await this.#deps.joinPreview(address, secret);
				const state: InviteState = reply?.invite ?? 'invalid';
				this.inviteState = state;
				if (state !== 'valid') return;
			}
			this.passed = { mode, address, secret };
		} catch (error) {
			this.error = this.#deps.errorText(error);
		} finally {
			this.busy = false;
		}
	}

	/** The arguments of `connect` for the form as it stands. */
	request(): ConnectRequest {
		const serverPassword = this.asksServerPassword && this.serverPassword !== '' ? this.serverPassword : null;
		return {
			serverUrl: this.address.trim(),
			username: this.username.trim(),
			password: this.password,
			register: this.mode !== 'login',
			setupToken: this.mode === 'setup' ? this.setupToken.trim() : null,
			invite: this.mode === 'invite' ? this.invite.trim() : null,
			serverPassword,
			remember: this.remember
		};
	}

	async #login(): Promise<boolean> {
		this.error = null;
		if (this.#refuseAddress()) return false;
		this.busy = true;
		const request = this.request();
		let keepPasswords = false;
		try {
			await this.#deps.connect(request);
			return true;
		} catch (error) {
			this.error = this.#deps.errorText(error);
			// only the address was wrong: the passwords typed still hold
			const code = (error as { code?: unknown } | null)?.code;
			keepPasswords = typeof code === 'string' && ADDRESS_FAILURES.has(code);
			return false;
		} finally {
			this.busy = false;
			if (!keepPasswords) {
				this.password = '';
				this.serverPassword = '';
			}
		}
	}
}
