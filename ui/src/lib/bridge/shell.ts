/**
 * The page object that the desktop shell injects into the main window.
 *
 * The shell defines one global, `window.__ORVANTA_SHELL__`, before any of the
 * page's scripts run (a document-start user script, top frame only). The page
 * tests for it once when the bridge module loads: present means "inside the
 * shell", absent means the page runs in an ordinary browser and uses the demo
 * backend. Nothing else of the shell is looked at for that decision.
 *
 * Everything that crosses the bridge as JSON crosses it as JSON *text*. The
 * shell never parses or builds JSON values inside the page; the page does both
 * with its lossless reader and writer (bridge/json.ts). This is what keeps the
 * backend's unsigned 64-bit ids exact: the page reads integers above 2^53 − 1 as
 * `bigint` and writes them back as plain JSON numbers.
 *
 * Commands — `invoke(command, body, options)`:
 *   - `command`: the backend command's name (`send_message`). Calls of the
 *     shell's own facilities use the same call with the name
 *     "plugin:<facility>|<operation>" ("plugin:window|minimize") and are admitted
 *     by the shell's access list; backend commands are always admitted.
 *   - `body`: either the JSON text of the arguments object (camelCase keys; "{}"
 *     for a command without arguments), or the raw body of the raw-body
 *     commands (`files_upload`, `sounds_own_set`, `video_frame`), whose other
 *     arguments travel as `options.headers` (all values are text). A raw body
 *     is a `Uint8Array`, or for `files_upload` a `Blob` (a chosen `File`),
 *     which the shell hands to the backend as a stream read in blocks while
 *     the command runs, so the backend never holds a large file whole.
 *   - The promise resolves with a `ShellReply`:
 *       {ok: true,  json}  — the command's JSON result as text ("null" for none);
 *       {ok: true,  bytes} — the raw result of `files_get` and `sounds_own_get`;
 *       {ok: false, json}  — the rejection value as JSON text: a `UiError` object
 *                            {"code": "...", "detail": "..." | null}, or a JSON
 *                            string for arguments the backend could not read.
 *     The promise itself rejects only when the call could not be delivered at
 *     all (an `Error`); the page then treats that error like a rejection.
 *
 * Byte channels — `createChannel(onRaw)`:
 *   - Returns a `ShellChannel` with a numeric id. The page passes it as a
 *     command argument (`video_subscribe` {channel}); in the arguments' JSON it
 *     is written as the string "__CHANNEL__:<id>", which the shell maps back.
 *   - The shell calls `onRaw(index, message)` for every message the backend
 *     sends on the channel: `index` counts from 0 in the order the backend sent
 *     them, `message` is a `Uint8Array` (video frames) or JSON text (progress
 *     records). Calls may arrive out of order; the page holds early messages
 *     back and hands them on strictly by index (bridge/channel.ts).
 *
 * Events — `listen(event, handler)`:
 *   - Registers `handler` for a named event from any target ("orvanta://state").
 *     The shell calls `handler(payloadJson)` with the payload's JSON text ("null"
 *     for a null payload), in the order the backend emitted the events, between
 *     script turns. Resolves with a listener id for `unlisten`; the backend's
 *     events are listened to for the page's lifetime and never unlistened.
 */

/** Name of the global through which the shell exposes its page object. */
export const SHELL_GLOBAL = '__ORVANTA_SHELL__';

/** How a channel object is written into a command's JSON arguments. */
export const CHANNEL_PREFIX = '__CHANNEL__:';

export interface ShellCallOptions {
	/** Call headers of a raw-body call; every value is text. */
	headers?: Record<string, string>;
}

export type ShellReply =
	| { ok: true; json: string; bytes?: undefined }
	| { ok: true; bytes: Uint8Array; json?: undefined }
	| { ok: false; json: string; bytes?: undefined };

export interface ShellChannel {
	readonly id: number;
}

export type ShellChannelListener = (index: number, message: Uint8Array | string) => void;

export interface OrvantaShell {
	/** Label of the window the page runs in ("main"). */
	readonly windowLabel: string;
	invoke(command: string, body: string | Uint8Array | Blob, options?: ShellCallOptions): Promise<ShellReply>;
	listen(event: string, handler: (payloadJson: string) => void): Promise<number>;
	unlisten(listenerId: number): Promise<void>;
	createChannel(onRaw: ShellChannelListener): ShellChannel;
}

declare global {
	interface Window {
		__ORVANTA_SHELL__?: OrvantaShell;
	}
}

/** The shell's page object, or null outside the shell. */
export function detectShell(): OrvantaShell | null {
	const candidate = (globalThis as { [SHELL_GLOBAL]?: unknown })[SHELL_GLOBAL];
	return typeof candidate === 'object' && candidate !== null ? (candidate as OrvantaShell) : null;
}
