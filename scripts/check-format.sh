#!/usr/bin/env bash
# Fails, naming each file, when a C++ source of the given checkout (default: this one) is not
# laid out as .clang-format says. Mend with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
status=0
while IFS= read -r file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || { echo "not formatted: $file"; status=1; }
done < <(git ls-files '*.cpp' '*.h')
exit $status
