/**
 * The helper through which the page subscribes to each of the backend's
 * events. Every event of the backend's list (`PageEventName`, generated into
 * commands.gen.ts) has one, so an event added there fails the type check here
 * until the page handles it, and a name here that the backend does not send
 * fails as well.
 */
import type { Api } from './api';
import type { PageEventName } from './commands.gen';
import type { ShellEvents } from './direct';

export type PageEventHelpers = Record<PageEventName, keyof Api | keyof ShellEvents>;

export const pageEventHelpers = {
	'orvanta://state': 'onState',
	'orvanta://message': 'onMessage',
	'orvanta://reaction': 'onReaction',
	'orvanta://connection': 'onConnection',
	'orvanta://sound': 'onSound',
	'orvanta://join': 'onJoinLink',
	'orvanta://settings_changed': 'onSettingsChanged',
	'orvanta://global_shortcut': 'onGlobalShortcut',
	'orvanta://voice': 'onVoice',
	'orvanta://voice-level': 'onVoiceLevel',
	'orvanta://video-keyframe': 'onVideoKeyframe',
	'orvanta://screen-ended': 'onScreenEnded'
} as const satisfies PageEventHelpers;
