#!/usr/bin/env bash
# The function-length check names each planted function over the limit with its first line
# and its length, and leaves alone what only looks long to a brace counter: a table at
# namespace level, braces in strings and comments, a constructor's brace initialisers.
set -euo pipefail
check="$1/scripts/check-function-length"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lines() { for ((i = 0; i < $1; i++)); do echo "  x += $i;"; done; }
{
  echo '#include <string>'
  echo 'namespace demo {'
  echo 'struct Row { const char* name; int value; };'
  echo 'constexpr Row kTable[] = {'
  for ((i = 0; i < 120; i++)); do echo "    {\"row $i {\", $i},"; done
  echo '};'
  echo 'class Widget {'
  echo ' public:'
  echo '  explicit Widget(int a) : a_{a}, b_(a) {'  # line 128
  echo '    int x = 0;'
  lines 77
  echo '  }'                                          # line 207: 80 lines, at the limit
  echo '  int Short() const { return a_; }'
  echo ' private:'
  echo '  int a_{0};'
  echo '  int b_ = 1;'
  echo '};'
  echo 'int LongOne(int x) {'                         # line 213
  echo '  const char* text = "} /* {";  // }'
  lines 80
  echo '  return x;'
  echo '}'                                            # line 296: 84 lines
  echo 'Widget::Widget(const std::string&) : a_(1), b_{2} {'  # line 297
  echo '  int x = 0;'
  lines 80
  echo '}'                                            # line 379: 83 lines
  echo '}  // namespace demo'
} >"$work/sample.cpp"

expected="$work/sample.cpp:213: LongOne is 84 lines (limit 80)
$work/sample.cpp:297: Widget::Widget is 83 lines (limit 80)"
if out=$("$check" "$work/sample.cpp" 2>/dev/null); then
  echo "FAIL: the check passed a file with two functions over 80 lines"; exit 1
fi
if [[ "$out" != "$expected" ]]; then
  printf 'FAIL: expected\n%s\ngot\n%s\n' "$expected" "$out"; exit 1
fi
"$check" --report-only "$work/sample.cpp" >/dev/null 2>&1 || { echo "FAIL: --report-only did not exit 0"; exit 1; }
"$check" --limit 84 "$work/sample.cpp" >/dev/null 2>&1 || { echo "FAIL: a limit of 84 still found one"; exit 1; }
echo "check-function-length: names the planted long functions, nothing else"
