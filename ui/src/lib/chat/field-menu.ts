/**
 * The context menu of a text field drawn by the page: cut, copy, paste and
 * select all, acting on the field like the keys they show. Cut and copy go
 * through the editing commands so the field's undo history keeps them; paste
 * reads the clipboard and inserts the text as typed input.
 */
import { translate } from '$lib/i18n';
import type { MenuItem } from '$lib/stores';

type Field = HTMLTextAreaElement | HTMLInputElement;

/**
 * Pastes into the focused field with the editing command where the web view
 * allows it (the desktop window: there the asynchronous interface reads
 * another program's text as empty); else gives the clipboard's text to insert.
 */
async function clipboardText(field: Field): Promise<string | null> {
	field.focus();
	if (document.execCommand('paste')) return null;
	try {
		return await navigator.clipboard.readText();
	} catch {
		return null;
	}
}

/** Puts `text` in place of the field's selection, as typing would (undo, input events). */
export function insertText(field: Field, text: string): void {
	field.focus();
	if (!document.execCommand('insertText', false, text)) {
		field.setRangeText(text, field.selectionStart ?? field.value.length, field.selectionEnd ?? field.value.length, 'end');
		field.dispatchEvent(new Event('input', { bubbles: true }));
	}
}

export function fieldMenu(field: Field): MenuItem[] {
	const selected = (field.selectionEnd ?? 0) > (field.selectionStart ?? 0);
	const editable = !field.readOnly && !field.disabled;
	const run = (command: 'cut' | 'copy') => () => {
		field.focus();
		document.execCommand(command);
	};
	return [
		{ label: translate('stage.field.cut'), keys: 'Mod+X', disabled: !selected || !editable, action: run('cut') },
		{ label: translate('stage.field.copy'), keys: 'Mod+C', disabled: !selected, action: run('copy') },
		{
			label: translate('stage.field.paste'),
			keys: 'Mod+V',
			disabled: !editable,
			action: () =>
				void clipboardText(field).then((text) => {
					if (text) insertText(field, text);
				})
		},
		'separator',
		{
			label: translate('stage.field.selectAll'),
			keys: 'Mod+A',
			disabled: field.value === '',
			action: () => {
				field.focus();
				field.select();
			}
		}
	];
}
