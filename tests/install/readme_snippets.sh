#!/usr/bin/env bash
# Every fenced cpp, cmake or yaml block of README.md must be quoted verbatim
# (whole lines) from a file that CI builds or runs: tests/install/host (built
# and run by scripts/check-install.sh) or examples/ (built with the tree).
set -euo pipefail
root=${1:?the source folder}
mapfile -t sources < <(find "$root/tests/install/host" "$root/examples" -type f | sort)
contents=()
for f in "${sources[@]}"; do contents+=($'\n'"$(cat "$f")"$'\n'); done

status=0
quoted=0
inside=0
block=
number=0
start=0
while IFS= read -r line || [ -n "$line" ]; do
  number=$((number + 1))
  if ((inside)); then
    if [ "$line" = '```' ]; then
      inside=0
      quoted=$((quoted + 1))
      found=0
      for content in "${contents[@]}"; do
        if [[ $content == *$'\n'"$block"$'\n'* ]]; then
          found=1
          break
        fi
      done
      if ((!found)); then
        echo "README.md:$start: this block is not quoted from tests/install/host or examples/" >&2
        status=1
      fi
    elif [ -z "$block" ]; then
      block=$line
    else
      block+=$'\n'"$line"
    fi
  elif [[ $line =~ ^\`\`\`(cpp|cmake|yaml)$ ]]; then
    inside=1
    block=
    start=$number
  fi
done <"$root/README.md"
if ((quoted == 0)); then
  echo "README.md quotes no cpp, cmake or yaml block" >&2
  status=1
fi
exit $status
