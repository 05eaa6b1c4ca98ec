# Shared machinery of the whole-converter benchmarks (bench/compare, bench/modes, bench/batch).
# Sourced, not run. The scripts print figures; nothing here passes or fails a run.
#
# Environment:
#   PYRAVERT_BUILD       build folder with bin/pyravert and bin/mvxslide (default: build/)
#   PYRAVERT_BENCH_DATA  where generated slides and outputs live (default: build-bench/data);
#                        slides are kept between runs, outputs are replaced on every run
#   BENCH_RUNS           runs per measurement, the fastest is kept (default 2)
#   BENCH_CORES          run every measured command on the first N cores only (taskset) and
#                        give the tools that take a thread count N (the peers, the codec
#                        limit, and pyravert when it has --threads) (default: every core)
#   BENCH_CPUS           instead of BENCH_CORES: a CPU list as taskset takes it ("4-5",
#                        "2,7"), for a machine whose first cores are busy; N is its count
#   BENCH_COUNT_THREADS  0: skip the extra, untimed run per measurement under strace that
#                        counts the threads and processes a command creates (default 1)

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PYRAVERT_BUILD:-$bench_root/build}
data=${PYRAVERT_BENCH_DATA:-$bench_root/build-bench/data}
runs=${BENCH_RUNS:-2}
threads=$(nproc)
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then
  command -v taskset >/dev/null || { echo "missing taskset (util-linux)" >&2; exit 1; }
  # nproc counts the CPUs of its own affinity mask.
  BENCH_CORES=$(taskset -c "$BENCH_CPUS" nproc) || { echo "bad BENCH_CPUS $BENCH_CPUS" >&2; exit 2; }
  export BENCH_CORES
fi
if [ -n "${BENCH_CORES:-}" ]; then
  if ! [ "$BENCH_CORES" -ge 1 ] 2>/dev/null || [ "$BENCH_CORES" -gt "$threads" ]; then
    echo "BENCH_CORES must be 1 to $threads" >&2
    exit 2
  fi
  command -v taskset >/dev/null || { echo "missing taskset (util-linux)" >&2; exit 1; }
  threads=$BENCH_CORES
  cpu_list=${BENCH_CPUS:-0-$((BENCH_CORES - 1))}
  pin=(taskset -c "$cpu_list")
fi
count_threads=${BENCH_COUNT_THREADS:-1}
if [ "$count_threads" = 1 ] && ! command -v strace >/dev/null; then
  echo "no strace on this machine: thread counts are not taken" >&2
  count_threads=0
fi
pyravert=$build/bin/pyravert
mvxslide=$build/bin/mvxslide
fl_channels="DAPI:0,0,255;FITC:0,255,0;TRITC:255,0,0"

for tool in "$pyravert" "$mvxslide" /usr/bin/time; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool (run ./run build first)" >&2
    exit 1
  fi
done
mkdir -p "$data/slides" "$data/out" "$data/logs"

