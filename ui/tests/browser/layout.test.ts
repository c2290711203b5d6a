import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { eventText, launch, visit, visitHarness, type Session } from './support';
import type { ConnectionStatus, LoginReply } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, OTHER_OWNER, serverView } from '../unit/view-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const shots = new URL('../../test-results/', import.meta.url).pathname;

async function signIn(page: Page, address: string, username = 'ada') {
	await page.waitForSelector('input[name="address"]');
	await page.fill('input[name="address"]', address);
	await page.fill('input[name="username"]', username);
	await page.fill('input[name="password"]', 'pw');
	await page.press('input[name="password"]', 'Enter');
	await page.waitForSelector('[data-testid="stage"]');
}

const fake = (page: Page, run: string) => page.evaluate(`(window.__fakeShell.${run})`);

describe('window controls drawn by the page inside the shell', () => {
	it('minimise, maximise by the resize event, and the blurred look', async () => {
		const { page, errors } = await visit(session, 'shell', '/', { languages: ['de-DE'] });
		await page.waitForSelector('.window-strip[data-orvanta-drag-region="deep"] .window-controls');
		const buttons = page.locator('.window-controls button');
		expect(await buttons.evaluateAll((b) => b.map((x) => x.getAttribute('aria-label')))).toEqual(['Minimieren', 'Maximieren', 'Schließen']);

		await buttons.nth(0).click();
		const calls = await page.evaluate(() => window.__fakeShell.commands().map((c: any) => [c.command, c.body]));
		expect(calls).toContainEqual(['plugin:window|minimize', '{"label":"main"}']);

		// a double press on the bar maximises in the shell; the page learns it from the resize event
		await fake(page, `setReply('plugin:window|is_maximized', { ok: true, json: 'true' })`);
		await fake(page, `emit('window:resized', 'null')`);
		await page.waitForSelector('.window-controls button[aria-label="Verkleinern"]');

		await fake(page, `emit('window:blur', 'null')`);
		await page.waitForSelector('.window-controls.blurred');
		await fake(page, `emit('window:focus', 'null')`);
		await page.waitForSelector('.window-controls:not(.blurred)');
		expect(errors).toEqual([]);
	});

	it('a join event takes the queued link and opens the invitation', async () => {
		const { page } = await visit(session, 'shell', '/', { languages: ['en-US'] });
		await page.waitForSelector('.first-login');
		await fake(page, `setReply('join_take', { ok: true, json: '["orvanta://join/kiesel.example.org/ABCDEFGHJK"]' }, { ok: true, json: '[]' })`);
		await fake(
			page,
			`setReply('join_resolve', { ok: true, json: '{"server_url":"https://kiesel.example.org","code":"ABCDEFGHJK","preview":{"name":"Kiesel","join_policy":"invite","setup_required":false,"invite":"valid"}}' })`
		);
		await fake(page, `setReply('join_preview', { ok: true, json: '{"name":"Kiesel","join_policy":"invite","setup_required":false,"invite":"valid"}' })`);
		await fake(page, `emit('orvanta://join', 'null')`);
		await page.waitForSelector('[role="dialog"] [data-testid="accepted"]');
		expect(await page.locator('[role="dialog"] h2').textContent()).toBe('Accept invite');
		const resolved = await page.evaluate(() =>
			window.__fakeShell.commands().filter((c: any) => c.command === 'join_resolve').map((c: any) => c.body)
		);
		expect(resolved).toEqual(['{"link":"orvanta://join/kiesel.example.org/ABCDEFGHJK"}']);
	});
});

