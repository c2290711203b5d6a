import { supportedLanguages } from '$lib/i18n';
import type { EntryGenerator, PageLoad } from './$types';

// The sign-in screen drawn at build time, one document per language: the
// program serves it as the start page while there is no saved login, so the
// window shows its first screen before the scripts have run.
export const ssr = true;
export const csr = false;
export const prerender = true;

export const entries: EntryGenerator = () => supportedLanguages.map((language) => ({ language }));

export const load: PageLoad = ({ params }) => ({ language: params.language });
