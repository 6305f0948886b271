#!/usr/bin/env bash
# Fails when an include crosses a forbidden line:
#   - a folder of corvane-core includes a folder its layer may not see
#     (types/ sees only encoding/, text/, error/; text/ nothing else);
#   - the folders of corvane-core, or the libraries under src/, include each
#     other in a cycle;
#   - a library includes a library it does not list as a dependency in
#     LIBRARY_DEPS below (a library not listed there may include any other,
#     as long as there is no cycle);
#   - in corvane-service, a front end (rest/, jsonrpc/, rpc/, listener/)
#     includes another front end, http/ includes a front end, or cli/
#     includes server/. The front ends share access/ and backend/ below
#     them; the routes are put together in server/, above http/'s generic
#     server and router, and what runs a parsed command lives in bin/. The
#     one crossing allowed is listener/ -> jsonrpc/: the newline listener
#     is JSON-RPC's own wire and hands each line to its dispatcher, as the
#     HTTP endpoint in server/ hands it each body.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A FOLDER_MAY_SEE=(
  [text]=""
  [memory]=""
  [encoding]="text memory"
  [error]="encoding text"
  [types]="encoding text error"
)
declare -A LIBRARY_DEPS=(
  [oskel]=""
  [corvane-core]=""
  [corvane-store]="corvane-core"
  [corvane-store-oskel]="oskel corvane-store corvane-core"
)

status=0

# Folder rules inside corvane-core.
core=src/corvane-core
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while read -r path; do
  file=${path#"$core"/}
  folder=${file%%/*}
  [ "$folder" = "$file" ] && continue
  while read -r target; do
    [ "$target" = "$folder" ] && continue
    echo "$folder $target" >>"$edges"
    if [ -n "${FOLDER_MAY_SEE[$folder]+set}" ] && [[ " ${FOLDER_MAY_SEE[$folder]} " != *" $target "* ]]; then
      echo "layering: $path includes corvane-core/$target/, which $folder/ may not see"
      status=1
    fi
  done < <(grep -hoE '^#include "corvane-core/[a-z0-9_]+/' "$path" | sed -E 's|.*corvane-core/||; s|/$||' | sort -u)
done < <(find "$core" -name '*.hpp' -o -name '*.cpp' | sort)
if ! sort -u "$edges" | tsort >/dev/null 2>&1; then
  echo "layering: the folders of corvane-core include each other in a cycle:"
  sort -u "$edges" | tsort 2>&1 >/dev/null | sed 's/^/  /'
  status=1
fi

# Folder rules inside corvane-service.
service=src/corvane-service
front_ends="rest jsonrpc rpc listener"
declare -A SERVICE_MAY_NOT_SEE=(
  [rest]="jsonrpc rpc listener"
  [jsonrpc]="rest rpc listener"
  [rpc]="rest jsonrpc listener"
  [listener]="rest rpc"
  [http]="$front_ends"
  [cli]="server"
)
while read -r path; do
  file=${path#"$service"/}
  folder=${file%%/*}
  [ "$folder" = "$file" ] && continue
  [ -n "${SERVICE_MAY_NOT_SEE[$folder]+set}" ] || continue
  while read -r target; do
    if [[ " ${SERVICE_MAY_NOT_SEE[$folder]} " == *" $target "* ]]; then
      echo "layering: $path includes corvane-service/$target/, which $folder/ may not see"
      status=1
    fi
  done < <(grep -hoE '^#include "corvane-service/[a-z0-9_]+/' "$path" | sed -E 's|.*corvane-service/||; s|/$||' | sort -u)
done < <(find "$service" -name '*.hpp' -o -name '*.cpp' | sort)

# Library rules.
: >"$edges"
for dir in src/*/; do
  lib=$(basename "$dir")
  while read -r target; do
    [ "$target" = "$lib" ] && continue
    [ -d "src/$target" ] || continue
    echo "$lib $target" >>"$edges"
    if [ -n "${LIBRARY_DEPS[$lib]+set}" ] && [[ " ${LIBRARY_DEPS[$lib]} " != *" $target "* ]]; then
      echo "layering: src/$lib includes $target/, which it does not depend on"
      grep -rlE "^#include \"$target/" "$dir" | sed 's/^/  /'
      status=1
    fi
  done < <(grep -rhoE '^#include "[a-z0-9_-]+/' "$dir" | sed -E 's|#include "||; s|/$||' | sort -u)
done
if ! sort -u "$edges" | tsort >/dev/null 2>&1; then
  echo "layering: the libraries under src/ include each other in a cycle"
  status=1
fi

[ "$status" -eq 0 ] && echo "layering: every include respects the layers"
exit "$status"
