// The page is rendered in the client only; the static build has one start page.
export const ssr = false;
export const prerender = false;
