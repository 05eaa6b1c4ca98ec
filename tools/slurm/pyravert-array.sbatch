#!/bin/bash
# Converts a folder of slides as a Slurm job array: every task of the array converts its own
# share of the slides with `pyravert ... --shard slurm`, into the same destination folder, with
# a log and a results file of its own there. `pyravert report SOURCE DEST` then sums up the
# whole batch.
#
#   sbatch --array=0-31 tools/slurm/pyravert-array.sbatch SOURCE DEST [pyravert options]
#   pyravert report SOURCE DEST
#
# SOURCE and DEST are folders every node sees under the same names; DEST must exist. pyravert
# is the one named by the PYRAVERT environment variable, else the first on PATH (sbatch passes
# the submitting shell's environment on). Options after SOURCE DEST go to pyravert as they
# are; a --shard I/N among them replaces --shard slurm, to run shard I of an earlier array of
# N tasks again on its own:
#
#   sbatch --array=7 tools/slurm/pyravert-array.sbatch SOURCE DEST --mode svs --shard 7/32
#
# A task that asked for CPUs (sbatch --cpus-per-task=C) passes --threads C on, unless the
# options hold a --threads of their own, so that the converter keeps to what Slurm gave it.
#
# The task's exit status is pyravert's: 0 when every slide of its share converted, 1 when one
# failed or the share could not run, 2 for a usage error.
#SBATCH --job-name=pyravert
#SBATCH --output=pyravert-%A_%a.out
set -euo pipefail

fail() {
  echo "pyravert-array: $*" >&2
  exit 2
}

[ $# -ge 2 ] || fail "usage: sbatch --array=0-N pyravert-array.sbatch SOURCE DEST [options]"

shard=(--shard slurm)
threads=()
[ -z "${SLURM_CPUS_PER_TASK:-}" ] || threads=(--threads "$SLURM_CPUS_PER_TASK")
for argument in "$@"; do
  case "$argument" in
    --shard | --shard=*) shard=() ;;
    --threads | --threads=*) threads=() ;;
  esac
done
if [ ${#shard[@]} -gt 0 ] && [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  fail "not a task of a job array: submit with sbatch --array=0-N (or give --shard I/N)"
fi

pyravert=${PYRAVERT:-}
if [ -z "$pyravert" ]; then
  pyravert=$(command -v pyravert) || fail "pyravert is not on PATH; set PYRAVERT to its path"
fi
[ -x "$pyravert" ] || fail "$pyravert is not an executable"

echo "pyravert-array: task ${SLURM_ARRAY_TASK_ID:-?} of job ${SLURM_ARRAY_JOB_ID:-?} on" \
  "$(hostname): $pyravert $* ${shard[*]} ${threads[*]}" >&2
exec "$pyravert" "$@" "${shard[@]}" "${threads[@]}"
