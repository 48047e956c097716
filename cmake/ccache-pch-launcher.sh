#!/usr/bin/env bash
# Compiler launcher for ccache when precompiled headers are on. After building a precompiled header it writes
# <header>.pch.sum: a digest of what went into the header (the command line and every file it read), with the
# clone's own folder left out. With CCACHE_PCH_EXTSUM=true (set below) ccache hashes that digest instead of the
# header, whose bytes name the clone's folder: the files built on it then hit the cache from any clone of the
# same tree. The header itself is only reused by a clone in the same folder (its command keeps the absolute
# path), since clang needs the files it names.
set -euo pipefail
# What ccache needs to store and reuse a precompiled header and the files built on it.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
CCACHE_SLOPPINESS+=,include_file_mtime,include_file_ctime
export CCACHE_PCH_EXTSUM=true
output=
emit=0
previous=
for arg in "$@"; do
  case $arg in -emit-pch) emit=1 ;; esac
  [[ $previous == -o ]] && output=$arg
  previous=$arg
done
if [[ $emit == 0 ]]; then
  # CMake names the header's own header by its absolute path after "-Xclang -include", where ccache cannot
  # make it relative itself.
  args=()
  for arg in "$@"; do
    [[ $arg == "$PWD"/*/cmake_pch.hxx ]] && arg=${arg#"$PWD"/}
    args+=("$arg")
  done
  exec "${args[@]}"
fi

"$@"
[[ $output == *.pch && -f $output.d ]] || exit 0

root=${CCACHE_BASEDIR:-}
strip_root() {
  if [[ -n $root ]]; then sed "s|$root|<root>|g"; else cat; fi
}
{
  printf '%s\n' "$@" | grep -v -e "^$output" | strip_root
  # The make-style list of every file the header read.
  sed -e 's/^[^:]*://' -e 's/\\$//' "$output.d" | tr ' ' '\n' | grep -v '^$' | sort -u |
    xargs -r sha256sum | strip_root
} | sha256sum > "$output.sum.tmp"
mv "$output.sum.tmp" "$output.sum"
