#!/usr/bin/env bash
# The include-rule check on small fixture trees: a clean tree passes, a planted include
# that runs up the layers fails and is named, an exception header passes, and an area
# without a layer fails.
set -euo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tree() { rm -rf "$work/t"; mkdir -p "$work/t/src/util" "$work/t/src/db" "$work/t/src/api" "$work/t/src/llm"; }
expect() { # expect <exit code> <text that must appear or ->
  set +e; out="$("$check" "$work/t" 2>&1)"; rc=$?; set -e
  if [ "$rc" != "$1" ]; then echo "expected exit $1, got $rc: $out"; exit 1; fi
  if [ "$2" != "-" ] && ! grep -qF -- "$2" <<<"$out"; then echo "missing '$2' in: $out"; exit 1; fi
}

tree
printf '#include "util/text.hpp"\n#include <vector>\n' > "$work/t/src/db/pool.cpp"
printf '#include "db/pool.hpp"\n#include "util/text.hpp"\n' > "$work/t/src/api/router.cpp"
expect 0 "every include keeps the layering"

printf '#include "api/router.hpp"\n' > "$work/t/src/db/store.hpp"
expect 1 "src/db/store.hpp:1: 'db' (layer 2) includes \"api/router.hpp\" (layer 5)"

tree
printf '#include "llm/embedding.hpp"\n' > "$work/t/src/db/memories.hpp"
expect 0 -
printf '#include "llm/router.hpp"\n' > "$work/t/src/db/memories.cpp"
expect 1 "\"llm/router.hpp\" (layer 3)"

tree
mkdir -p "$work/t/src/newarea"
printf '#include "util/text.hpp"\n' > "$work/t/src/newarea/x.cpp"
expect 1 "area 'newarea' has no layer"
echo "check-includes fixtures: ok"
