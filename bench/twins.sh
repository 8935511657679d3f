# shellcheck shell=bash disable=SC2154 # rows and vorlane are the sourcing script's
# The benchmarks' comparison of two builds of vorlane in one run; sourced by bench/startup and
# bench/runtimes, whose rows (NAME|COMMAND) are in the array rows and whose vorlane is $vorlane.

# With BEFORE=PATH (another build of vorlane), follows each row of vorlane's with the same row
# of that build, named "NAME, before".
twin_rows() {
	[ -n "${BEFORE:-}" ] || return 0
	local row twinned=()
	for row in "${rows[@]}"; do
		twinned+=("$row")
		if [[ ${row#*|} == "$vorlane "* ]]; then
			twinned+=("${row%%|*}, before|$BEFORE ${row#*|"$vorlane" }")
		fi
	done
	rows=("${twinned[@]}")
}

# The rows' indices in the order of round ROUND: a row and its twin take turns in going first,
# so that neither pays more often for what the row before them left behind.
round_order() {
	local i=0
	while ((i < ${#rows[@]})); do
		if (($1 % 2 == 0)) && ((i + 1 < ${#rows[@]})) && [[ ${rows[i + 1]%%|*} == *", before" ]]; then
			echo $((i + 1)) $i
			i=$((i + 2))
		else
			echo $i
			i=$((i + 1))
		fi
	done
}
