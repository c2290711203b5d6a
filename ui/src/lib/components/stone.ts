/** The first character of the trimmed name in upper case, "?" for an empty name. */
export function stoneInitial(name: string): string {
	const first = [...name.trim()][0];
	return first === undefined ? '?' : first.toUpperCase();
}
