/**
 * While there is no saved login the program serves a start document with the
 * sign-in screen already drawn into it (element #first-screen, above the
 * page), so the window shows it before any script has run. Once the page's
 * own first screen is in the document, that drawn screen goes; what the user
 * typed into it meanwhile, and the field they were in, carry over to the
 * page's own sign-in form, which is sent when they sent the drawn one (the
 * start document keeps the browser from sending it and marks it "sent").
 */
const SERVED_SCREEN = 'first-screen';

type Field = HTMLInputElement | HTMLTextAreaElement;

const isField = (node: unknown): node is Field =>
	(node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement) && node.name !== '';

const fieldsOf = (root: ParentNode): Field[] => [...root.querySelectorAll<Field>('input[name], textarea[name]')].filter(isField);

/**
 * Watches the served screen of `doc` from now on (the page's own form takes
 * the focus as it appears, so the field the user was in is noted as they go)
 * and returns the hand-over: it removes the served screen and carries its
 * fields' input and the focus over to the page's own fields of the same name.
 * Without a served screen both do nothing.
 */
export function servedScreen(doc: Document = document): () => void {
	const served = doc.getElementById(SERVED_SCREEN);
	if (!served) return () => {};
	let lastField: Field | null = isField(doc.activeElement) && served.contains(doc.activeElement) ? doc.activeElement : null;
	const note = (event: FocusEvent) => {
		if (isField(event.target)) lastField = event.target;
	};
	served.addEventListener('focusin', note);
	return () => {
		if (!served.isConnected) return;
		served.removeEventListener('focusin', note);
		// the page's own fields by name, the first of each in the document
		const own = new Map<string, Field>();
		for (const field of fieldsOf(doc)) if (!served.contains(field) && !own.has(field.name)) own.set(field.name, field);
		let focus: { field: Field; start: number | null; end: number | null } | null = null;
		let form: HTMLFormElement | null = null;
		for (const field of fieldsOf(served)) {
			const target = own.get(field.name);
			if (!target || target.type !== field.type) continue;
			form ??= target.form;
			if (field.value !== field.defaultValue) {
				target.value = field.value;
				target.dispatchEvent(new Event('input', { bubbles: true }));
			}
			if (field === lastField) focus = { field: target, start: field.selectionStart, end: field.selectionEnd };
		}
		const sent = served.dataset.sent === 'true';
		served.remove();
		if (focus) {
			focus.field.focus();
			if (focus.start !== null && focus.end !== null) focus.field.setSelectionRange(focus.start, focus.end);
		}
		if (sent) form?.requestSubmit();
	};
}
