/**
 * The rules the in-page demo backend decides with: server addresses, the kind
 * of server an address stands for, invite codes and links, registration, and
 * the mentions of a message text.
 */
import type { UiError, UiErrorCode } from './core';
import { isServerAddress } from './constants';

/** Characters of an invite code: digits and upper-case letters without I, L, O and U. */
export const INVITE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
export const DEMO_SERVER_PASSWORD = 'kalmuse';
export const DEMO_SETUP_TOKEN = 'kalmuse-start';
export const DEMO_ACCOUNT_PASSWORD = 'hund-laternen';

export const uiError = (code: UiErrorCode, detail: string | null = null): UiError => ({ code, detail });

/** Trims, drops trailing "/" and puts "https://" in front of an address without scheme. */
export function normaliseServerAddress(text: string): string {
	const trimmed = text.trim().replace(/\/+$/, '');
	if (!isServerAddress(trimmed)) throw uiError('invalid_url', text);
	return /^https?:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
}

function hostOf(address: string): string {
	try {
		return new URL(address).hostname;
	} catch {
		return address;
	}
}

/** The name a demo server gets from its address. */
export function serverNameFrom(address: string): string {
	const host = hostOf(address);
	const labels = host.split('.').filter((label) => label !== '');
	if (labels.length === 0 || /^[0-9.:]+$/.test(host) || host.toLowerCase() === 'localhost') return 'Orvanta Demo';
	const label = labels.length === 1 ? labels[0] : labels[labels.length - 2];
	return label.charAt(0).toUpperCase() + label.slice(1);
}

export type JoinPolicy = 'open' | 'password' | 'invite';

export function joinPolicyFrom(address: string): JoinPolicy {
	const lower = address.toLowerCase();
	if (lower.includes('open')) return 'open';
	if (lower.includes('pass')) return 'password';
	return 'invite';
}

export function setupRequiredFrom(address: string): boolean {
	const lower = address.toLowerCase();
	return lower.includes('new') || lower.includes('neu');
}

/** The invite code a typed text stands for, or null. */
export function normaliseInviteCode(text: string): string | null {
	const code = text
		.replace(/[-\s]/g, '')
		.toUpperCase()
		.replace(/O/g, '0')
		.replace(/[IL]/g, '1');
	if (code.length !== 10) return null;
	for (const ch of code) if (!INVITE_ALPHABET.includes(ch)) return null;
	return code;
}

export const isExpiredCode = (code: string) => code.startsWith('Z');

export interface InviteLink {
	/** "http" or "https" for a browser link, null for a client link. */
	scheme: string | null;
	authority: string;
	code: string;
}

const CLIENT_LINK = /^orvanta:\/\/join\/([^/\s]+)\/([^/\s]+)\/?$/i;
const BROWSER_LINK = /^(https?):\/\/([^/\s]+)\/invite\/([^/\s]+)\/?$/i;

/** Reads an invite link; null when it is none or its code does not normalise. */
export function parseInviteLink(text: string): InviteLink | null {
	const trimmed = text.trim();
	let scheme: string | null = null;
	let authority: string;
	let raw: string;
	const client = CLIENT_LINK.exec(trimmed);
	if (client) {
		[, authority, raw] = client;
	} else {
		const browser = BROWSER_LINK.exec(trimmed);
		if (!browser) return null;
		scheme = browser[1].toLowerCase();
		[, , authority, raw] = browser;
	}
	const code = normaliseInviteCode(raw);
	return code === null ? null : { scheme, authority, code };
}

/** Address of the server an invite link points to. */
export function linkServerAddress(link: InviteLink): string {
	if (link.scheme) return `${link.scheme}://${link.authority}`;
	const local = ['localhost', '127.', '10.', '192.168.', '[::1]'].some((p) => link.authority.toLowerCase().startsWith(p));
	return `${local ? 'http' : 'https'}://${link.authority}`;
}

/**
 * Whether a registration without setup may go ahead on the address; throws the
 * refusal otherwise.
 */
export function checkRegistration(address: string, invite: string | null | undefined, serverPassword: string | null | undefined): void {
	if (invite) {
		const code = normaliseInviteCode(invite);
		if (code === null) throw uiError('invite_invalid', invite);
		if (isExpiredCode(code)) throw uiError('invite_expired', invite);
		return;
	}
	const policy = joinPolicyFrom(address);
	if (policy === 'open') return;
	if (policy === 'password' && serverPassword) {
		if (serverPassword === DEMO_SERVER_PASSWORD) return;
		throw uiError('server_password_wrong');
	}
	throw uiError('registration_closed');
}

/**
 * The text with every code span (a run of backticks up to the next run of the
 * same length) replaced by one space, so that nothing inside code counts.
 */
export function withoutCodeSpans(text: string): string {
	let out = '';
	let i = 0;
	while (i < text.length) {
		if (text[i] !== '`') {
			out += text[i++];
			continue;
		}
		let n = 0;
		while (text[i + n] === '`') n++;
		// the closing run must have exactly n backticks
		let close = -1;
		for (let j = i + n; j < text.length; ) {
			if (text[j] !== '`') {
				j++;
				continue;
			}
			let m = 0;
			while (text[j + m] === '`') m++;
			if (m === n) {
				close = j;
				break;
			}
			j += m;
		}
		if (close < 0) {
			out += text.slice(i, i + n);
			i += n;
		} else {
			out += ' ';
			i = close + n;
		}
	}
	return out;
}

/** The decimal user ids of the mention tokens outside code spans, without repeats, in order. */
export function mentionedUsers(text: string): string[] {
	const seen: string[] = [];
	for (const match of withoutCodeSpans(text).matchAll(/<@([0-9]+)>/g)) {
		const id = BigInt(match[1]).toString();
		if (!seen.includes(id)) seen.push(id);
	}
	return seen;
}

/** "@everyone" outside code spans, not glued to a letter, digit or "_" on either side. */
export function mentionsEveryone(text: string): boolean {
	return /(?<![\p{L}\p{N}_])@everyone(?![\p{L}\p{N}_])/u.test(withoutCodeSpans(text));
}

/** Emoji and bot names. */
export const EMOJI_NAME = /^[a-z0-9_]{2,32}$/;
export const BOT_NAME = /^[a-z0-9_.-]{2,32}$/;
