#!/usr/bin/env bash
# Fails when a source file includes a header from a layer above its own. Dependencies point down:
#   model -> query -> core handle (db) and rows -> catalog -> index; storage -> pool;
#   all of them -> page, types, util
# The operation gate (core/op_gate.h) is a header-only primitive every engine layer may use.
# Usage: scripts/check_layers.sh [project root]
set -uo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

# The public headers below the model layer (results, field and index types, options, errors, the
# file seam) are the lowest layer; vyke/vyke.h and vyke/model.h are the model layer's.
public='vyke/(result|field_type|index_type|errors|options)\.h|vyke/platform/'
base="core/util/|core/types/|core/page/|$public"
allowed() {  # folder -> extended regex of include prefixes it may use besides its own folder
  case $1 in
    src/core/util) echo "$public" ;;
    src/core/types | src/core/page) echo "$base" ;;
    src/platform) echo 'vyke/' ;;
    src/core/pool) echo "$base" ;;
    src/core/storage) echo "$base|core/pool/|vyke/platform/" ;;
    src/core/catalog) echo "$base|core/op_gate\.h|core/index/" ;;
    src/core/index*) echo "$base|core/index/" ;;
    src/core/rows) echo "$base|core/op_gate\.h|core/pool/|core/storage/|core/catalog/|core/index/" ;;
    src/core) echo "$base|vyke/|core/[a-z_]+\.h|core/pool/|core/storage/|core/catalog/|core/index/|core/rows/" ;;
    src/core/query) echo "$base|vyke/|core/" ;;
    src/model) echo 'vyke/|core/|model/' ;;
    *) echo '' ;;
  esac
}

status=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  own=${dir#src/}/
  ok=$(allowed "$dir")
  if [[ -z $ok ]]; then
    echo "check_layers: $dir has no layer rule (add one to $0)"
    status=1
    continue
  fi
  while IFS= read -r inc; do
    [[ $inc == "$own"* ]] && continue
    [[ $inc =~ ^($ok) ]] && continue
    echo "check_layers: $file includes \"$inc\", a layer above its own"
    status=1
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -o -name '*.cc' | sort)
((status == 0)) && echo "check_layers: every include points down"
exit $status
