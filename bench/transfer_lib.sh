# Shared by bench/s3.sh and bench/azure.sh (sourced): timing of the transfer
# rows, side by side with rclone. Each row runs both tools RUNS times,
# alternating, and reports the median wall time with its user and system
# time and the peak resident memory (GNU time).
#
#   row LABEL BYTES PREP CHECK OURS_CMD -- RCLONE_CMD
# PREP runs before every timed command (to empty a download folder), CHECK
# after every kavrin run (a byte-for-byte comparison); both may be ":".

RUNS=${RUNS:-3}
: "${work:?work directory}"
results="$work/results.txt"
: >"$results"

# time_once OUT CMD...: appends "wall user sys rss_kib" of one run to OUT.
time_once() {
  local out=$1
  shift
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
    echo "failed: $*" >&2
    cat "$work/stderr" >&2
    exit 1
  }
  cat "$work/time" >>"$out"
}

# median_row TOOL LABEL BYTES FILE: one table line from the runs in FILE.
median_row() {
  sort -n "$4" | awk -v t="$1" -v l="$2" -v b="$3" '
    { w[NR] = $1; u[NR] = $2; s[NR] = $3; m[NR] = $4 }
    END {
      i = int((NR + 1) / 2)
      printf "| %-32s | %-6s | %7.2f | %6.2f | %6.2f | %8.1f | %7.1f |\n", l, t, w[i], u[i], s[i],
        b / 1048576 / w[i], m[i] / 1024
    }'
}

print_header() {
  echo "RUNS=$RUNS (median wall; its user and system time; peak RSS of the median run)"
  echo "| transfer | tool | wall s | user s | sys s | MiB/s | peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|"
}

row() {
  local label=$1 bytes=$2 prep=$3 check=$4
  shift 4
  local ours=() theirs=()
  while [ "$1" != "--" ]; do
    ours+=("$1")
    shift
  done
  shift
  theirs=("$@")
  : >"$work/ours.runs"
  : >"$work/theirs.runs"
  for _ in $(seq "$RUNS"); do
    eval "$prep"
    time_once "$work/ours.runs" "${ours[@]}"
    eval "$check"
    eval "$prep"
    time_once "$work/theirs.runs" "${theirs[@]}"
  done
  local a b
  a=$(median_row kavrin "$label" "$bytes" "$work/ours.runs")
  b=$(median_row rclone "$label" "$bytes" "$work/theirs.runs")
  echo "$a"
  echo "$b"
  # kavrin's throughput as a multiple of rclone's.
  awk -v l="$label" -v a="$(sort -n "$work/ours.runs" | awk '{w[NR]=$1} END {print w[int((NR+1)/2)]}')" \
    -v b="$(sort -n "$work/theirs.runs" | awk '{w[NR]=$1} END {print w[int((NR+1)/2)]}')" \
    'BEGIN { printf "%s: kavrin %.2f x rclone throughput\n", l, b / a }' >>"$results"
}

# up_row LABEL BYTES OURS_CMD -- RCLONE_CMD: a timed upload row; with UP=0
# only kavrin's upload, untimed (the download rows read what it stored).
up_row() {
  if [ "${UP:-1}" != 0 ]; then
    row "$1" "$2" : : "${@:3}"
    return
  fi
  local ours=()
  for a in "${@:3}"; do
    [ "$a" = "--" ] && break
    ours+=("$a")
  done
  "${ours[@]}" >/dev/null
}

print_ratios() {
  echo
  cat "$results"
}
