// The page object of the desktop shell, injected at document start into the
// top frame of the embedded front end only. TOKEN is the window's secret,
// filled in by the shell before injection.
(function () {
	'use strict';
	if (window.__ORVANTA_SHELL__) return;
	var TOKEN = '__TOKEN__';
	var BASE = 'orvanta-ui://app/__orvanta/';
	var page = (function () {
		var b = new Uint8Array(16);
		crypto.getRandomValues(b);
		return Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
	})();
	var nextId = 1;
	var listeners = new Map(); // event name -> Map(listener id -> handler)
	var listenerEvents = new Map(); // listener id -> event name

	function report(error) {
		if (typeof reportError === 'function') reportError(error);
		else setTimeout(function () { throw error; });
	}

	async function invoke(command, body, options) {
		var headers = {
			'X-Orvanta-Command': encodeURIComponent(String(command)),
			'X-Orvanta-Token': TOKEN,
			'X-Orvanta-Page': page
		};
		if (body instanceof Uint8Array) {
			headers['Content-Type'] = 'application/octet-stream';
		} else if (typeof Blob !== 'undefined' && body instanceof Blob) {
			// A file goes as a stream the backend reads while the command runs,
			// taken from WebKit's own copy of the request body. Its bytes go,
			// not the Blob: WebKitGTK's request body for a Blob makes the
			// program crash when it is read.
			headers['Content-Type'] = 'application/octet-stream';
			headers['X-Orvanta-Body-Size'] = String(body.size);
			body = new Uint8Array(await body.arrayBuffer());
		} else if (typeof body === 'string') {
			headers['Content-Type'] = 'application/json';
		} else {
			throw new TypeError('invoke expects JSON text, a Uint8Array or a Blob');
		}
		if (options && options.headers) {
			headers['X-Orvanta-Headers'] = encodeURIComponent(JSON.stringify(options.headers));
		}
		var response = await fetch(BASE + 'ipc', { method: 'POST', headers: headers, body: body, cache: 'no-store' });
		var kind = response.headers.get('X-Orvanta-Reply');
		if (kind === 'bytes') return { ok: true, bytes: new Uint8Array(await response.arrayBuffer()) };
		if (kind === 'json') return { ok: true, json: await response.text() };
		if (kind === 'error') return { ok: false, json: await response.text() };
		throw new Error('The shell did not deliver the call ' + command + ' (' + response.status + '): ' + (await response.text()));
	}

	function listen(event, handler) {
		var id = nextId++;
		var name = String(event);
		if (!listeners.has(name)) listeners.set(name, new Map());
		listeners.get(name).set(id, handler);
		listenerEvents.set(id, name);
		return Promise.resolve(id);
	}

	function unlisten(id) {
		var name = listenerEvents.get(id);
		if (name !== undefined) {
			listenerEvents.delete(id);
			var set = listeners.get(name);
			if (set) set.delete(id);
		}
		return Promise.resolve();
	}

	// Called by the shell with [[name, payloadJson], ...] in emission order.
	function deliver(batch) {
		for (var i = 0; i < batch.length; i++) {
			var set = listeners.get(batch[i][0]);
			if (!set) continue;
			var handlers = Array.from(set.values());
			for (var j = 0; j < handlers.length; j++) {
				try {
					handlers[j](batch[i][1]);
				} catch (error) {
					report(error);
				}
			}
		}
	}

	// Byte channels: the shell calls __channel(page, [[id, index, kind, payload], ...])
	// in the order the backend sent; kind 0 carries base64 bytes, 1 JSON text,
	// 2 ends the channel.
	var channels = new Map(); // channel id -> handler
	function fromBase64(text) {
		if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
		var raw = atob(text);
		var out = new Uint8Array(raw.length);
		for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
		return out;
	}
	function channelBatch(forPage, batch) {
		if (forPage !== page) return;
		for (var i = 0; i < batch.length; i++) {
			var m = batch[i];
			var handler = channels.get(m[0]);
			if (!handler) continue;
			if (m[2] === 2) {
				channels.delete(m[0]);
				continue;
			}
			try {
				handler(m[1], m[2] === 0 ? fromBase64(m[3]) : m[3]);
			} catch (error) {
				report(error);
			}
		}
	}

	function createChannel(onRaw) {
		var id = nextId++;
		channels.set(id, onRaw);
		return { id: id };
	}

	// Drag regions: a primary press inside an element carrying
	// data-orvanta-drag-region ("deep": anywhere inside it; otherwise on the
	// element itself) moves the window, a double press toggles maximise.
	// A press that reaches an interactive element first does not drag.
	var INTERACTIVE_TAGS = { A: 1, BUTTON: 1, INPUT: 1, SELECT: 1, TEXTAREA: 1, LABEL: 1, SUMMARY: 1 };
	var INTERACTIVE_ROLES = { button: 1, link: 1, menuitem: 1, tab: 1, checkbox: 1, radio: 1, switch: 1, option: 1 };
	function interactive(el) {
		if (INTERACTIVE_TAGS[el.tagName]) return true;
		if (el.isContentEditable) return true;
		if (el.hasAttribute('tabindex') && el.tabIndex !== -1) return true;
		var role = el.getAttribute('role');
		return role !== null && INTERACTIVE_ROLES[role] === 1;
	}
	function call(op) {
		invoke('plugin:window|' + op, '{}').catch(function () {});
	}
	window.addEventListener('mousedown', function (event) {
		if (event.button !== 0) return;
		var path = event.composedPath();
		for (var i = 0; i < path.length; i++) {
			var el = path[i];
			if (!(el instanceof Element)) continue;
			if (el.hasAttribute('data-orvanta-drag-region')) {
				if (el.getAttribute('data-orvanta-drag-region') !== 'deep' && i !== 0) return;
				event.preventDefault();
				call(event.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging');
				return;
			}
			if (interactive(el)) return;
		}
	}, true);

	var shell = {
		windowLabel: 'main',
		invoke: invoke,
		listen: listen,
		unlisten: unlisten,
		createChannel: createChannel
	};
	Object.defineProperty(shell, '__deliver', { value: deliver });
	Object.defineProperty(shell, '__channel', { value: channelBatch });
	Object.freeze(shell);
	Object.defineProperty(window, '__ORVANTA_SHELL__', { value: shell, writable: false, configurable: false, enumerable: false });
})();
