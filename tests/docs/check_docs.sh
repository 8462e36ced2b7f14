#!/usr/bin/env bash
# The README and docs/ name scripts, paths and commands; this keeps them true of the tree:
#   - every repository path in a code span or shell block exists (build/<dir>/... names a program
#     the build declares), and every picture they show exists, as a PNG under 200 KB;
#   - every program a shell line starts exists (a script of the tree, a declared program, or a
#     command on PATH);
#   - the shell lines that only read (listed below) run as written, in the build tree given;
#   - the README's first commands stay scripts/run and scripts/test, which CI calls.
# Usage: check_docs.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
build="$2"
cd "$src"
docs=(README.md docs/*.md)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A path of the build tree: a program declared in tools/CMakeLists.txt, a benchmark of bench/,
# the window tests' snapshot folder, or a file the build writes.
build_path_known() {
  local rest="${1#build/*/}"
  case "$rest" in
    tools/quillfern-*) grep -q "OUTPUT_NAME ${rest#tools/}\b" tools/CMakeLists.txt ;;
    bench_*) [ -f "bench/${rest#bench_}.cpp" ] ;;
    quillfern-vault) grep -q "add_executable(quillfern-vault" CMakeLists.txt ;;
    tests/shell_smoke/snapshots*) [ -d tests/shell_smoke ] ;;
    *) return 0 ;;  # a build product named only in passing (logs, artifacts)
  esac
}

# A file the build or the tests write, which git ignores.
ignored_product() {
  git -C "$src" check-ignore -q --no-index "$1" 2>/dev/null || git -C "$src" check-ignore -q --no-index "$1/" 2>/dev/null
}

path_known() {
  local path="${1%/}"
  path="${path%%[:,;)]}"
  case "$path" in
    build/*) build_path_known "$path" ;;
    ui/dist* | ui/test-results* | ui/node_modules*) [ -e "$path" ] || ignored_product "$path" ;;
    *'*'* | *'<'* | *'{'*) compgen -G "${path//<*>/*}" >/dev/null || [ -e "${path%%[*<{]*}" ] ;;
    *) [ -e "$path" ] ;;
  esac
}

# 1. Paths in code spans and shell blocks.
roots='(scripts|tools|tests|ui|src|base|crypto|passwords|contracts|bench|fuzz|docs|cmake|desktop|\.ci|build)'
for doc in "${docs[@]}"; do
  grep -oE "(^|[\` (])$roots/[A-Za-z0-9_./<>*{}-]*" "$doc" | sed -E 's/^[` (]//' | sort -u |
    while read -r path; do
      path_known "$path" || echo "$doc: $path"
    done
done >"$build/docs_missing_paths.txt"
while read -r line; do fail "no such path: $line"; done <"$build/docs_missing_paths.txt"

# 2. Pictures.
for doc in "${docs[@]}"; do
  dir="$(dirname "$doc")"
  for image in $(grep -oE '!\[[^]]*\]\([^)]+\)' "$doc" | sed -E 's/.*\(([^)]+)\)/\1/'); do
    file="$dir/$image"
    if [ ! -f "$file" ]; then fail "$doc shows $image, which does not exist"; continue; fi
    [ "$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$image is no PNG"
    [ "$(stat -c %s "$file")" -lt 204800 ] || fail "$image is 200 KB or more"
  done
done

# 3. Shell lines: the program each starts exists.
shell_lines() {
  awk '/^```(sh|bash)$/ {on=1; next} /^```/ {on=0} on' "$1" | sed -E 's/[[:space:]]+#.*$//' | grep -v '^[[:space:]]*$'
}
for doc in "${docs[@]}"; do
  while read -r line; do
    words=($line)
    i=0
    while [[ "${words[$i]:-}" == *=* ]]; do i=$((i + 1)); done  # VAR=value before the command
    program="${words[$i]:-}"
    [ "$program" = "(cd" ] && program="cd"
    case "$program" in
      build/*) build_path_known "$program" || fail "$doc: no program $program" ;;
      */*) [ -x "$program" ] || fail "$doc: $program is not an executable of the tree" ;;
      *) command -v "$program" >/dev/null || fail "$doc: no command $program on PATH" ;;
    esac
  done < <(shell_lines "$doc")
done

# 4. The shell lines that only read run as written, in this build tree.
ran=0
safe='quillfern-gen-client --check|ctest --test-dir [^ ]+ -N$|tools/busy -- true$'
for doc in "${docs[@]}"; do
  while read -r line; do
    command="$(echo "$line" | sed -E "s#build/(<dir>|dev|ci|release)#$build#g")"
    if (eval "$command") >/dev/null 2>&1; then ran=$((ran + 1)); else fail "$doc: '$line' did not run"; fi
  done < <(shell_lines "$doc" | grep -E "$safe")
done

# 5. The README's first commands.
first_block="$(awk '/^```sh$/ {on=1; next} /^```/ && on {exit} on' README.md)"
for script in scripts/run scripts/test; do
  grep -q "^$script" <<<"$first_block" || fail "README's first commands lack $script"
done
grep -q 'scripts/test' .ci/run || fail ".ci/run does not call scripts/test"

if [ "$failures" -gt 0 ]; then
  echo "$failures statements of the README and docs/ are not true of the tree"
  exit 1
fi
[ "$ran" -gt 0 ] || { echo "FAIL: no read-only command found to run"; exit 1; }
echo "README.md and docs/: every path, picture and program checked; $ran read-only commands ran"
