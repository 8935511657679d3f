#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it with dpkg-deb: its fields, a
# dependency on libc alone, computed from the binary, and the same files as the install; then
# with lintian, which must find nothing.
set -euo pipefail
build=$1
shift
# The files an install must hold, and nothing else, as the build lists them.
expected=$(printf '%s\n' "$@" | sort)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
package=$(ls "$out"/vorlane_*.deb)
failures=0
check() {
	if [ "$2" != "$3" ]; then
		echo "$1: '$2', expected '$3'"
		failures=1
	fi
}
check Package "$(dpkg-deb --field "$package" Package)" vorlane
check Section "$(dpkg-deb --field "$package" Section)" admin
check Depends "$(dpkg-deb --field "$package" Depends | sed 's/([^)]*)/(VERSION)/')" "libc6 (VERSION)"
check Summary "$(dpkg-deb --field "$package" Description | head -1)" \
	"run a program in the namespaces of another process"
# Read whole first: grep -q stops at its match, and dpkg-deb's later writes would then fail.
info=$(dpkg-deb --info "$package")
grep -q 'namespaces of another process, named by its process id' <<<"$info" ||
	{ echo "no long description"; failures=1; }
contents=$(dpkg-deb --contents "$package" | awk '$1 !~ /^d/ {print $6}' | sed 's/^\.//' | sort)
check Contents "$contents" "$expected"
# Debian's own checker: no error, no warning.
if ! command -v lintian >/dev/null; then
	echo "lintian is not installed"
	failures=1
else
	findings=$(lintian --tag-display-limit 0 "$package" 2>&1 | grep -v 'running with root privileges' || true)
	check Lintian "$findings" ""
fi
[ "$failures" -eq 0 ] && echo "package: $(basename "$package") with the expected fields and files"
exit "$failures"
