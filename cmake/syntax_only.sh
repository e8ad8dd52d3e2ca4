#!/bin/sh
# Compiler launcher for compile checks: the compiler checks the source
# (syntax and types, no code) and an empty object file stands for it.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only && : >"$out"