# Other developers rebuild build/ at any moment: a run works on its own copy of the binaries,
# so that every figure of one run comes from the same build. LD_LIBRARY_PATH takes precedence
# over the binaries' run path, and the SDK binding looks beside libPyravert.so.
snapshot=$data/../binaries
rm -rf "$snapshot"
mkdir -p "$snapshot/bin" "$snapshot/lib"
cp -p "$pyravert" "$mvxslide" "$snapshot/bin/"
# The codec's limit (bench/codec_limit) when it was built: bench/compare's limit rows.
[ -x "$build/bin/codec_limit_bench" ] && cp -p "$build/bin/codec_limit_bench" "$snapshot/bin/"
cp -P -p "$build"/lib/*.so* "$snapshot/lib/"  # the libraries with their version links
pyravert=$snapshot/bin/pyravert
mvxslide=$snapshot/bin/mvxslide
codec_limit=$snapshot/bin/codec_limit_bench
# With BENCH_CORES, our tool is given the same thread count as the peers when it takes one.
ours_threads=()
if [ -n "${BENCH_CORES:-}" ] && "$pyravert" --help 2>&1 | grep -q -- '--threads'; then
  ours_threads=(--threads "$BENCH_CORES")
fi
export LD_LIBRARY_PATH=$snapshot/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

note() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# slide NAME W H [CHANNELS] [SEED] -> prints the folder that holds only NAME.mvx (or .mvxf).
# A slide is made once and reused while its recipe is unchanged; each sits in a folder of its
# own because pyravert converts whole folders.
slide() {
  local name=$1 w=$2 h=$3 channels=${4:-} seed=${5:-1}
  local ext=mvx args=(--width "$w" --height "$h" --tile 256 --seed "$seed")
  if [ -n "$channels" ]; then ext=mvxf; args+=(--channels "$channels"); fi
  local dir=$data/slides/$name file=$data/slides/$name/$name.$ext
  local recipe="synth ${args[*]}"
  if [ ! -f "$file" ] || [ "$(cat "$dir/recipe" 2>/dev/null)" != "$recipe" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    note "making $name.$ext ($w x $h)"
    "$mvxslide" synth "$file" "${args[@]}" >&2
    echo "$recipe" >"$dir/recipe"
  fi
  echo "$dir"
}

# imported_slide NAME IMAGE -> folder holding NAME.mvx made from a real image.
imported_slide() {
  local name=$1 image=$2
  local dir=$data/slides/$name file=$data/slides/$name/$name.mvx
  local recipe="import $image $(stat -c %s "$image")"
  if [ ! -f "$file" ] || [ "$(cat "$dir/recipe" 2>/dev/null)" != "$recipe" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    note "importing $image"
    "$mvxslide" import "$image" "$file" >&2
    echo "$recipe" >"$dir/recipe"
  fi
  echo "$dir"
}

slide_file() {
  local f
  for f in "$1"/*.mvx "$1"/*.mvxf; do
    [ -f "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}

# created COMMAND... : runs the command once under strace and prints how many threads and
# processes it created (successful clone and clone3 calls of it and its children). Only the
# clone calls stop the command (seccomp filter), but the run is still not timed.
created() {
  local trace=$data/logs/clone-count.txt
  strace -f --seccomp-bpf -qq -c -e trace=clone,clone3 -o "$trace" "$@" >/dev/null 2>&1 || true
  awk '$NF == "clone" || $NF == "clone3" { calls += $4; if (NF == 6) calls -= $5 }
       END { print calls + 0 }' "$trace"
}

# measure KEY OUT CMD... : runs CMD $runs times, OUT (a file or folder) removed before each
# run and not timed, and appends the fastest run to $results as
#   KEY  wall_s  cpu_s  peak_MiB  out_MiB  using_ms  rc  threads
# (threads: what one more, untimed run created, see created(); -1 when not counted). With
# BENCH_CORES the command runs pinned to the first N cores.
# Set STDOUT_TO=FILE to send CMD's standard output there (the floor's `cat SRC`), else it goes
# to the run's log. using_ms is the sum of the batch log's "Using time" when OUT has one.
measure() {
  local key=$1 out=$2
  shift 2
  local log=$data/logs/$key.log tf=$data/logs/$key.time
  local best_wall="" best_line="" r
  : >"$log"
  for ((r = 1; r <= runs; r++)); do
    rm -rf "$out"
    case "$out" in */) mkdir -p "$out" ;; esac
    sync
    local rc=0 t0 t1
    # Wall time from the nanosecond clock (time's %e has only 10 ms steps); CPU time and peak
    # resident memory (the largest of the process and its children) from GNU time.
    t0=$(date +%s%N)
    if [ -n "${STDOUT_TO:-}" ]; then
      "${pin[@]}" /usr/bin/time -f '%U %S %M' -o "$tf" "$@" >"$STDOUT_TO" 2>>"$log" || rc=$?
    else
      "${pin[@]}" /usr/bin/time -f '%U %S %M' -o "$tf" "$@" >>"$log" 2>&1 || rc=$?
    fi
    t1=$(date +%s%N)
    local wall user sys kb
    read -r user sys kb < <(tail -n 1 "$tf")
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    local cpu peak size using
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    peak=$(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }')
    size=$(du -sb "${STDOUT_TO:-$out}" 2>/dev/null | awk '{ printf "%.2f", $1 / 1048576 }')
    using=$(cat "$out"MVXTIFF.txt 2>/dev/null | grep -o 'Using time : [0-9]*' |
      awk '{ s += $4 } END { print s + 0 }') || using=0
    note "  $key run $r: ${wall}s wall, ${cpu}s cpu, ${peak} MiB, rc $rc"
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_line="$key	$wall	$cpu	$peak	${size:-0}	$using	$rc"
    fi
  done
  local made=-1
  if [ "$count_threads" = 1 ]; then
    rm -rf "$out"
    case "$out" in */) mkdir -p "$out" ;; esac
    if [ -n "${STDOUT_TO:-}" ]; then
      made=$(STDOUT_TO= created "${pin[@]}" sh -c 'exec "$@" >"$0"' "$STDOUT_TO" "$@")
    else
      made=$(created "${pin[@]}" "$@")
    fi
    note "  $key created $made threads and processes"
  fi
  echo "$best_line	$made" >>"$results"
}

