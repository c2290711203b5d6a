#!/usr/bin/env bash
# Front-end tests: installs the npm packages when the lock file changed, builds
# the static page (into test-results/site), runs the unit tests (vitest, Node) and the browser tests
# (vitest driving Debian's Chromium through playwright-core). Ends with one
# summary line "ui: N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ui"

results="$ui/test-results"
mkdir -p "$results"
stamp="node_modules/.orvanta-lock.sha256"

fail() {
	echo "ui: $*" >&2
	echo "ui: 0 passed, 1 failed"
	exit 1
}

lock_hash="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
	echo "ui: installing npm packages (npm ci)"
	npm ci --no-audit --no-fund --loglevel=error || fail "npm ci failed"
	echo "$lock_hash" >"$stamp"
fi

chromium="${ORVANTA_CHROMIUM:-/usr/bin/chromium}"
[ -x "$chromium" ] || fail "Chromium not found at $chromium (Debian package chromium)"

node scripts/merge-locales.mjs --check || fail "translation tables are out of date (npm run locales)"
npm run --silent check >"$results/check.log" 2>&1 || {
	tail -40 "$results/check.log" >&2
	fail "type check failed"
}
# a build of its own: ui/build may be rebuilt by the program's build at the same time
site="test-results/site"
ORVANTA_UI_OUT="$site" ORVANTA_UI_KIT_DIR="test-results/kit" npm run --silent build >"$results/build.log" 2>&1 || {
	tail -40 "$results/build.log" >&2
	fail "build failed"
}

status=0
npx vitest run --reporter=default --reporter=json --outputFile.json="$results/unit.json" || status=1
ORVANTA_UI_SITE="$ui/$site" ORVANTA_UI_KIT_DIR="test-results/kit" npx vitest run --config vitest.browser.config.ts --reporter=default --reporter=json --outputFile.json="$results/browser.json" || status=1

node -e '
	const fs = require("fs");
	const path = require("path");
	let passed = 0, failed = 0;
	const [status, ...files] = process.argv.slice(1);
	for (const file of files) {
		try {
			const r = JSON.parse(fs.readFileSync(file, "utf8"));
			passed += r.numPassedTests;
			// a failed test, and a file that failed outside its tests (a hook, an import), count once;
			// what failed is named, one line each, so that the end of a long log shows it
			for (const f of r.testResults) {
				const name = path.relative(process.cwd(), f.name);
				const tests = f.assertionResults.filter((a) => a.status === "failed");
				for (const a of tests) console.log(`ui: failed: ${name} > ${a.fullName}`);
				failed += tests.length;
				if (f.status === "failed" && tests.length === 0) {
					console.log(`ui: failed: ${name}: ${(f.message || "failed outside its tests").split("\n")[0].slice(0, 300)}`);
					failed += 1;
				}
			}
		} catch {
			console.log(`ui: failed: no readable results in ${file}`);
			failed += 1;
		}
	}
	// vitest also fails a run for errors no test owns (an unhandled rejection, a worker that died)
	if (status !== "0" && failed === 0) {
		console.log("ui: failed: an error outside the tests ended a run (see its report above)");
		failed = 1;
	}
	console.log(`ui: ${passed} passed, ${failed} failed`);
' "$status" "$results/unit.json" "$results/browser.json"
exit $status
