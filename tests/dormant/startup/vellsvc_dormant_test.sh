#!/bin/bash
# vellsvc holds the support libraries' tables, and a run of the service
# program (the "remove" verb, which ends at once) passes through their
# start-up and exit handlers without a sanitizer report.
set -u
image=$1
fail=0
for sym in yxrand_meth getsym_kinds objdb_schema_atoms objdb_startup yxrand_startup sym_add; do
  if ! nm -C "$image" | grep -Eq " [TDBR] ${sym}(\(|$)"; then
    echo "vellsvc lacks $sym"
    fail=1
  fi
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
out=$(QUILLAN_ROOT=$root ASAN_OPTIONS=detect_leaks=1 "$image" remove 2>&1)
rc=$?
if [ $rc -ne 0 ]; then
  echo "vellsvc remove exited with $rc"
  fail=1
fi
if grep -Eq "AddressSanitizer|LeakSanitizer|runtime error" <<<"$out"; then
  echo "sanitizer report at exit:"
  echo "$out"
  fail=1
fi
[ $fail -eq 0 ] && echo "vellsvc carries the support libraries; start-up and exit ran cleanly"
exit $fail