# Our modes on one slide folder; OUT folders end in / so that measure() makes them.
measure_ours() {
  local tag=$1 src=$2 mode=$3
  local out=$data/out/$tag-$mode/
  case "$mode" in
    fl) measure "$tag:ours-mode4" "$out" "$pyravert" "$src" "$out" --mode none --fluorescence \
      "${ours_threads[@]}" ;;
    *) measure "$tag:ours-mode$mode" "$out" "$pyravert" "$src" "$out" --mode "$mode" \
      "${ours_threads[@]}" ;;
  esac
}

# measure_codec_limit TAG SLIDE_FILE MODE [--ours]: the codec's limit for mode 3 or 4 on this
# slide (bench/codec_limit: every tile the job re-encodes decoded and encoded on $threads
# threads with libjpeg-turbo's calls alone, nothing else), pinned like every other command.
# With --ours the row is codec-path-modeN instead: the same tiles through our own decode and
# encode calls, whose gap to the limit is our wrappers' cost. The row's wall and CPU time are
# the bench's own figures for its fastest round, which leave out its reading the tiles into
# memory first; peak memory is the whole process's (it holds every tile), threads are the
# team's size.
measure_codec_limit() {
  local tag=$1 file=$2 mode=$3 path=${4:-}
  local row=codec-limit-mode$mode
  [ "$path" = --ours ] && row=codec-path-mode$mode
  local key=$tag:$row log=$data/logs/$tag-$row.log
  local tf=$data/logs/$tag-codec-limit.time rc=0
  if [ ! -x "$codec_limit" ]; then
    note "  $key: no codec_limit_bench in $build/bin, row skipped"
    return 0
  fi
  "${pin[@]}" /usr/bin/time -f '%U %S %M' -o "$tf" "$codec_limit" "$file" --mode "$mode" \
    --threads "$threads" --rounds "$runs" ${path:+"$path"} >"$log" 2>&1 || rc=$?
  local wall cpu kb
  wall=$(sed -n 's/.* wall \([0-9.]*\) s, CPU \([0-9.]*\) s.*/\1/p' "$log")
  cpu=$(sed -n 's/.* wall \([0-9.]*\) s, CPU \([0-9.]*\) s.*/\2/p' "$log")
  read -r _ _ kb < <(tail -n 1 "$tf")
  note "  $key: ${wall:-?}s wall, ${cpu:-?}s cpu (fastest of $runs rounds), rc $rc"
  printf '%s\t%s\t%s\t%.1f\t0\t0\t%s\t%s\n' "$key" "${wall:-0}" "${cpu:-0}" \
    "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" "$rc" "$threads" >>"$results"
}

# The floor: the slide file's bytes read and written once, by cat, through the page cache.
measure_floor() {
  local tag=$1 file=$2 key=${3:-floor-copy}
  STDOUT_TO=$data/out/$tag-$key measure "$tag:$key" "$data/out/$tag-$key" cat "$file"
}

machine_line() {
  echo "machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs))," \
    "$(free -g | awk '/Mem:/ { print $2 }') GiB, $(uname -r); date $(date -u '+%Y-%m-%d %H:%M UTC');" \
    "commit $(git -C "$bench_root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
    "(binaries built $(date -u -r "$snapshot/lib/libPyravert.so" '+%H:%M UTC'));" \
    "load average $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end;" \
    "best of $runs run(s); page cache warm (slides just made or read), outputs not synced;" \
    "${BENCH_CORES:+pinned to cores $cpu_list (taskset); }threads created" \
    "$([ "$count_threads" = 1 ] && echo "counted in one more, untimed run under strace" || echo "not counted")"
}
