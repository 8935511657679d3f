#!/usr/bin/env bash
# The manual page renders without a single warning and documents every long option of the
# help text.
set -uo pipefail
page=$1
vorlane=$2

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
	echo "groff warns: $warnings"
	exit 1
fi
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
	echo "man warns: $warnings"
	exit 1
fi

text=$(LC_ALL=C MANWIDTH=200 man -E ascii -l "$page" 2>/dev/null | col -b)
missing=0
options=$(LC_ALL=C "$vorlane" --help | grep -o -- '--[a-z-]*' | sort -u)
for option in $options; do
	if ! grep -q -- "$option" <<<"$text"; then
		echo "the page does not mention $option"
		missing=1
	fi
done
[ "$missing" -eq 0 ] && echo "manual page: no warnings; documents" $options
exit "$missing"
