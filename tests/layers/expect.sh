#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# expect.sh CHECKER TREE EXPECTED: the layer check must refuse TREE, naming
# exactly the lines of EXPECTED.
out=$(sh "$1" "$2")
status=$?
if [ "$status" -ne 1 ]; then
    echo "the layer check ended with $status on $2, not with 1"
    exit 1
fi
printf '%s\n' "$out" | diff -u "$3" -
