#!/usr/bin/env bash
# The layer check passes on the source tree and fails, naming file and line, on a copy
# with one upward include planted into each kind of breach it must catch.
set -euo pipefail
source_root="$1"
check="$source_root/scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$check" "$source_root/src" >/dev/null

# plant <file under src> <line to add> <text the report must hold>
plant() {
  rm -rf "$work/src" && cp -r "$source_root/src" "$work/src"
  local file="$work/src/$1"
  echo "$2" >>"$file"
  local line
  line=$(wc -l <"$file")
  if out=$("$check" "$work/src" 2>&1); then
    echo "FAIL: $2 in $1 was not caught"; exit 1
  fi
  if ! grep -F "$file:$line: " <<<"$out" | grep -qF "$3"; then
    echo "FAIL: the report for $2 in $1 does not name $1:$line with \"$3\":"; echo "$out"; exit 1
  fi
}

plant pbx/PbxReader.cpp '#include "core/Application.h"' 'pbx/ includes core/ ("core/Application.h"), a layer above it'
plant platform/InetSocket.h '#include "stream/Chunk.h"' 'platform/ includes stream/'
plant stream/ChunkQueue.h '#include "display/Report.h"' 'stream/ includes display/'
plant display/CallLog.h '#include "pbx/PbxLink.h"' 'display/ includes pbx/'
plant rawlog/CursorKeeper.cpp '#include "clients/ClientHub.h"' 'rawlog/ includes clients/'
plant clients/ClientHub.cpp '#include "pbx/PbxLink.h"' 'pbx and clients never include each other'
plant pbx/PbxLink.h '#include "clients/ClientHub.h"' 'pbx and clients never include each other'
plant settings/Settings.cpp '#include "admin/AdminServices.h"' 'settings/ includes admin/'
plant admin/RelayStatus.cpp '#include "core/Application.h"' 'admin/ includes core/'
plant core/Application.cpp '#include "ui/MainWindow.h"' 'core/ includes ui/'
plant ui/MainWindow.cpp '#include "app/ConsoleServices.h"' 'ui/ includes app/'
plant settings/Settings.cpp '#include <QString>' 'settings/ includes Qt (<QString>)'
plant display/SystemLog.cpp '#include "Report.h"' 'names no folder'
echo "check-layers: passes on the tree, catches every planted include"
