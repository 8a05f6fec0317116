#!/bin/bash
# Runs the recipe lines of `make test` one by one in the given checkout (the
# package installation left out) and prints the wall time and exit status of
# each, then the total. For measuring make test on a set of cores, e.g.
#   git clone <repo> /tmp/clone && taskset -c 0,1 scripts/make-test-stage-times.sh /tmp/clone
set -u
cd "${1:?usage: make-test-stage-times.sh <checkout>}"
log=$(mktemp)
start=$(date +%s)
while IFS= read -r line; do
  began=$(date +%s)
  bash -c "$line" >"$log" 2>&1
  status=$?
  echo "STAGE $(( $(date +%s) - began ))s rc=$status: $line"
  [ "$status" -eq 0 ] || tail -30 "$log"
done < <(make -n test | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | grep -v install-deps)
echo "TOTAL $(( $(date +%s) - start ))s"
rm -f "$log"
