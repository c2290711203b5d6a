/** The ten palette colours in order: name key (under "colors.") and value. */
export const PALETTE_COLORS = [
	{ key: 'terracotta', token: '--role-terrakotta', value: '#e07b4f' },
	{ key: 'ochre', token: '--role-ocker', value: '#d9a441' },
	{ key: 'olive', token: '--role-oliv', value: '#a3b04f' },
	{ key: 'verdigris', token: '--role-gruenspan', value: '#4fb498' },
	{ key: 'turquoise', token: '--role-tuerkis', value: '#4cb2c6' },
	{ key: 'lapis', token: '--role-lapis', value: '#6f9cf0' },
	{ key: 'amethyst', token: '--role-amethyst', value: '#a685e2' },
	{ key: 'rose', token: '--role-rose', value: '#e383a8' },
	{ key: 'carmine', token: '--role-karmin', value: '#ec5f67' },
	{ key: 'lime', token: '--role-kalk', value: '#b9ae9e' }
] as const;
