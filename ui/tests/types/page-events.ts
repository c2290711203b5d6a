/**
 * Event subscriptions and error texts the type check must refuse: each line
 * marked `@ts-expect-error` is an error only while the backend's lists (events
 * and error codes, generated into commands.gen.ts) reach the page. The last
 * two show what happens when such a list grows: the page's tables no longer
 * satisfy it, so the build fails until the page handles the new entry.
 */
import type { BridgeCore, UiErrorCode } from '../../src/lib/bridge/core';
import type { PageEventName } from '../../src/lib/bridge/commands.gen';
import type { Api } from '../../src/lib/bridge/api';
import type { ShellEvents } from '../../src/lib/bridge/direct';
import { pageEventHelpers } from '../../src/lib/bridge/events';
import { errorKeys } from '../../src/lib/i18n/errors';

export function wrongSubscriptions(core: BridgeCore, api: Api, events: ShellEvents): void {
	// the right subscriptions compile
	core.listenEvent('orvanta://state', (p) => void [p.instance, p.view.name]);
	core.listenEvent('orvanta://video-keyframe', (source) => void (source === 'screen'));
	api.onConnection((instance, status) => void [instance, status.state]);
	events.onScreenEnded((error) => void error?.code);

	// @ts-expect-error: an event the backend does not send
	core.listenEvent('orvanta://states', () => {});
	// @ts-expect-error: a payload member the event does not carry
	core.listenEvent('orvanta://state', (p) => void p.status);
	// @ts-expect-error: a payload read as something it is not
	core.listenEvent('orvanta://voice-level', (p) => void (p.dbfs satisfies string));
	// @ts-expect-error: a key frame source that does not exist
	events.onVideoKeyframe((source) => void (source === 'window'));
}

// @ts-expect-error: one more event in the backend's list finds no helper here
export const moreEvents: Record<PageEventName | 'orvanta://new', string> = pageEventHelpers;

// @ts-expect-error: one more error code in the backend's list finds no text here
export const moreCodes: Record<Exclude<UiErrorCode | 'new_code', 'kicked'>, string> = errorKeys;
