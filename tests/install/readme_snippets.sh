#!/usr/bin/env bash
# README.md shows only what CI builds and runs:
# - every fenced cpp, cmake or yaml block is quoted verbatim (whole lines) from
#   a file of tests/install/host (built and run by scripts/check-install.sh) or
#   examples/ (built with the tree); a block whose first line names its file
#   (`// host/notes.cpp: ...`) is quoted from that very file;
# - every reply it promises (an inline `"data":...` text) is one that
#   scripts/check-install.sh finds in the installed host's real reply.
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
      if [[ $block =~ ^//\ host/([^:]+): ]]; then
        file="$root/tests/install/host/${BASH_REMATCH[1]}"
        if [ -f "$file" ] && [[ $'\n'"$(cat "$file")"$'\n' == *$'\n'"$block"$'\n'* ]]; then found=1; fi
        where="tests/install/host/${BASH_REMATCH[1]}, the file it names"
      else
        for content in "${contents[@]}"; do
          if [[ $content == *$'\n'"$block"$'\n'* ]]; then
            found=1
            break
          fi
        done
        where="tests/install/host or examples/"
      fi
      if ((!found)); then
        echo "README.md:$start: this block is not quoted from $where" >&2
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

# A promised reply broken over two lines reads with a blank where the line
# ended, and so matches nothing: keep each on one line.
check="$(cat "$root/scripts/check-install.sh")"
promised=0
while IFS= read -r reply; do
  [ -n "$reply" ] || continue
  promised=$((promised + 1))
  reply=${reply:1:${#reply}-2}
  if [[ $check != *"'$reply'"* ]]; then
    echo "README.md promises the reply $reply, which scripts/check-install.sh does not check" >&2
    status=1
  fi
done < <(tr '\n' ' ' <"$root/README.md" | grep -o '`"data":[^`]*`' || true)
if ((promised == 0)); then
  echo "README.md promises no reply" >&2
  status=1
fi
exit $status
