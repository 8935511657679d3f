#!/usr/bin/env bash
# Installs the build tree into a staging folder and checks the tree: the binary, the manual
# page, the licence and changelog, the completions and the catalogue where the binary looks
# for it, and nothing else.
set -euo pipefail
build=$1
shift
# The files an install must hold, and nothing else, as the build lists them.
expected=$(printf '%s\n' "$@" | sort)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
installed=$(cd "$stage" && find . -type f | sed 's/^\.//' | sort)
if [ "$installed" != "$expected" ]; then
	printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
	exit 1
fi
[ -x "$stage/usr/bin/vorlane" ] || { echo "vorlane is not executable"; exit 1; }
"$stage/usr/bin/vorlane" --version
# Installed under another prefix (as a user into ~/local), nothing lands outside it, but for a
# catalogue directory configured on purpose (CONFIGURED_LOCALEDIR).
cmake --install "$build" --prefix "$stage/local" >/dev/null
outside=$(grep -v "^$stage/local/" "$build/install_manifest.txt" |
	grep -v "^${CONFIGURED_LOCALEDIR:-$stage/local}/" || true)
if [ -n "$outside" ]; then
	printf 'installed outside the prefix:\n%s\n' "$outside"
	exit 1
fi
echo "install: the $# files, as expected, and under another prefix nothing outside it"
