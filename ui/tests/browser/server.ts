/**
 * Static file server for the browser tests. It answers like the shell's asset
 * server: a path that names no file is served the file at the path plus ".html",
 * else plus "/index.html", else "/index.html". Listens on loopback only.
 */
import { createServer, type Server } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const TYPES: Record<string, string> = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.svg': 'image/svg+xml',
	'.woff2': 'font/woff2'
};

async function isFile(path: string): Promise<boolean> {
	try {
		return (await stat(path)).isFile();
	} catch {
		return false;
	}
}

/** Resolves a request path inside `root` by the fallback rule; never leaves `root`. */
export async function resolveAsset(root: string, urlPath: string): Promise<string> {
	const clean = normalize(decodeURIComponent(urlPath)).replace(/^([/\\])+/, '');
	const base = join(root, clean);
	if (base !== root && !base.startsWith(root + sep)) return join(root, 'index.html');
	for (const candidate of [base, base + '.html', join(base, 'index.html')]) {
		if (await isFile(candidate)) return candidate;
	}
	return join(root, 'index.html');
}

export interface Mount {
	prefix: string;
	root: string;
}

/** Serves the mounts (longest prefix first); the last one with prefix "/" is the site root. */
export async function startServer(mounts: Mount[]): Promise<{ server: Server; origin: string }> {
	const ordered = [...mounts].sort((a, b) => b.prefix.length - a.prefix.length);
	const server = createServer(async (req, res) => {
		const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
		const mount = ordered.find((m) => path === m.prefix.replace(/\/$/, '') || path.startsWith(m.prefix));
		if (!mount) {
			res.writeHead(404).end();
			return;
		}
		const file = await resolveAsset(mount.root, '/' + path.slice(mount.prefix.length));
		try {
			const body = await readFile(file);
			res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
			res.end(body);
		} catch {
			res.writeHead(404).end();
		}
	});
	await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
	const address = server.address();
	if (address === null || typeof address === 'string') throw new Error('no port');
	return { server, origin: `http://127.0.0.1:${address.port}` };
}
