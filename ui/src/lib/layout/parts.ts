/**
 * The parts of the window that the first screen (the login form or the empty
 * workbench) never shows. Each is fetched the first time it is opened. The
 * command palette is not among them: it is typed into the moment it opens.
 */
import { lazyComponent } from '$lib/components/lazy';

/** The room's video fills the voice stage's slots; only the voice room and the voice settings show them. */
const withVideo = <M>(module: Promise<M>): Promise<M> => Promise.all([module, import('$lib/video/slots')]).then(([loaded]) => loaded);

export const parts = {
	settings: lazyComponent(() => withVideo(import('$lib/settings/SettingsDialog.svelte'))),
	admin: lazyComponent(() => import('$lib/admin/AdminView.svelte')),
	inspector: lazyComponent(() => import('$lib/inspector/Inspector.svelte')),
	newConversation: lazyComponent(() => import('$lib/chat/NewConversationDialog.svelte')),
	emojiPicker: lazyComponent(() => import('$lib/chat/EmojiPicker.svelte')),
	access: lazyComponent(() => import('$lib/navigator/AccessEditor.svelte')),
	overrides: lazyComponent(() => import('$lib/navigator/OverrideEditor.svelte')),
	voiceRoom: lazyComponent(() => withVideo(import('$lib/voice/VoiceRoom.svelte')))
};
