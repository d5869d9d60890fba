#!/usr/bin/env bash
# Checks the naming rule (docs/ARCHITECTURE.md, "Names"; .clang-tidy) with clang-tidy's
# readability-identifier-naming over the compile database of build/default.
#
#   scripts/check-names.sh            every translation unit of the project
#   scripts/check-names.sh FILE...    these files: a source file is checked as its own
#                                     translation unit, a header through every unit that
#                                     names it in an #include
#
# Fails when a warning falls in the project's own files (with
# FILE arguments: in those files).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
tidy=${CLANG_TIDY:-clang-tidy-16}
command -v "$tidy" >/dev/null || { echo "check-names: $tidy not found (scripts/install-deps.sh installs it)" >&2; exit 2; }

[[ -f $build/compile_commands.json ]] || { echo "no $build/compile_commands.json" >&2; exit 2; }

# The project's translation units (generated sources and third-party code excluded).
mapfile -t units < <(python3 - "$build/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2] + "/"
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if not path.startswith(root):
        continue
    rel = path[len(root):]
    if rel.split("/")[0] in ("src", "tests", "bench", "tools", "fuzz"):
        print(rel)
PY
)

if (($#)); then
  selected=()
  for file in "$@"; do
    case $file in
      *.h | *.hpp)
        # Units that include the header by its path from src/ or by its file name.
        name=$(basename "$file")
        for unit in "${units[@]}"; do
          grep -qE "#include \"([^\"]*/)?${name//./\\.}\"" "$unit" && selected+=("$unit")
        done ;;
      *)
        for unit in "${units[@]}"; do [[ $unit == "$file" ]] && selected+=("$unit"); done ;;
    esac
  done
  mapfile -t units < <(printf '%s\n' "${selected[@]}" | sort -u | grep -v '^$' || true)
fi
((${#units[@]})) || { echo "check-names: no translation units to check"; exit 0; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\n' "${units[@]}" |
  xargs -P "${KIV_TIDY_JOBS:-2}" -n 4 "$tidy" -p "$build" --quiet \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-macro-redefined \
    --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L >"$out" 2>/dev/null || true

# A unit clang cannot compile is checked only in part: that fails the check too.
# (The build is GCC's: clang 16 spells C++23 "c++2b", and libstdc++ 12 offers std::expected only when the compiler announces the C++20 concepts
# level, which clang 16 does not; the build passes the same definition to clang.)
if grep -q 'clang-diagnostic-error' "$out"; then
  grep 'clang-diagnostic-error' "$out" | sort -u | head -20 >&2
  echo "check-names: clang-tidy could not compile some units" >&2
  exit 2
fi

# Every diagnostic of the check in the project's files, once each.
findings=$(grep -E '(warning|error): .*\[readability-identifier-naming' "$out" |
  grep -E "^$PWD/(src|tests|bench|tools|fuzz)/" | sort -u || true)
if (($#)); then
  findings=$(grep -F -f <(printf "$PWD/%s:\n" "$@") <<<"$findings" || true)
fi
if [[ -n $findings ]]; then
  echo "$findings" | sed "s|^$PWD/||" >&2
  echo "check-names: $(wc -l <<<"$findings") names break the naming rule" >&2
  exit 1
fi
echo "check-names: ${#units[@]} translation units follow the naming rule"
