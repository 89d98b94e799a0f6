# Sourced by the example tests that compare the events two runs of the detector found.

# An event row: its number, then start, end, duration, level and frequency; the last column is
# the time stamp, which is left out.
rows() { grep -E '^ +[0-9]+ +[0-9]+\.[0-9]{3} ' | awk '{ $NF = ""; print }'; }

# same_events PROGRAM_OUTPUT OTHER_OUTPUT WHO: fails unless the program found events and OTHER
# found the same ones (rows written beside the outputs).
same_events() {
  rows <"$1" >"$1.rows"
  rows <"$2" >"$2.rows"
  count=$(wc -l <"$1.rows")
  if [ "$count" -eq 0 ]; then
    echo "the program found no events:" >&2
    cat "$1" >&2
    return 1
  fi
  if ! diff "$1.rows" "$2.rows"; then
    echo "$3 found other events than the program (above: < program, > $3)" >&2
    return 1
  fi
  echo "$3 found the program's $count events"
}
