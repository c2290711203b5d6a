/**
 * Parts of the window that the first screen does not show are fetched when
 * they are first shown, so that the start-up scripts stay small.
 */
import type { Component } from 'svelte';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyProps = Record<string, any>;

export interface LazyComponent<P extends AnyProps = AnyProps> {
	/** The component once it has been fetched, else null. */
	readonly loaded: Component<P> | null;
	/** Fetches the component once; after a failure the next call tries again. */
	load(): Promise<Component<P>>;
}

export function lazyComponent<P extends AnyProps>(fetch: () => Promise<{ default: Component<P> }>): LazyComponent<P> {
	let loaded: Component<P> | null = null;
	let pending: Promise<Component<P>> | null = null;
	return {
		get loaded() {
			return loaded;
		},
		load() {
			pending ??= fetch().then(
				(module) => (loaded = module.default),
				(error: unknown) => {
					pending = null;
					throw error;
				}
			);
			return pending;
		}
	};
}
