// The administration view in Chromium with the fake shell: opened by its
// keys, the overview page sends only what changed, keeps the input on failure,
// and handles the server password.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, visit, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const text = (id: number, name: string) => ({ id, name, kind: 'text', permissions: 0x3fffff, category: null, voice_members: [], overrides: [] });
const makeView = (settings: Record<string, unknown>, permissions = 0x3fffff) => ({
	me: 1,
	name: 'Mosaik',
	permissions,
	categories: [],
	uncategorized: [text(1, 'allgemein'), text(2, 'offtopic'), { ...text(3, 'Lounge'), kind: 'voice' }],
	conversations: [],
	members: [{ user: 1, username: 'anna', owner: true }],
	settings: { description: 'Steine', join_policy: 'invite', has_password: false, default_channel: 1, ...settings }
});

async function open(view: unknown) {
	const tp = await session.page('shell');
	await tp.page.addInitScript(
		({ view }) => {
			const fake = (window as any).__fakeShell;
			fake.setReply('restore', { ok: true, json: '[{"id":1,"server_url":"https://a.example.org","username":"anna","name":null,"remembered":true}]' });
			fake.setReply('get_state', { ok: true, json: view });
			fake.setReply('fetch_messages', { ok: true, json: '[]' });
		},
		{ view: JSON.stringify(view) }
	);
	const visited = await visit(session, 'shell', '/', { languages: ['en-US'], storage: { 'orvanta.active': 'https://a.example.org|anna' } });
	visited.page.setDefaultTimeout(8000);
	await visited.page.setViewportSize({ width: 1200, height: 900 });
	await visited.page.waitForSelector('nav.navigator [data-channel="1"]');
	return visited;
}

const argsOf = (page: Page, command: string) =>
	page.evaluate(
		(c) =>
			(window as any).__fakeShell
				.commands()
				.filter((x: any) => x.command === c)
				.map((x: any) => JSON.parse(x.body)),
		command
	);

describe('administration view', () => {
	it('sends only what changed, keeps the input after a failure, and closes with Escape', async () => {
		const { page, errors } = await open(makeView({}));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.waitFor();
		const save = dialog.getByRole('button', { name: 'Save', exact: true });
		expect(await save.isDisabled()).toBe(true);

		await dialog.getByRole('radio', { name: 'With password' }).click();
		// the warning shows at once, before anything is saved
		await dialog.locator('[data-testid="policy-needs-password"]').waitFor();
		await dialog.getByLabel('Description').fill('   ');
		await dialog.getByLabel('Default channel').selectOption({ label: 'None' });
		expect(await dialog.getByLabel('Default channel').locator('option').allTextContents()).toEqual(['None', '#allgemein', '#offtopic']);
		expect(await dialog.getByText('Unsaved changes').count()).toBe(1);

		await page.evaluate(() =>
			(window as any).__fakeShell.setReply('server_update', { ok: false, json: '{"code":"forbidden","detail":null}' }, { ok: true, json: 'null' })
		);
		await save.click();
		await dialog.getByRole('alert').waitFor();
		expect(await dialog.getByRole('alert').textContent()).toBe("You're missing a permission for this");
		expect(await dialog.getByLabel('Description').inputValue()).toBe('   ');
		await save.click();
		await page.getByText('Server settings saved.').waitFor();
		const patch = { description: null, join_policy: 'password', default_channel: null };
		expect(await argsOf(page, 'server_update')).toEqual([
			{ instance: 1, patch },
			{ instance: 1, patch }
		]);
		await page.keyboard.press('Escape');
		await dialog.waitFor({ state: 'detached' });
		expect(errors).toEqual([]);
	});

	it('sets a password of eight characters as entered and removes it after asking', async () => {
		const { page, errors } = await open(makeView({ join_policy: 'password' }));
		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.waitFor();
		const field = dialog.getByLabel('Server password', { exact: true });
		const submit = dialog.getByRole('button', { name: 'Set password' });
		await field.fill('1234567');
		expect(await submit.isDisabled()).toBe(true);
		expect(await field.getAttribute('aria-invalid')).toBe('true');
		await field.fill('        ');
		await submit.click();
		await page.getByText('Server password saved.').waitFor();
		expect(await field.inputValue()).toBe('');

		await page.evaluate(
			(view) => (window as any).__fakeShell.emit('orvanta://state', JSON.stringify({ instance: 1, view })),
			makeView({ join_policy: 'password', has_password: true })
		);
		await dialog.getByRole('button', { name: 'Remove password…' }).click();
		const ask = page.getByRole('dialog', { name: 'Remove the server password?' });
		expect(await ask.textContent()).toContain('Joining currently works with the password.');
		await ask.getByRole('button', { name: 'Remove password' }).click();
		await page.getByText('Server password removed.').waitFor();
		expect(await argsOf(page, 'server_set_password')).toEqual([
			{ instance: 1, password: '        ' },
			{ instance: 1, password: null }
		]);
		expect(errors).toEqual([]);
	});
});
