#!/usr/bin/env bash
# Runs the compiler launcher (ccache) with the precompiled header's own header named relative to the build
# folder. CMake passes it as "-Xclang -include -Xclang <absolute path>", which ccache cannot make relative itself:
# the absolute path would make every clone's precompiled header, and so every file built on it, a cache miss.
args=()
for arg in "$@"; do
  if [[ $arg == "$PWD"/*/cmake_pch.hxx ]]; then
    arg=${arg#"$PWD"/}
  fi
  args+=("$arg")
done
exec "${args[@]}"
