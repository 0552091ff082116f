#!/usr/bin/env bash
# Runs shellcheck on every shell script of the repository and fails on any finding, however
# small. A script is any file named *.sh, and any file under scripts/, examples/, .ci/, tests/
# or bench/ whose first line starts a shell: both are found from git's list of files (untracked
# ones too), so a new script is checked without being named here.
#   scripts/check-shell.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || {
    echo "check-shell: shellcheck is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
}

starts_a_shell() { # the first line of file $1 is a #! line of sh, bash, dash or ksh
    local first_line=
    IFS= read -r first_line <"$1" || true
    [[ $first_line =~ ^#!.*[/[:space:]](ba|da|k)?sh([[:space:]]|$) ]]
}

scripts=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue # deleted, and not yet committed as deleted
    if [[ $file == *.sh ]] || starts_a_shell "$file"; then scripts+=("$file"); fi
done < <(git ls-files -z -co --exclude-standard -- '*.sh' scripts examples .ci tests bench | sort -zu)

if [ ${#scripts[@]} -eq 0 ]; then
    echo "check-shell: found no script; is this a git checkout?" >&2
    exit 1
fi
if ! shellcheck --severity=style -- "${scripts[@]}"; then
    echo "check-shell: shellcheck finds the above in the scripts; fix the code, or give the reason on the line of a '# shellcheck disable='" >&2
    exit 1
fi
echo "check-shell: ${#scripts[@]} scripts clean"
