/**
 * The composer's send step and the small rules of the message log.
 */
import { memberName } from '$lib/bridge/constants';
import type { Id } from '$lib/bridge/json';
import type { Member } from '$lib/stores/client.svelte';
import type { AttachmentQueue } from './attachments.svelte';
import { encodeCustomEmoji, encodeMentions } from './markup';

export const MAX_MESSAGE_LENGTH = 4000;
export const COUNTER_FROM = 3200;
export const GROUP_GAP_MS = 300_000;
export const STICK_DISTANCE = 40;

/** The stored form of a typed text: mentions first, then custom emoji; "" for a text of only blanks. */
export function encodeContent(text: string, members: readonly Member[], emojis: readonly { id: Id; name: string }[]): string {
	if (text.trim() === '') return '';
	const byName = new Map(members.map((m) => [m.username.toLowerCase(), m.user]));
	return encodeCustomEmoji(
		encodeMentions(text, (name) => byName.get(name)),
		emojis
	);
}

export type SendOutcome = { sent: true } | { sent: false; error: string | null };

/**
 * Sends the text with the queue's files. Waits for running uploads first. When
 * an upload fails during that wait nothing goes out: text and files stay in the
 * composer and the failure is returned, so no attachment is silently dropped.
 */
export async function submit(
	text: string,
	queue: AttachmentQueue,
	encode: (text: string) => string,
	send: (content: string, attachments: Id[]) => Promise<unknown>,
	errorText: (error: unknown) => string
): Promise<SendOutcome> {
	if ((text.trim() === '' && queue.items.length === 0) || queue.failed) return { sent: false, error: null };
	await queue.settled();
	const failed = queue.items.find((i) => i.error !== null);
	if (failed) return { sent: false, error: failed.error };
	const ids = queue.items.flatMap((i) => (i.id === null ? [] : [i.id]));
	if (text.trim() === '' && ids.length === 0) return { sent: false, error: null };
	try {
		await send(text.trim() === '' ? '' : encode(text), ids);
	} catch (error) {
		return { sent: false, error: errorText(error) };
	}
	queue.sent();
	return { sent: true };
}

/** Whether a message sits under the previous one's header: same author, same local day, under 5 minutes apart. */
export function grouped(
	previous: { author: Id; timestamp_ms: number } | undefined,
	message: { author: Id; timestamp_ms: number }
): boolean {
	if (!previous || String(previous.author) !== String(message.author)) return false;
	const gap = message.timestamp_ms - previous.timestamp_ms;
	return gap >= 0 && gap < GROUP_GAP_MS && sameDay(previous.timestamp_ms, message.timestamp_ms);
}

export function sameDay(a: number, b: number): boolean {
	const x = new Date(a);
	const y = new Date(b);
	return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

/**
 * Names for a reaction's label: the first three users (the own user as
 * `you`), and how many more reacted.
 */
export function reactionNames(
	users: readonly Id[],
	me: Id | null,
	member: (user: Id) => Member | undefined,
	you: string,
	unknown: string
): { names: string[]; more: number } {
	const names = users.slice(0, 3).map((u) => {
		if (me !== null && String(u) === String(me)) return you;
		const m = member(u);
		return m ? memberName(m) : unknown;
	});
	return { names, more: Math.max(0, users.length - 3) };
}
