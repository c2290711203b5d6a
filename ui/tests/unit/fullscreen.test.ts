import { describe, expect, it } from 'vitest';
import { TileFullscreen } from '../../src/lib/window/fullscreen.svelte';

function make(inShell: boolean, { refuse = false, windowFails = false } = {}) {
	const log: unknown[] = [];
	const tile = new TileFullscreen({
		inShell,
		setWindowFullscreen: (value) => {
			log.push(['window', value]);
			return windowFails ? Promise.reject(new Error('no')) : Promise.resolve(null);
		},
		requestElement: () => {
			log.push('request');
			return refuse ? Promise.reject(new Error('refused')) : Promise.resolve();
		},
		exitDocument: () => void log.push('exit')
	});
	return { tile, log };
}
const tick = () => new Promise((r) => setTimeout(r, 0));
const escape = () => {
	let prevented = false;
	return { key: 'Escape', preventDefault: () => void (prevented = true), get prevented() { return prevented; } };
};

describe('fullscreen of a tile', () => {
	it('inside the shell switches the window; the same state twice does nothing; a failure is ignored', async () => {
		const { tile, log } = make(true, { windowFails: true });
		tile.set(true);
		tile.set(true);
		await tick();
		expect(tile.on).toBe(true);
		tile.set(false);
		expect(log).toEqual([['window', true], ['window', false]]);
	});

	it('Escape turns it off and takes the key; without fullscreen Escape is left alone', () => {
		const { tile, log } = make(true);
		const idle = escape();
		expect(tile.key(idle)).toBe(false);
		expect(idle.prevented).toBe(false);
		tile.set(true);
		const press = escape();
		expect(tile.key(press)).toBe(true);
		expect(press.prevented).toBe(true);
		expect(tile.on).toBe(false);
		expect(log).toEqual([['window', true], ['window', false]]);
	});

	it('a tile going away while fullscreen leaves the window fullscreen state', () => {
		const { tile, log } = make(true);
		tile.set(true);
		tile.destroy();
		expect(log).toEqual([['window', true], ['window', false]]);
	});

	it('in a browser: the element asks for fullscreen; a refusal resets the state', async () => {
		const refused = make(false, { refuse: true });
		refused.tile.set(true);
		expect(refused.tile.on).toBe(true);
		await tick();
		expect(refused.tile.on).toBe(false);

		const { tile, log } = make(false);
		tile.set(true);
		await tick();
		expect(tile.on).toBe(true);
		tile.set(false);
		expect(log).toEqual(['request', 'exit']);
	});

	it('in a browser: leaving fullscreen by other means resets the state; the window is never touched', async () => {
		const { tile, log } = make(false);
		tile.set(true);
		await tick();
		tile.documentChanged(null);
		expect(tile.on).toBe(false);
		tile.destroy();
		expect(log).toEqual(['request']);
	});
});
