# shellcheck shell=bash
# Sourced by the scripts: the outside programs they run come from
# scripts/tools.list, which says which packages bring each one.
#
#   require NAME...   stops the script (exit 2) when NAME is not on the list,
#                     and (exit 1) when a listed program is not installed,
#                     naming the packages that bring it
#   tool_entries      prints the list's entries, one "NAME|PACKAGES|CANARY" line each
#   tool_packages     prints every package the list names, one a line

tools_list=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tools.list

tool_entries() {
  local name packages canary words
  while IFS='|' read -r name packages canary; do
    name=${name//[[:space:]]/}
    case $name in '' | '#'*) continue ;; esac
    read -ra words <<<"$packages"
    packages=${words[*]}
    canary=${canary#"${canary%%[![:space:]]*}"}
    printf '%s|%s|%s\n' "$name" "$packages" "$canary"
  done <"$tools_list"
}

tool_packages() {
  tool_entries | cut -d'|' -f2 | tr ' ' '\n' | sed '/^$/d' | sort -u
}

require() {
  local tool entry missing=()
  for tool in "$@"; do
    entry=$(tool_entries | grep -m1 "^$tool|" || true)
    if [ -z "$entry" ]; then
      echo "${0##*/}: $tool is not on scripts/tools.list (add it with its packages and a canary)" >&2
      exit 2
    fi
    command -v "$tool" >/dev/null || missing+=("$tool (package $(echo "$entry" | cut -d'|' -f2))")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "${0##*/}: missing ${missing[*]}: run bash scripts/setup.sh" >&2
    exit 1
  fi
}
