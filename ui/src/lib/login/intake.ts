/**
 * Invitation links that reach the program from outside, and the confirmed
 * sign-out of a login.
 */
import type { InstanceId } from '$lib/bridge/api';
import type { AddInstancePresets, ConfirmRequest, NoticeKind } from '$lib/stores/ui.svelte';
import { stripSlashes, type ResolvedLink } from './form.svelte';

export interface Login {
	info: { id: InstanceId; server_url: string; username: string };
}

export interface IntakeDeps {
	joinTake(): Promise<unknown>;
	joinResolve(link: string): Promise<ResolvedLink>;
	onJoinLink(handler: () => void): void;
	logins(): Login[];
	open(instance: InstanceId): void;
	addInstance(presets: AddInstancePresets): void;
	notify(text: string, kind: NoticeKind): void;
	translate(key: string, values?: Record<string, unknown>): string;
	errorText(error: unknown): string;
}

const sameServer = (a: string, b: string) => stripSlashes(a).toLowerCase() === stripSlashes(b).toLowerCase();

/** Handles one link: opens a matching login, else the add-instance dialog for it. */
export async function handleLink(deps: IntakeDeps, link: string): Promise<void> {
	let reply: ResolvedLink;
	try {
		reply = await deps.joinResolve(link);
	} catch (error) {
		deps.notify(deps.translate('join.failed', { error: deps.errorText(error) }), 'danger');
		return;
	}
	const login = deps.logins().find((l) => sameServer(l.info.server_url, reply.server_url));
	if (login) {
		deps.open(login.info.id);
		deps.notify(
			deps.translate('join.alreadyMember', { name: reply.preview?.name ?? reply.server_url, username: login.info.username }),
			'info'
		);
		return;
	}
	deps.addInstance({ serverUrl: reply.server_url, invite: reply.code, register: true });
}

/** Takes the queued links once, one after another. */
export async function takeLinks(deps: IntakeDeps): Promise<void> {
	let links: unknown;
	try {
		links = await deps.joinTake();
	} catch (error) {
		deps.notify(deps.translate('join.failed', { error: deps.errorText(error) }), 'danger');
		return;
	}
	if (!Array.isArray(links)) return;
	for (const link of links) {
		if (typeof link === 'string') await handleLink(deps, link);
	}
}

/** Starts the intake: every join event takes the queued links, and they are taken once now. */
export function startLinkIntake(deps: IntakeDeps): Promise<void> {
	deps.onJoinLink(() => void takeLinks(deps));
	return takeLinks(deps);
}

export interface SignOutDeps {
	find(instance: InstanceId): { name: string; username: string } | null;
	ask(request: ConfirmRequest): Promise<boolean>;
	logout(instance: InstanceId): Promise<void>;
	notify(text: string, kind: NoticeKind): void;
	translate(key: string, values?: Record<string, unknown>): string;
	errorText(error: unknown): string;
}

/** Asks, then removes the login from this device. */
export async function signOut(deps: SignOutDeps, instance: InstanceId): Promise<void> {
	const login = deps.find(instance);
	if (!login) return;
	const yes = await deps.ask({
		title: deps.translate('logout.title', { name: login.name }),
		body: deps.translate('logout.body', { username: login.username }),
		confirm: deps.translate('logout.confirm'),
		danger: true
	});
	if (!yes) return;
	try {
		await deps.logout(instance);
		deps.notify(deps.translate('logout.done', { name: login.name }), 'info');
	} catch (error) {
		deps.notify(deps.errorText(error), 'danger');
	}
}

/** The first-login picture: 252 tiles in 14 columns from a fixed pseudo-random sequence. */
export interface Tile {
	/** A palette index (0–9), a surface shade (1–4) or the accent. */
	color: { palette: number } | { surface: number } | 'accent';
	tilt: number;
	opacity: number;
}
export const MOSAIC_TILES = 252;
export const MOSAIC_COLUMNS = 14;
const MODULUS = 2147483647;

export function mosaic(): Tile[] {
	let state = 7;
	const next = () => {
		state = (state * 16807) % MODULUS;
		return state / MODULUS;
	};
	const tiles: Tile[] = [];
	for (let i = 0; i < MOSAIC_TILES; i++) {
		const r = next();
		const color = r < 0.07 ? { palette: Math.floor(next() * 10) } : { surface: 1 + Math.floor(next() * 4) };
		const tilt = (next() - 0.5) * 5;
		const lift = next();
		tiles.push({ color, tilt, opacity: 0.55 + lift * 0.45 });
	}
	tiles[163] = { color: 'accent', tilt: -7, opacity: 1 };
	return tiles;
}
