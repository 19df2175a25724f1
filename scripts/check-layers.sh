#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# check-layers.sh [ROOT]: fails when a folder of the product includes a header
# from a folder above it, or beside it in the same layer.
#
# The layers, lowest first: platform; then capture, ranges, topography,
# namequery and history, which know nothing of each other; then sharedmap
# and component; then settings; then exporter; then app. A folder includes
# its own headers and those of the layers below it, never one above, so
# each layer can be built, tested and changed without what sits on top of
# it. tools/, bench/, tests/ and fuzz/ are programs over the layers and may
# include anything; a new folder must be given its place in LAYERS below
# before it can be included or include anything. Includes are the quoted
# ones written from the repository root: #include "ranges/AllowRange.h".

root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

LAYERS='
platform 1
capture 2
ranges 2
topography 2
namequery 2
history 2
sharedmap 3
component 3
settings 4
exporter 5
app 6
'
# Programs over the layers: they may include anything.
PROGRAMS='tools bench tests fuzz packaging'

layer_of() {
    printf '%s\n' "$LAYERS" | awk -v d="$1" '$1 == d { print $2 }'
}

failed=0
# The source folders are those with a CMakeLists.txt of their own; build
# folders inside the tree have none.
for list in */CMakeLists.txt; do
    dir=${list%/CMakeLists.txt}
    case " $PROGRAMS " in *" $dir "*) continue ;; esac
    files=$(find "$dir" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) 2>/dev/null | sort)
    [ -n "$files" ] || continue
    own=$(layer_of "$dir")
    if [ -z "$own" ]; then
        echo "$dir/ has no place in the layer order: add it to LAYERS in scripts/check-layers.sh"
        failed=1
        continue
    fi
    # file:line:#include "folder/..."
    for hit in $(grep -HnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_.-]+/' $files | tr -d ' \t'); do
        target=$(printf '%s' "$hit" | sed -E 's/.*include"([^/]*)\/$/\1/')
        [ "$target" = "$dir" ] && continue
        where=$(printf '%s' "$hit" | cut -d: -f1,2)
        other=$(layer_of "$target")
        if [ -z "$other" ]; then
            case " $PROGRAMS " in
                *" $target "*) echo "$where: $dir/ includes from $target/, a program folder above every layer" ;;
                *) echo "$where: $dir/ includes from $target/, which has no place in the layer order" ;;
            esac
            failed=1
        elif [ "$other" -ge "$own" ]; then
            if [ "$other" -eq "$own" ]; then
                echo "$where: $dir/ includes from $target/, which is beside it in the same layer"
            else
                echo "$where: $dir/ includes from $target/, which is above it"
            fi
            failed=1
        fi
    done
done
[ "$failed" -eq 0 ] && echo "Layers: every folder includes only its own layer's folder and those below it."
exit "$failed"
