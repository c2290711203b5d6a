/**
 * Emoji keys, the recently used list and the custom emoji picture. A key is a
 * Unicode emoji's text or "custom:" and a custom emoji's decimal id; it goes
 * unchanged into a reaction.
 */
import type { InstanceId } from '$lib/bridge/api';
import type { Id } from '$lib/bridge/json';
import type { SafeStorage } from '$lib/stores/storage';

export const RECENT_MAX = 24;
/** Thumbs up, red heart, tears of joy, party popper, open mouth, crying face. */
export const defaultEmoji: readonly string[] = ['\u{1F44D}\u{FE0F}', '\u2764\u{FE0F}', '\u{1F602}', '\u{1F389}', '\u{1F62E}', '\u{1F622}'];

export const customKey = (id: Id | string): string => `custom:${String(id)}`;

/** The custom emoji id of a key (decimal text), or null for a Unicode key. */
export function customId(key: string): string | null {
	const match = /^custom:(\d+)/.exec(key);
	return match ? match[1] : null;
}

export function recentEmoji(storage: SafeStorage, key: string): string[] {
	const stored = storage.getJson(key);
	return Array.isArray(stored) ? stored.filter((k): k is string => typeof k === 'string') : [];
}

export function rememberEmoji(storage: SafeStorage, key: string, emoji: string): void {
	const list = [emoji, ...recentEmoji(storage, key).filter((k) => k !== emoji)].slice(0, RECENT_MAX);
	storage.setJson(key, list);
}

export interface CustomEmojiRecord {
	id: Id;
	name: string;
	file: Id;
}

export interface CustomEmojiSource {
	emojis(): readonly CustomEmojiRecord[];
	instance(): InstanceId | null;
	fileUrl(instance: InstanceId, file: Id, type: string): Promise<string>;
}

/** ":name:" of a custom emoji: the server's name, else the fallback, else "?". */
export function customLabel(source: CustomEmojiSource, id: string, fallback?: string): string {
	const record = source.emojis().find((e) => String(e.id) === id);
	return `:${record?.name ?? fallback ?? '?'}:`;
}

/**
 * A custom emoji as an element: its ":name:" text until the picture is there
 * (or when it never comes), then the picture at `size` pixels (1.375 em when none).
 */
export function customEmojiNode(source: CustomEmojiSource, id: string, fallback?: string, size?: number): HTMLElement {
	const label = customLabel(source, id, fallback);
	const holder = document.createElement('span');
	holder.className = 'custom-emoji';
	holder.dataset.emoji = id;
	holder.textContent = label;
	const record = source.emojis().find((e) => String(e.id) === id);
	const instance = source.instance();
	if (record && instance !== null) {
		source.fileUrl(instance, record.file, 'image/webp').then(
			(url) => {
				const img = document.createElement('img');
				img.src = url;
				img.alt = label;
				img.draggable = false;
				if (size) img.style.width = img.style.height = `${size}px`;
				holder.replaceChildren(img);
				holder.classList.add('loaded');
			},
			() => {}
		);
	}
	return holder;
}