describe('workbench, overview and overlays with the demo backend', () => {
	it('overview, a context menu at the window edge, sign-out and unexpected errors', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1100, height: 700 });
		await signIn(page, 'kiesel.org');
		// a second login through the add-instance dialog
		await page.click('.top-bar .switcher');
		await page.getByRole('menuitem', { name: 'Instanz hinzufügen' }).click();
		await page.fill('[role="dialog"] input[name="address"]', 'basalt.org');
		await page.fill('[role="dialog"] input[name="username"]', 'ada');
		await page.fill('[role="dialog"] input[name="password"]', 'pw');
		await page.press('[role="dialog"] input[name="password"]', 'Enter');
		await page.waitForFunction(() => document.title === 'allgemein · Basalt · Orvanta');

		// the overview: pressed corner button, count line, no profile button
		await page.click('.top-bar .corner button');
		await page.waitForSelector('[data-testid="overview"]');
		expect(await page.title()).toBe('Instanzen · Orvanta');
		expect(await page.getAttribute('.top-bar .corner button', 'aria-pressed')).toBe('true');
		expect(await page.textContent('[data-testid="connection"]')).toContain('2 Instanzen · 2 verbunden');
		expect(await page.locator('.status-bar .profile').count()).toBe(0);
		expect(await page.locator('.card .main').count()).toBe(2);
		await page.screenshot({ path: `${shots}overview.png` });

		// a context menu opened at the bottom right corner stays inside the window
		await page.locator('.card .main').first().dispatchEvent('contextmenu', { clientX: 1095, clientY: 695, bubbles: true, cancelable: true });
		const box = await page.locator('.menu').boundingBox();
		expect(box).not.toBeNull();
		expect(box!.x).toBeGreaterThanOrEqual(4);
		expect(box!.y).toBeGreaterThanOrEqual(4);
		expect(box!.x + box!.width).toBeLessThanOrEqual(1100 - 4 + 0.5);
		expect(box!.y + box!.height).toBeLessThanOrEqual(700 - 4 + 0.5);
		expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Öffnen');
		await page.keyboard.press('ArrowUp');
		expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Abmelden …');
		await page.keyboard.press('Enter');

		// sign-out asks first; the confirm button has the focus
		await page.waitForSelector('[role="dialog"]');
		expect(await page.textContent('[role="dialog"] h2')).toBe('Von „Kiesel“ abmelden?');
		expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Abmelden');
		await page.keyboard.press('Enter');
		// the demo's greeting may bring its own notice before this one
		const signedOut = page.locator('.notice.info .text', { hasText: 'abgemeldet' });
		await signedOut.waitFor();
		expect(await signedOut.textContent()).toBe('Von „Kiesel“ abgemeldet.');
		expect(await page.locator('.card .main').count()).toBe(1);

		// a rejection nobody handles becomes a danger notice
		await page.evaluate(() => void Promise.reject(new Error('kaputt')));
		await page.waitForSelector('.notice.danger');
		expect(await page.textContent('.notice.danger .text')).toBe('Unerwarteter Fehler: kaputt');
		expect(errors.map((e) => e.message)).toEqual(['kaputt']);
	});
});

describe('update section inside the shell', () => {
	it('checks, offers, downloads with progress over the channel and asks to restart', async () => {
		const { page, errors } = await visitHarness(session, 'shell', { languages: ['de-DE'] });
		await fake(page, `setReply('updates_configured', { ok: true, json: 'true' })`);
		await fake(page, `setReply('plugin:app|version', { ok: true, json: '"0.4.0"' })`);
		await fake(page, `setReply('plugin:updater|check', { ok: true, json: '{"rid": 7, "version": "0.5.0"}' })`);
		await fake(page, `hold('plugin:updater|download_and_install')`);
		await page.evaluate(async () => {
			const h = (window as any).harness;
			h.svelte.mount((await h.updateSection()).default, { target: document.body });
		});
		const section = page.locator('[data-testid="updates"]');
		await section.getByText('Installiert: Orvanta 0.4.0').waitFor();
		await section.getByRole('button', { name: 'Jetzt suchen' }).click();
		// the offer: refused, the section keeps offering "Installieren"
		await page.waitForFunction(() => (window as any).harness.stores.overlays.confirmation?.title === 'Orvanta 0.5.0 ist verfügbar');
		await page.evaluate(() => (window as any).harness.stores.overlays.answer(false));
		expect(await section.locator('[data-testid="update-phase"]').textContent()).toBe('Version 0.5.0 ist verfügbar.');
		await section.getByRole('button', { name: 'Installieren' }).click();
		await page.waitForFunction(() => (window as any).harness.stores.overlays.confirmation !== null);
		await page.evaluate(() => (window as any).harness.stores.overlays.answer(true));

		await section.getByText('Update wird geladen …').waitFor();
		const call = await page.evaluate(() =>
			window.__fakeShell.commands().find((c) => c.command === 'plugin:updater|download_and_install')?.body ?? 'null'
		);
		const { rid, onEvent } = JSON.parse(call);
		expect(rid).toBe(7);
		const channel = Number(String(onEvent).replace('__CHANNEL__:', ''));
		await page.evaluate((id) => {
			const shell = window.__fakeShell;
			// out of order: the progress waits for the start
			shell.channelSend(id, 1, '{"event":"Progress","data":{"chunkLength":50}}');
			shell.channelSend(id, 0, '{"event":"Started","data":{"contentLength":200}}');
		}, channel);
		await section.getByText('Update wird geladen … 25 %').waitFor();
		await fake(page, `release('plugin:updater|download_and_install')`);
		await page.waitForFunction(() => (window as any).harness.stores.overlays.confirmation?.title === 'Orvanta 0.5.0 ist installiert');
		await page.evaluate(() => (window as any).harness.stores.overlays.answer(false));
		await section.getByText('Update installiert. Wirkt nach einem Neustart.').waitFor();
		await section.getByRole('button', { name: 'Jetzt neu starten' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'system_restart'));
		expect(errors).toEqual([]);
	});
});

