/** The emoji page's rules: size limit, the name rule and the name suggested from a file name. */
export const EMOJI_MAX_BYTES = 262144;
export const EMOJI_TYPES = 'image/png,image/gif,image/webp,image/jpeg';
const NAME_RULE = /^[a-z0-9_]{2,32}$/;

/** A name from the file name: extension dropped, lower case, other runs as one "_", at most 32; empty when shorter than 2. */
export function suggestedName(fileName: string): string {
	const dot = fileName.lastIndexOf('.');
	const stem = dot > 0 ? fileName.slice(0, dot) : fileName;
	const name = stem
		.toLowerCase()
		.replace(/[^a-z0-9_]+/g, '_')
		.replace(/^_+|_+$/g, '')
		.slice(0, 32);
	return name.length < 2 ? '' : name;
}

/** The typed name trimmed, without one leading and one trailing ":". */
export function bareName(text: string): string {
	let name = text.trim();
	if (name.startsWith(':')) name = name.slice(1);
	if (name.endsWith(':')) name = name.slice(0, -1);
	return name;
}

export const emojiNameValid = (name: string) => NAME_RULE.test(name);
