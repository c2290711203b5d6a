// A stand-in for the desktop shell's page object, injected before the page's
// scripts run. It implements the same contract as the shell (see
// src/lib/bridge/shell.ts), records every command call and lets a test emit
// backend events and byte-channel messages.
(() => {
	const calls = [];
	const replies = new Map();
	const listeners = [];
	const channels = new Map();
	let nextListener = 1;
	let nextChannel = 1;
	let refuseListen = false;
	/** command → list of release functions of held calls (null when the command is not held) */
	const held = new Map();

	// What the program answers while it has nothing to report, for the
	// commands that never answer null; any other command answers null.
	const nothing = {
		voice_devices: '{"inputs":[],"outputs":[]}',
		system_status: '{"autostart":null,"hardwareAccelerationSupported":true,"hardwareAccelerationActive":true,"failedShortcuts":[],"failedShortcutsReason":null}',
		screen_sources: '[]',
		files_list: '[]',
		files_usage: '{"used_bytes":0,"max_storage":null}',
		moderation_log: '[]'
	};

	function reply(command) {
		const queued = replies.get(command);
		let reply = { ok: true, json: nothing[command] ?? 'null' };
		if (Array.isArray(queued) && queued.length > 0) reply = queued.length > 1 ? queued.shift() : queued[0];
		if (reply.transportError) return Promise.reject(new Error(reply.transportError));
		if (reply.bytes) return Promise.resolve({ ok: true, bytes: new Uint8Array(reply.bytes) });
		return Promise.resolve({ ok: reply.ok !== false, json: reply.json });
	}

	const shell = {
		windowLabel: 'main',
		invoke(command, body, options) {
			calls.push({
				command,
				body: typeof body === 'string' ? body : null,
				bytes: body instanceof Uint8Array ? body : null,
				blob: body instanceof Blob ? body : null,
				headers: options && options.headers ? { ...options.headers } : null
			});
			if (held.has(command)) {
				return new Promise((resolve) => held.get(command).push(resolve)).then(() => reply(command));
			}
			return reply(command);
		},
		listen(event, handler) {
			if (refuseListen) return Promise.reject(new Error('listen refused: ' + event));
			const id = nextListener++;
			listeners.push({ id, event, handler });
			return Promise.resolve(id);
		},
		unlisten(id) {
			const index = listeners.findIndex((l) => l.id === id);
			if (index >= 0) listeners.splice(index, 1);
			return Promise.resolve();
		},
		createChannel(onRaw) {
			const id = nextChannel++;
			channels.set(id, onRaw);
			return { id };
		}
	};

	window.__fakeShell = {
		calls,
		/** Sets the reply (or a queue of replies; the last one repeats) of a command. */
		setReply(command, ...queue) {
			replies.set(command, queue);
		},
		/** Forgets every reply set and every recorded call. */
		reset() {
			replies.clear();
			held.clear();
			calls.length = 0;
			refuseListen = false;
		},
		/** Keeps the replies of a command back until `release`. */
		hold(command) {
			if (!held.has(command)) held.set(command, []);
		},
		/** Lets the held calls of a command answer, in call order, and stops holding it. */
		release(command) {
			const waiting = held.get(command) || [];
			held.delete(command);
			for (const resolve of waiting) resolve();
		},
		refuseListen(on) {
			refuseListen = on;
		},
		listenerCount(event) {
			return listeners.filter((l) => l.event === event).length;
		},
		/** Delivers an event with its payload given as JSON text, in its own task like the shell does. */
		emit(event, payloadJson) {
			return new Promise((resolve) =>
				setTimeout(() => {
					for (const l of listeners.filter((x) => x.event === event)) {
						try {
							l.handler(payloadJson);
						} catch (error) {
							setTimeout(() => {
								throw error;
							});
						}
					}
					resolve();
				})
			);
		},
		/** Hands a channel message to the page with the given index. */
		channelSend(id, index, message) {
			channels.get(id)(index, Array.isArray(message) ? new Uint8Array(message) : message);
		},
		channelIds() {
			return [...channels.keys()];
		},
		/** Command calls other than debug-log writes, as {command, args}. */
		commands() {
			return calls.filter((c) => c.command !== 'debug_log_write');
		},
		/** The debug-log lines written so far, as {level, message}. */
		logs() {
			return calls.filter((c) => c.command === 'debug_log_write').map((c) => JSON.parse(c.body));
		}
	};

	Object.defineProperty(window, '__ORVANTA_SHELL__', { value: shell, configurable: false, writable: false });
})();