describe('update section after a failed check', () => {
	// the failure reads in the language in force, also after a switch
	it.each([
		{ name: "the updater's own text", reply: '"Could not resolve host"', de: 'Fehlgeschlagen: Der Update-Server ist nicht erreichbar oder hat unerwartet geantwortet.', en: "Failed: The update server can't be reached or gave an unexpected answer." },
		{ name: 'a backend error with a code', reply: '{"code":"timeout","detail":null}', de: 'Fehlgeschlagen: Zeitüberschreitung', en: 'Failed: Timed out' }
	])('$name follows a language switch', async ({ reply, de, en }) => {
		const { page, errors } = await visitHarness(session, 'shell', { languages: ['de-DE'] });
		await fake(page, `setReply('updates_configured', { ok: true, json: 'true' })`);
		await fake(page, `setReply('plugin:app|version', { ok: true, json: '"0.4.0"' })`);
		await fake(page, `setReply('plugin:updater|check', { ok: false, json: ${JSON.stringify(reply)} })`);
		await page.evaluate(async () => {
			const h = (window as any).harness;
			h.i18n.languageState.apply('de');
			h.svelte.mount((await h.updateSection()).default, { target: document.body });
		});
		const section = page.locator('[data-testid="updates"]');
		await section.getByRole('button', { name: 'Jetzt suchen' }).click();
		const phase = section.locator('[data-testid="update-phase"]');
		await page.waitForFunction((de) => document.querySelector('[data-testid="update-phase"]')?.textContent === de, de);
		await page.evaluate(() => {
			const h = (window as any).harness;
			h.i18n.languageState.apply('en');
			h.svelte.flushSync();
		});
		expect(await phase.textContent()).toBe(en);
		expect(errors).toEqual([]);
	});
});

describe('waiting screen of a login that is not usable', () => {
	const login: LoginReply = {
		info: { id: 1, server_url: 'https://kiesel.org', username: 'ada', name: 'Kiesel', remembered: true },
		view: serverView({ owner: OTHER_OWNER, permissions: 0, name: 'Kiesel', categories: [category(2, 'Text', [channel(3, 'allgemein', { category: 2 })])], members: [member(1, 'ada')] })
	};
	const status = (status: ConnectionStatus) => eventText('orvanta://connection', { instance: 1, status });

	it('kicked, signed out, reconnecting: texts and actions', async () => {
		const { page, errors } = await visit(session, 'shell', '/', { languages: ['de-DE'] });
		await page.waitForSelector('input[name="username"]');
		await page.evaluate((reply) => window.__fakeShell.setReply('connect', { ok: true, json: reply }), JSON.stringify(login));
		await page.fill('input[name="username"]', 'ada');
		await page.fill('input[name="password"]', 'pw');
		await page.press('input[name="password"]', 'Enter');
		await page.waitForSelector('[data-testid="stage"]');
		const pending = page.locator('[data-testid="pending"]');

		const cases: { status: string; lines: string[]; buttons: string[] }[] = [
			{
				status: status({ state: 'disconnected', reason: { code: 'kicked', detail: 'Spam' } }),
				lines: ['Du wurdest vom Server gekickt: Spam', 'Deine Anmeldung gilt weiter, Rollen und Konto bleiben. Du kannst sofort wieder verbinden.'],
				buttons: ['Zur Übersicht', 'Entfernen …', 'Neu verbinden']
			},
			{
				status: status({ state: 'disconnected', reason: { code: 'session_rejected', detail: null } }),
				lines: ['Abgemeldet: Sitzung ungültig oder abgelaufen'],
				buttons: ['Zur Übersicht', 'Entfernen …', 'Erneut anmelden']
			}
		];
		for (const { status, lines, buttons } of cases) {
			await page.evaluate((payload) => window.__fakeShell.emit('orvanta://connection', payload), status);
			await pending.waitFor();
			for (const line of lines) await pending.getByText(line, { exact: true }).waitFor();
			expect(await pending.getByRole('button').allTextContents()).toEqual(buttons);
		}

		// reconnecting with a view keeps the login usable; the status bar names the reason
		await page.evaluate((payload) => window.__fakeShell.emit('orvanta://connection', payload), status({ state: 'reconnecting', reason: { code: 'timeout', detail: null } }));
		await page.waitForSelector('[data-testid="stage"]');
		await page.waitForFunction(() => document.querySelector('[data-testid="connection"]')?.textContent?.includes('Zeitüberschreitung'));

		// "Neu verbinden" after a kick asks the backend to reconnect
		await page.evaluate((payload) => window.__fakeShell.emit('orvanta://connection', payload), cases[0].status);
		await pending.getByRole('button', { name: 'Neu verbinden' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'reconnect_instance' && c.body === '{"instance":1}'));

		// "Erneut anmelden" opens the dialog with address and user name; the password has the focus
		await page.evaluate((payload) => window.__fakeShell.emit('orvanta://connection', payload), cases[1].status);
		await pending.getByRole('button', { name: 'Erneut anmelden' }).click();
		await page.waitForSelector('[role="dialog"]');
		expect(await page.textContent('[role="dialog"] h2')).toBe('Erneut anmelden');
		expect(await page.inputValue('[role="dialog"] input[name="address"]')).toBe('https://kiesel.org');
		expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).name)).toBe('password');
		expect(await page.textContent('[role="dialog"] [data-testid="replaces"]')).toBe(
			'Du bist auf kiesel.org schon als @ada angemeldet; die Anmeldung wird erneuert.'
		);
		expect(errors).toEqual([]);
	});
});
