/** The current server's custom emoji, as the emoji elements and the picker read them. */
import { clientStore, fileUrl } from '$lib/stores';
import type { CustomEmojiSource } from './emoji';

export const emojiSource: CustomEmojiSource = {
	emojis: () => clientStore.view?.emojis ?? [],
	instance: () => clientStore.active,
	fileUrl
};
