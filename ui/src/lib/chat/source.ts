/** The current server's custom emoji, as the emoji elements and the picker read them. */
import { clientStore, fileUrl } from '$lib/stores';
import type { CustomEmojiRecord, CustomEmojiSource } from './emoji';

export const emojiSource: CustomEmojiSource = {
	emojis: () => (clientStore.view?.emojis as CustomEmojiRecord[] | undefined) ?? [],
	instance: () => clientStore.active,
	fileUrl
};
