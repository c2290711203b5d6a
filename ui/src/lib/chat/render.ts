/**
 * Builds the DOM of a message text from its markup nodes. Every piece of the
 * text reaches the page as a text node, never as HTML, so a message that
 * contains tags shows them literally.
 */
import { parseBlocks, type Block, type Inline } from './markup';

export interface RenderContext {
	/** Name shown after "@" for a user id (decimal text), and whether it is the own user. */
	mention(user: string): { name: string; own: boolean; known: boolean };
	/** Whether "@everyone" is highlighted (the message's `mention_everyone`). */
	everyone: boolean;
	/** An element showing a custom emoji (picture, or ":name:" until it loads). */
	emoji(id: string, name: string): Node;
	openLink(address: string): void;
	showMember(user: string): void;
}

const TAGS = { strong: 'strong', underline: 'u', strike: 's', emphasis: 'em' } as const;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
	const node = document.createElement(tag);
	if (className) node.className = className;
	if (text !== undefined) node.textContent = text;
	return node;
}

export function renderInline(nodes: Inline[], ctx: RenderContext, into: Node): void {
	for (const node of nodes) {
		switch (node.type) {
			case 'text':
				into.appendChild(document.createTextNode(node.text));
				break;
			case 'code':
				into.appendChild(el('code', 'md-code', node.text));
				break;
			case 'link': {
				const a = el('a', 'md-link');
				a.href = node.address;
				a.rel = 'noopener noreferrer';
				a.target = '_blank';
				a.addEventListener('click', (event) => {
					event.preventDefault();
					ctx.openLink(node.address);
				});
				renderInline(node.children, ctx, a);
				into.appendChild(a);
				break;
			}
			case 'mention': {
				const who = ctx.mention(node.user);
				const button = el('button', who.own ? 'md-mention own' : 'md-mention', `@${who.name}`);
				button.type = 'button';
				button.dataset.user = node.user;
				button.addEventListener('click', () => ctx.showMember(node.user));
				into.appendChild(button);
				break;
			}
			case 'everyone':
				into.appendChild(el('span', ctx.everyone ? 'md-mention own' : 'md-mention', '@everyone'));
				break;
			case 'emoji':
				into.appendChild(ctx.emoji(node.id, node.name));
				break;
			default: {
				const styled = el(TAGS[node.type]);
				renderInline(node.children, ctx, styled);
				into.appendChild(styled);
			}
		}
	}
}

export function renderBlocks(blocks: Block[], ctx: RenderContext, into: Node): void {
	for (const block of blocks) {
		if (block.type === 'paragraph') {
			const p = el('p', 'md-p');
			renderInline(block.children, ctx, p);
			into.appendChild(p);
		} else if (block.type === 'quote') {
			const quote = el('blockquote', 'md-quote');
			renderBlocks(block.children, ctx, quote);
			into.appendChild(quote);
		} else {
			const pre = el('pre', 'md-codeblock');
			if (block.language) pre.dataset.language = block.language;
			pre.appendChild(el('code', undefined, block.text));
			into.appendChild(pre);
		}
	}
}

/** Attachment for an element: fills it with the rendered text and redraws when the inputs change. */
export function markup(text: string, ctx: RenderContext) {
	return (target: HTMLElement) => {
		renderBlocks(parseBlocks(text), ctx, target);
		return () => target.replaceChildren();
	};
}
