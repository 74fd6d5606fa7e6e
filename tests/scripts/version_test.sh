#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The build's version, as cmake/TarvexVersion.cmake makes it, on a repository of its own:
# a tree without git and the release's tag give the release alone; builds between releases
# sort after it and in commit order, for dpkg (the packages) and sort -V; a build of
# another commit differs even on the same day; the About box's file version keeps four numbers.
set -euo pipefail
source_root="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version_of() { # version_of <tree>: what the build of that tree would say
  cat >"$work/print.cmake" <<CMAKE
include("$source_root/cmake/TarvexVersion.cmake")
tarvex_full_version(0.4.0 "$1" v)
message("\${v} \${v_FILE}")
CMAKE
  cmake -P "$work/print.cmake" 2>&1
}
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/plain"
[[ $(version_of "$work/plain") == "0.4.0 0.4.0.0" ]] || fail "a tree without git is not the release alone"

repo="$work/repo"
git init -q "$repo"
commit() { git -C "$repo" -c user.name=t -c user.email=t@example.org commit -q --allow-empty -m "$1"; }
commit first
git -C "$repo" tag v0.4.0
[[ $(version_of "$repo") == "0.4.0 0.4.0.0" ]] || fail "the release's tag is not the release alone: $(version_of "$repo")"

commit second
read -r second second_file < <(version_of "$repo")
commit third
read -r third third_file < <(version_of "$repo")
today=$(TZ=UTC date +%Y%m%d)
hash=$(git -C "$repo" rev-parse --short=7 HEAD)
# The commit's date is read after the commit: a run across midnight names the later day.
[[ $third =~ ^0\.4\.0\+git[0-9]{8}\.3\.$hash$ ]] || fail "unexpected form $third (today $today, hash $hash)"
# The About box's four numbers: the release and the number of commits.
[[ $second_file == 0.4.0.2 && $third_file == 0.4.0.3 ]] || fail "file versions $second_file, $third_file"
[[ $second != "$third" ]] || fail "two commits, one version: $second"
for pair in "0.4.0 $second" "$second $third" "$second-1 $third-1" "0.4.0-1 $second-1" "$third 0.4.1"; do
  read -r older newer <<<"$pair"
  dpkg --compare-versions "$older" lt "$newer" || fail "dpkg sorts $newer before $older"
  # sort -V knows no Debian revisions; the plain versions sort the same there.
  [[ $older == *-* ]] || [[ $(printf '%s\n' "$newer" "$older" | sort -V | head -1) == "$older" ]] ||
    fail "sort -V puts $newer first"
done
echo "versions: 0.4.0 < $second < $third"
