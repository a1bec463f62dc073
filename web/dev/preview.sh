#!/usr/bin/env bash
# Builds the page and lays out a preview folder (the build plus the fake bridge) for a local
# browser: dev/preview.sh OUT_DIR, then serve OUT_DIR on 127.0.0.1 and open /index.html?scene=...
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: dev/preview.sh OUT_DIR}
(cd "$here" && npm run --silent build -- --outDir "$out" --emptyOutDir)
cp "$here/dev/fake-bridge.js" "$out/fake-bridge.js"
# The program's content security policy, so that anything it would block shows up here too; the
# fake must run before the page's module script.
csp="default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'"
sed -i "s#<head>#<head>\n    <meta http-equiv=\"Content-Security-Policy\" content=\"$csp\" />\n    <script src=\"/fake-bridge.js\"></script>#" "$out/index.html"
