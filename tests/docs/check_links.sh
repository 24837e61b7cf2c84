#!/usr/bin/env bash
# Checks that every file and heading that README.md and docs/*.md under ROOT link
# to exists. Web links are not followed. Prints each broken link and exits 1.
#   check_links.sh ROOT
set -uo pipefail
root=${1:?usage: check_links.sh ROOT}
cd "$root" || exit 2

# The anchors of a Markdown file's headings, as links name them: lower case,
# punctuation dropped, spaces as hyphens.
anchors() {
  grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ +//' | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# Each page's anchors, worked out once.
declare -A anchor_cache
has_anchor() {
  [ -n "${anchor_cache[$1]+set}" ] || anchor_cache[$1]=$(anchors "$1")
  grep -qxF -- "$2" <<< "${anchor_cache[$1]}"
}

broken=0
pages=(README.md)
[ -d docs ] && pages+=(docs/*.md)
for page in "${pages[@]}"; do
  [ -f "$page" ] || continue
  dir=$(dirname "$page")
  # Link targets of [text](target), one a line; code spans are not links.
  while IFS= read -r target; do
    case "$target" in
      http://* | https://* | mailto:*) continue ;;
    esac
    file=${target%%#*}
    anchor=
    [[ "$target" == *"#"* ]] && anchor=${target#*#}
    if [ -n "$file" ]; then
      path="$dir/$file"
      if [ ! -e "$path" ]; then
        echo "$page: $target: no such file"
        broken=$((broken + 1))
        continue
      fi
    else
      path=$page
    fi
    if [ -n "$anchor" ]; then
      if [ ! -f "$path" ] || ! has_anchor "$path" "$anchor"; then
        echo "$page: $target: no such heading"
        broken=$((broken + 1))
      fi
    fi
  done < <(sed -E 's/`[^`]*`//g' "$page" | grep -oE '\]\([^) ]+\)' | sed -E 's/^\]\((.*)\)$/\1/')
done
if [ "$broken" -gt 0 ]; then
  echo "found $broken broken links"
  exit 1
fi
echo "all links resolve"
