/**
 * The call layer between the page and the shell: command calls with lossless
 * JSON, logging of failed calls into the backend's debug log, the page's error
 * hooks, event listening and ordered byte channels.
 */
import type { CommandArgs, CommandName, CommandReplies, PageEventName, PageEvents, RawBodyCommand, UiError, UiErrorCode } from './commands.gen';
import { parseJson, stringifyJson, type JsonValue } from './json';
import { CHANNEL_PREFIX, type OrvantaShell, type ShellCallOptions } from './shell';

/** `UiError`: the backend's error object of a rejected command, a lost connection or an ended session. */
export type { CommandArgs, CommandName, CommandReplies, PageEventName, PageEvents, RawBodyCommand, UiError, UiErrorCode };

/** A command's arguments as a call takes them: optional when every key is. */
export type CallArgs<C extends CommandName> =
	Record<string, never> extends CommandArgs[C] ? [args?: CommandArgs[C]] : [args: CommandArgs[C]];

/** The commands whose arguments travel as JSON. */
export type JsonCommand = Exclude<CommandName, RawBodyCommand>;

/** Any object with a text member "code" counts as a `UiError`. */
export function isUiError(value: unknown): value is UiError {
	return typeof value === 'object' && value !== null && typeof (value as { code?: unknown }).code === 'string';
}

/** One-line description of an error for the debug log. */
export function describeError(error: unknown): string {
	// A browser error with a numeric legacy code (DOMException) is described as an
	// error, not by its number.
	const errorWithNumericCode = error instanceof Error && typeof (error as { code?: unknown }).code !== 'string';
	if (typeof error === 'object' && error !== null && 'code' in error && !errorWithNumericCode) {
		const { code, detail } = error as { code: unknown; detail?: unknown };
		const text = String(code);
		return typeof detail === 'string' && detail !== '' ? `${text} (${detail})` : text;
	}
	if (error instanceof Error) {
		return error.stack || `${error.name}: ${error.message}`;
	}
	return String(error);
}

export type LogLevel = 'error' | 'warn' | 'info' | 'debug';

/** Command arguments: a plain object whose values the lossless writer can write. */
export type Args = Record<string, unknown>;

/** Raw bytes accepted by the raw-body commands. */
export type Bytes = Uint8Array | ArrayBuffer | Blob;

export async function toBytes(data: Bytes): Promise<Uint8Array> {
	if (data instanceof Uint8Array) return data;
	if (data instanceof ArrayBuffer) return new Uint8Array(data);
	return new Uint8Array(await data.arrayBuffer());
}

export function byteLength(data: Bytes): number {
	return data instanceof Blob ? data.size : data.byteLength;
}

/** Reports an error without interrupting the caller (it reaches the page's error hooks). */
function reportLater(error: unknown): void {
	const report = (globalThis as { reportError?: (e: unknown) => void }).reportError;
	if (report) report(error);
	else setTimeout(() => {
		throw error;
	});
}

/**
 * A byte channel as the page sees it: the shell may hand messages over out of
 * order; they are passed to the handler strictly in the order the backend sent
 * them. A handler that throws does not stop later deliveries.
 */
export class ByteChannel {
	private next = 0;
	private readonly early = new Map<number, Uint8Array | string>();

	constructor(
		readonly id: number,
		private readonly handler: (message: Uint8Array | JsonValue) => void
	) {}

	/** Called with the shell's index and message. */
	receive(index: number, message: Uint8Array | string): void {
		if (!Number.isInteger(index) || index < this.next || this.early.has(index)) return;
		this.early.set(index, message);
		while (this.early.has(this.next)) {
			const raw = this.early.get(this.next)!;
			this.early.delete(this.next);
			this.next++;
			try {
				this.handler(typeof raw === 'string' ? parseJson(raw) : raw);
			} catch (error) {
				reportLater(error);
			}
		}
	}

	/** How the channel is written into a command's arguments. */
	toJSON(): string {
		return CHANNEL_PREFIX + this.id;
	}
}

export class BridgeCore {
	readonly inShell: boolean;
	private hooksInstalled = false;

	constructor(readonly shell: OrvantaShell | null) {
		this.inShell = shell !== null;
	}

