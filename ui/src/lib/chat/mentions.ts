/**
 * The mention list of the composer: which "@" the caret is completing, the
 * members offered for it, and the text after choosing one.
 */
import { memberName } from '$lib/bridge/constants';
import type { Member } from '$lib/stores/client.svelte';

export const MAX_SUGGESTIONS = 8;

/** The "@" being typed before the caret: its position and the lower-cased query, or null. */
export function mentionQuery(text: string, caret: number): { at: number; query: string } | null {
	const before = text.slice(0, caret);
	const match = /(^|\s)@([\p{L}\p{N}_.-]{0,32})$/u.exec(before);
	if (!match) return null;
	return { at: caret - match[2].length - 1, query: match[2].toLowerCase() };
}

export type Suggestion = { member: Member } | { everyone: true };

/** Members other than the user matching the query (start before contains), then "@everyone" when allowed. */
export function suggestions(query: string, members: readonly Member[], me: unknown, everyoneAllowed: boolean, locale: string): Suggestion[] {
	const ranked: { member: Member; rank: number; name: string }[] = [];
	for (const member of members) {
		if (String(member.user) === String(me)) continue;
		const user = member.username.toLowerCase();
		const display = (member.display_name ?? '').toLowerCase();
		const rank = user.startsWith(query) || display.startsWith(query) ? 0 : user.includes(query) || display.includes(query) ? 1 : -1;
		if (rank >= 0) ranked.push({ member, rank, name: memberName(member) });
	}
	const collator = new Intl.Collator(locale);
	ranked.sort((a, b) => a.rank - b.rank || collator.compare(a.name, b.name));
	const list: Suggestion[] = ranked.slice(0, MAX_SUGGESTIONS).map((r) => ({ member: r.member }));
	if (everyoneAllowed && 'everyone'.startsWith(query)) list.push({ everyone: true });
	return list;
}

/** Replaces "@query" with the chosen name and one blank (unless one follows already). */
export function insertMention(text: string, at: number, caret: number, name: string): { text: string; caret: number } {
	const after = text.slice(caret);
	const blank = after.startsWith(' ') ? '' : ' ';
	const inserted = `@${name}${blank}`;
	return { text: text.slice(0, at) + inserted + after, caret: at + inserted.length + (blank ? 0 : 1) };
}

/** Puts a picked emoji's text at the selection, with a blank before ":name:" right after a word. */
export function insertEmoji(text: string, start: number, end: number, insert: string): { text: string; caret: number } {
	const before = text[start - 1];
	const piece = insert.startsWith(':') && before !== undefined && /[A-Za-z0-9_]/.test(before) ? ` ${insert}` : insert;
	return { text: text.slice(0, start) + piece + text.slice(end), caret: start + piece.length };
}
