/**
 * Calls the type check must refuse: each line marked `@ts-expect-error` is an
 * error only while the commands' argument and reply types reach the page. Were
 * the typing lost (an `any` somewhere on the way), the marked lines would
 * compile and the check would fail on the unused markers.
 */
import type { Api } from '../../src/lib/bridge/api';
import type { BridgeCore } from '../../src/lib/bridge/core';
import type { DirectCalls, FilesApi } from '../../src/lib/bridge/direct';
import type { UiErrorCode } from '../../src/lib/bridge/commands.gen';
import type { ServerView } from '../../src/lib/bridge/views';

export async function wrongCalls(core: BridgeCore, api: Api, direct: DirectCalls, files: FilesApi): Promise<void> {
	// the right calls compile
	await core.invoke('get_state', { instance: 1 });
	await core.invoke('invites_create', { instance: 1, maxUses: null, role: 12n });
	await core.invoke('settings_get');
	await core.callCommand('react', { instance: 1, channel: 2, message: 3, emoji: '👍', add: true });
	const view: ServerView | null = await api.getState(1);
	const bytes: Uint8Array = await files.content(1, 5);
	void [view, bytes];

	// @ts-expect-error: an unknown command
	await core.invoke('get_states', { instance: 1 });
	// @ts-expect-error: a wrong argument name
	await core.invoke('get_state', { instanceId: 1 });
	// @ts-expect-error: a wrong argument type
	await core.invoke('get_state', { instance: '1' });
	// @ts-expect-error: a missing required argument
	await core.invoke('react', { instance: 1, channel: 2, message: 3, emoji: '👍' });
	// @ts-expect-error: an id where a flag belongs
	await core.callCommand('voice_mute', { muted: 1 });
	// @ts-expect-error: a command without arguments called with some
	await core.invoke('restore', { instance: 1 });
	// @ts-expect-error: a raw-body command through the JSON call
	await core.invoke('files_upload', {});
	// @ts-expect-error: a JSON command through the raw-body call
	await core.invokeRaw('get_state', new Uint8Array());
	// @ts-expect-error: a text where a number belongs
	await direct.voiceTestStart(null, null, 'loud', true, false);

	// @ts-expect-error: a reply read as something it is not
	const notText: string = await core.invoke('get_state', { instance: 1 });
	// @ts-expect-error: a reply the page may not read blindly
	const notRead: string = (await core.invoke('settings_get')).theme;
	// @ts-expect-error: a command that only acts answers null
	const notAnswered: string = await api.disconnect(1);
	// @ts-expect-error: a member the answer does not have
	const notMember = (await api.moderationLog(1))[0].why;
	// @ts-expect-error: an answer member read as another type
	const notList: string = (await direct.systemStatus()).failedShortcuts;
	void [notText, notRead, notAnswered, notMember, notList];
}

// @ts-expect-error: no such error code
export const unknownCode: UiErrorCode = 'not_a_code';