	private requireShell(): OrvantaShell {
		if (!this.shell) throw new Error('Not running inside the desktop shell');
		return this.shell;
	}

	/**
	 * The shell's command call, without logging. Resolves with the command's
	 * result (lossless JSON, or bytes for the byte-returning commands) and
	 * rejects with the backend's error value exactly as it sent it.
	 */
	async invoke<C extends JsonCommand>(command: C, ...args: CallArgs<C>): Promise<CommandReplies[C]> {
		return (await this.send(command, stringifyJson(args[0] ?? {}))) as CommandReplies[C];
	}

	/**
	 * A raw-body call: the bytes (or a file, streamed by the shell) are the
	 * body, the other arguments travel as text headers.
	 */
	async invokeRaw<C extends RawBodyCommand>(
		command: C,
		body: Uint8Array | Blob,
		headers: Record<string, string> = {}
	): Promise<CommandReplies[C]> {
		return (await this.send(command, body, { headers })) as CommandReplies[C];
	}

	/** A call of one of the shell's own facilities ("plugin:<facility>|<operation>"). */
	async invokeFacility(command: `plugin:${string}`, args: Args = {}): Promise<unknown> {
		return this.send(command, stringifyJson(args));
	}

	private async send(command: string, body: string | Uint8Array | Blob, options?: ShellCallOptions): Promise<unknown> {
		const shell = this.requireShell();
		const reply = await shell.invoke(command, body, options);
		if (!reply.ok) throw parseJson(reply.json);
		if (reply.bytes !== undefined) return reply.bytes;
		return parseJson(reply.json);
	}

	/** A logged call: a failure is written to the debug log, then rethrown unchanged. */
	async callCommand<C extends JsonCommand>(command: C, ...args: CallArgs<C>): Promise<CommandReplies[C]> {
		try {
			return await this.invoke(command, ...args);
		} catch (error) {
			this.logToBackend('warn', `${command} fehlgeschlagen: ${describeError(error)}`);
			throw error;
		}
	}

	/** Writes a line into the backend's debug log (inside the shell only); never fails. */
	logToBackend(level: LogLevel, message: string): void {
		if (!this.inShell) return;
		try {
			this.invoke('debug_log_write', { level, message }).catch(() => {});
		} catch {
			// a failing log call is not logged again
		}
	}

	/** Logs script errors and unhandled rejections into the debug log; once per page, inside the shell only. */
	installErrorHooks(target?: Window): void {
		if (!this.inShell || this.hooksInstalled) return;
		this.hooksInstalled = true;
		target ??= window;
		target.addEventListener('error', (event: ErrorEvent) => {
			const cause = event.error ?? event.message;
			this.logToBackend('error', `Fehler in der Oberfläche: ${describeError(cause)}`);
		});
		target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
			this.logToBackend('error', `Unbehandelter Fehler: ${describeError(event.reason)}`);
		});
	}

	/**
	 * Listens to an event of the shell by name for the page's lifetime. Does
	 * nothing outside the shell. The registration is not awaited: a refusal
	 * surfaces as an unhandled rejection.
	 */
	listen(event: string, handler: (payload: JsonValue) => void): void {
		if (!this.shell) return;
		void this.shell.listen(event, (payloadJson) => handler(parseJson(payloadJson)));
	}

	/**
	 * Listens to one of the backend's events, whose payload has the type the
	 * backend's event list gives it (`PageEvents`).
	 */
	listenEvent<E extends PageEventName>(event: E, handler: (payload: PageEvents[E]) => void): void {
		// The payload is the backend's JSON for this event, of the listed type.
		this.listen(event, handler as (payload: JsonValue) => void);
	}

	/** Creates a byte channel whose messages reach `handler` in order. */
	channel(handler: (message: Uint8Array | JsonValue) => void): ByteChannel {
		const shell = this.requireShell();
		let channel: ByteChannel | null = null;
		const backlog: [number, Uint8Array | string][] = [];
		const created = shell.createChannel((index, message) => {
			if (channel) channel.receive(index, message);
			else backlog.push([index, message]);
		});
		channel = new ByteChannel(created.id, handler);
		for (const [index, message] of backlog) channel.receive(index, message);
		return channel;
	}
}
