// Every command of the command table in Chromium with the fake shell, in each
// walked state: run through the palette as a user would and by its built-in
// key. Each is either shown disabled with a reason or changes something
// observable; the commands are read from the page, so new ones are walked
// without editing this file.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { limit } from '../machine';
import { DEFAULT_KEYS } from '../../src/lib/layout/commands';
import { launch, type Session } from './support';
import { paletteCommands, press, QUIET, STATES, Walker } from './walk-support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

describe.each(STATES)('commands: $name', (state) => {
	const quiet = QUIET[state.name] ?? {};

	it('every command of the palette has a reason or an effect', { timeout: limit(180_000) }, async () => {
		const walker = await new Walker(session, state).start();
		const entries = await paletteCommands(walker.page);
		expect(entries.length).toBeGreaterThan(3);
		for (const entry of entries) {
			if (entry.disabled) {
				if (!entry.reason) walker.dead.push(`${entry.key} "${entry.label}" is disabled without a reason`);
				continue;
			}
			const changed = await walker.changes(async (page) => {
				await page.keyboard.press('Control+K');
				await page.locator(`[data-testid="palette"] [data-entry="${entry.key}"]`).click();
				await page.waitForSelector('[data-testid="palette"]', { state: 'detached' });
			});
			if (!changed && !quiet[entry.key]) walker.dead.push(`${entry.key} "${entry.label}" did nothing`);
		}
		expect(walker.dead).toEqual([]);
	});

	it('every built-in key has an effect or its command a reason', { timeout: limit(180_000) }, async () => {
		const walker = await new Walker(session, state).start();
		const shown = new Map((await paletteCommands(walker.page)).map((e) => [e.key.slice('command:'.length), e]));
		for (const [id, keys] of Object.entries(DEFAULT_KEYS)) {
			const changed = await walker.changes(async (page) => {
				await page.keyboard.press(press(keys));
			});
			if (changed || quiet[`key:${id}`]) continue;
			// a key that does nothing needs its command shown disabled with a reason;
			// the commands the palette does not list (numbered instances, the
			// hold-down key) are held to their effect in the states where they apply
			const entry = shown.get(id);
			if (entry ? !(entry.disabled && entry.reason) : state.acting?.includes(id)) walker.dead.push(`key:${id} (${keys}) did nothing`);
		}
		expect(walker.dead).toEqual([]);
	});
});
