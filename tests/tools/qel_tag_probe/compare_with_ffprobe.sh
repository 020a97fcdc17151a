#!/usr/bin/env bash
# By hand, not a test: prints what qel_tag_probe and ffprobe/ffmpeg say of each file, side by side.
#   compare_with_ffprobe.sh PROBE FILE...
# The reader takes lengths in whole seconds where a file gives only a bit rate or a byte rate, and
# reads no titles from FLAC or MP4 files (those come from the file name), so those rows differ.
set -euo pipefail
probe=$1; shift
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
for f in "$@"; do
  ours=$("$probe" "$f")
  theirs=$(ffprobe -v error -show_entries format=duration:format_tags=title,artist -of json "$f" || echo '{}')
  pic=""
  if ffmpeg -v error -y -i "$f" -map 0:v:0 -c copy -f image2 "$work/pic" 2>/dev/null; then
    pic=$(md5sum < "$work/pic" | cut -d' ' -f1)
  fi
  python3 - "$ours" "$theirs" "$pic" <<'PY'
import json, sys
ours, theirs, pic = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
fmt = theirs.get('format', {}); tags = {k.lower(): v for k, v in fmt.get('tags', {}).items()}
dur = fmt.get('duration'); dur = None if dur is None else round(float(dur) * 1000)
cover = (ours['cover'] or {}).get('md5')
print(ours['file'])
print('  title   %-30s %s' % (ours['title'], tags.get('title', '-')))
print('  artist  %-30s %s' % (ours['artist'], tags.get('artist', '-')))
print('  ms      %-30s %s' % (ours['duration_ms'], dur))
print('  cover   %-30s %s%s' % (cover, pic or '-', '' if not pic or pic == cover else '   (differs)'))
PY
done
