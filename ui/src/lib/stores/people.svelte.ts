/**
 * What the user sets for other members on this device: the playback volume,
 * "mute for me" and a local alias, kept in the settings section "people" under
 * "<server address as entered>#<user id>" with only what differs from the
 * defaults. The voice session plays each member with the gain made from these.
 */
import type { InstanceId } from '$lib/bridge/api';
import { idText, isJsonObject, type Id } from '$lib/bridge/json';

export const PEOPLE_SECTION = 'people';
export const ALIAS_MAX = 32;
export const VOLUME_MAX = 2;

export interface PersonSettings {
	/** 0..2, 1 is unchanged. */
	volume: number;
	muted: boolean;
	alias: string | null;
}

export const PERSON_DEFAULTS: PersonSettings = { volume: 1, muted: false, alias: null };
const NO_ALIASES: ReadonlyMap<string, string> = new Map();

/** An entry as stored, read back under the reading rules. */
export function readPerson(entry: unknown): PersonSettings {
	const e: Record<string, unknown> = isJsonObject(entry) ? entry : {};
	const volume = typeof e.volume === 'number' && Number.isFinite(e.volume) ? Math.min(VOLUME_MAX, Math.max(0, e.volume)) : 1;
	const alias = typeof e.alias === 'string' && e.alias.trim() !== '' ? e.alias.trim().slice(0, ALIAS_MAX) : null;
	return { volume, muted: e.muted === true, alias };
}

/** The stored form of the settings: only non-default values; null when nothing is left. */
export function personEntry(settings: PersonSettings): Record<string, unknown> | null {
	const entry: Record<string, unknown> = {};
	if (settings.volume !== 1) entry.volume = settings.volume;
	if (settings.muted) entry.muted = true;
	const alias = (settings.alias ?? '').trim().slice(0, ALIAS_MAX);
	if (alias !== '') entry.alias = alias;
	return Object.keys(entry).length > 0 ? entry : null;
}

/** The playback gain of a member: silent when muted for me, else the volume. */
export const gainOf = (settings: PersonSettings): number => (settings.muted ? 0 : settings.volume);

export interface PeopleDeps {
	/** The "people" section as loaded. */
	section: () => Record<string, unknown> | undefined;
	write: (values: Record<string, unknown>) => Promise<void>;
	/** The server address of an instance as it was entered, when the instance is known. */
	address: (instance: InstanceId) => string | undefined;
	/** The members of the instance's view. */
	members: (instance: InstanceId) => readonly { user: Id }[];
	/** The running voice session's instance and channel. */
	session: () => { instance: InstanceId; channel: Id } | null;
}

export class PeopleStore {
	#deps: PeopleDeps;
	#aliases: { section: Record<string, unknown> | undefined; instance: InstanceId; map: ReadonlyMap<string, string> } | null = null;

	constructor(deps: PeopleDeps) {
		this.#deps = deps;
	}

	key(instance: InstanceId, user: Id): string {
		return `${this.#prefix(instance)}${idText(user)}`;
	}

	/** What the keys of an instance's members start with. */
	#prefix(instance: InstanceId): string {
		return `${this.#deps.address(instance) ?? String(instance)}#`;
	}

	/**
	 * The local aliases of an instance's members, by user id. Made once per
	 * loaded "people" section and instance, so naming every member of a long
	 * list looks each one up in a map.
	 */
	aliases(instance: InstanceId | null): ReadonlyMap<string, string> {
		if (instance === null) return NO_ALIASES;
		const section = this.#deps.section();
		const made = this.#aliases;
		if (made && made.section === section && made.instance === instance) return made.map;
		const prefix = this.#prefix(instance);
		const map = new Map<string, string>();
		for (const [key, entry] of Object.entries(section ?? {})) {
			if (!key.startsWith(prefix)) continue;
			const alias = readPerson(entry).alias;
			if (alias !== null) map.set(key.slice(prefix.length), alias);
		}
		this.#aliases = { section, instance, map };
		return map;
	}

	get(instance: InstanceId | null, user: Id): PersonSettings {
		if (instance === null) return { ...PERSON_DEFAULTS };
		return readPerson(this.#deps.section()?.[this.key(instance, user)]);
	}

	/** Merges a change into the member's settings and writes the entry (null removes it). */
	set(instance: InstanceId, user: Id, change: Partial<PersonSettings>): Promise<void> {
		const next = { ...this.get(instance, user), ...change };
		return this.#deps.write({ [this.key(instance, user)]: personEntry(next) });
	}

	/** [user, gain] for the instance's members whose gain is not 1. */
	gains(instance: InstanceId): [Id, number][] {
		const pairs: [Id, number][] = [];
		for (const member of this.#deps.members(instance)) {
			const gain = gainOf(this.get(instance, member.user));
			if (gain !== 1) pairs.push([member.user, gain]);
		}
		return pairs;
	}

	get session(): { instance: InstanceId; channel: Id } | null {
		return this.#deps.session();
	}

	get sessionKey(): string | null {
		const session = this.#deps.session();
		return session ? `${session.instance}:${idText(session.channel)}` : null;
	}
}

/**
 * Sends the session instance's playback gains whenever the session, the
 * people settings or the instance's members change while a session runs;
 * the same list is not sent twice in a row. Returns the function that stops following.
 */
export function followVolumes(people: PeopleStore, send: (pairs: [Id, number][]) => Promise<unknown>): () => void {
	let last: string | null = null;
	return $effect.root(() => {
		$effect(() => {
			const key = people.sessionKey;
			const session = key === null ? null : people.session;
			if (key === null || !session) {
				last = null;
				return;
			}
			const pairs = people.gains(session.instance);
			const text = `${key}|${pairs.map(([user, gain]) => `${idText(user)}=${gain}`).join(',')}`;
			if (text === last) return;
			last = text;
			send(pairs).catch(() => {});
		});
	});
}
