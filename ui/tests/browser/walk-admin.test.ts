// Every button, switch and choice of the administration pages in
// Chromium with the fake shell has a reason or an effect (see walk-pages.ts).
import { afterAll, beforeAll, expect, it } from 'vitest';
import { limit } from '../machine';
import { launch, type Session } from './support';
import { ADMINISTRATION, walkDialog } from './walk-pages';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

it('every control of the administration pages has a reason or an effect', { timeout: limit(900_000) }, async () => {
	expect(await walkDialog(session, ADMINISTRATION)).toEqual([]);
});
