// Members' pictures in Chromium with the fake shell: every place that draws a
// member's stone paints the member's stored picture, at that place's size and
// filling the stone, fetched once through the page's file cache; a member
// without a picture keeps the initial.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { member } from './admin-fixtures';
import type { ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, role, serverView, settings, voiceState } from '../unit/view-fixtures';
import { launch, openShell, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

// a 3×2 PNG: its natural size shows the picture was decoded
const PICTURE = [
	...Buffer.from(
		'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGM4YaMBQQxwFgBKJAcJKumIJAAAAABJRU5ErkJggg==',
		'base64'
	)
];
const ALL = 0x3fffff;
const view: ServerView = serverView({
	permissions: ALL,
	roles: [role(14, 'everyone')],
	default_role: 14,
	manageable_roles: [14],
	categories: [
		category(10, 'Räume', [
			channel(20, 'allgemein', { permissions: ALL, category: 10 }),
			channel(22, 'Lobby', { kind: 'voice', permissions: ALL, category: 10, voice_members: [2, 3] })
		])
	],
	voice_states: { '2': voiceState(), '3': voiceState() },
	members: [
		member(1, 'anna', { owner: true, avatar: 500, kick: 'is_self', ban: 'is_self', move: 'is_self' }),
		member(2, 'bert', { avatar: 501 }),
		member(3, 'cleo')
	],
	settings: settings({ description: '', default_channel: 20 })
});

/**
 * The picture in the stone under `scope`, once it is painted: its box, its
 * natural size, the stone's box, and whether it is the element on top at
 * its centre.
 */
async function paintedPicture(page: Page, scope: string) {
	const stone = `${scope} .stone`;
	await page.waitForFunction((stone) => {
		const img = document.querySelector<HTMLImageElement>(`${stone} img`);
		return !!img && img.complete && img.naturalWidth > 0;
	}, stone);
	return page.evaluate((stone) => {
		const img = document.querySelector<HTMLImageElement>(`${stone} img`)!;
		const box = img.getBoundingClientRect();
		const outer = document.querySelector(stone)!.getBoundingClientRect();
		const style = getComputedStyle(img);
		const onTop = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2) === img;
		const inside = box.right > 0 && box.bottom > 0 && box.left < innerWidth && box.top < innerHeight;
		return {
			natural: [img.naturalWidth, img.naturalHeight],
			box: [Math.round(box.width), Math.round(box.height)],
			fills: Math.round(box.width) === Math.round(outer.width) && Math.round(box.height) === Math.round(outer.height),
			visible: style.visibility === 'visible' && style.opacity !== '0' && inside,
			onTop
		};
	}, stone);
}

const picture = (size: number) => ({ natural: [3, 2], box: [size, size], fills: true, visible: true, onTop: true });

describe('members with a picture', () => {
	it('show it in the status bar, navigator, voice tile, inspector, profile, palette and admin member list', async () => {
		// the pictures' bytes are there before the page asks for them
		const { page, errors } = await openShell(session, { view, replies: { moderation_log: '[]', files_get: { bytes: PICTURE } } });
		await page.setViewportSize({ width: 1280, height: 900 });
		await page.waitForSelector('[data-testid="stage"]');

		expect(await paintedPicture(page, '.status-bar .profile')).toEqual(picture(18));
		expect(await paintedPicture(page, 'nav.navigator .members [data-member="2"]')).toEqual(picture(18));

		await page.locator('nav.navigator [data-channel="22"]').click();
		await page.waitForSelector('[data-testid="voice-room"]');
		expect(await paintedPicture(page, '[data-testid="voice-tile"][data-user="2"]')).toEqual(picture(40));
		// without a picture: the initial, no image
		const plain = page.locator('[data-testid="voice-tile"][data-user="3"] .stone');
		expect(await plain.textContent()).toBe('C');
		expect(await plain.locator('img').count()).toBe(0);

		// a tile opens the member's profile; Escape goes back to the room's members
		await page.click('[data-testid="voice-tile"][data-user="2"]');
		expect(await paintedPicture(page, '[data-testid="inspector-member"]')).toEqual(picture(64));
		await page.keyboard.press('Escape');
		await page.waitForSelector('[data-testid="inspector-members"]');
		expect(await paintedPicture(page, '[data-testid="inspector-members"] [data-user="2"]')).toEqual(picture(24));

		await page.keyboard.press('Control+K');
		await page.keyboard.type('bert');
		expect(await paintedPicture(page, '[data-testid="palette"] [aria-selected="true"]')).toEqual(picture(20));
		await page.keyboard.press('Escape');
		await page.waitForSelector('[data-testid="palette"]', { state: 'detached' });

		await page.keyboard.press('Control+Shift+Comma');
		const dialog = page.getByRole('dialog', { name: 'Server settings of “Mosaik”' });
		await dialog.getByRole('button', { name: 'Members' }).click();
		expect(await paintedPicture(page, '[data-testid="admin-members"] li[data-member="2"]')).toEqual(picture(32));
		expect(await paintedPicture(page, '[data-testid="admin-members"] li[data-member="1"]')).toEqual(picture(32));

		// one fetch per picture, shared by every place that shows it
		const fetched = await page.evaluate(() =>
			window.__fakeShell
				.commands()
				.filter((c: any) => c.command === 'files_get')
				.map((c: any) => JSON.parse(c.body).file)
				.sort()
		);
		expect(fetched).toEqual([500, 501]);
		expect(errors).toEqual([]);
	});
});
