#!/usr/bin/env bash
# The commit-msg hook in scripts/git-hooks passes "area: what changed" within 72 characters and
# the subjects git writes itself, and refuses the rest; installed as README says, git runs it on
# commits and lets merges through.
#   commit_msg_hook_judges_subjects.sh SOURCE_DIR
set -euo pipefail
hooks=$(cd "$1/scripts/git-hooks" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

long="tests: $(printf 'x%.0s' $(seq 65))"  # 72 characters
accents=$(printf 'é%.0s' $(seq 30))      # 60 bytes, 30 characters
# Each line: pass or refuse, a tab, the message (\n for a new line).
table="pass	midi: one table of status bytes
pass	JACK backend: formatted after the merge
pass	bench: the plug-in's load timed\n\nThe reasons, in a body whose lines may be longer than any subject line may be.
pass	\n# Please enter the commit message\nui: the first line git keeps is the subject
pass	$long
pass	docs: characters are counted, not bytes: $accents
pass	Merge branch 'main' into h21-bench
pass	Revert \"midi: one table of status bytes\"
pass	fixup! midi: one table of status bytes
refuse	${long}y
refuse	A stall once the open device has failed is only a notice
refuse	midi:no space after the colon
refuse	midi: 
refuse	: no area
refuse	the ALSA guest backend: a sentence before the colon is no area"
while IFS=$'\t' read -r expected message; do
    printf '%b\n' "$message" >"$work/message"
    if "$hooks/commit-msg" "$work/message" 2>/dev/null; then got=pass; else got=refuse; fi
    if [[ $got != "$expected" ]]; then
        echo "FAIL: expected $expected, got $got: $message"
        failures=$((failures + 1))
    fi
done <<<"$table"

# Installed in a clone: git refuses a bad subject, takes a good one and its own merges.
repo=$work/repo
git init -q -b main "$repo"
cd "$repo"
git config user.name Tester
git config user.email tester@example.org
git config core.hooksPath "$hooks"
echo a >a
git add a
if git commit -q -m "Added a file" 2>/dev/null; then
    echo "FAIL: git took a subject without an area"
    failures=$((failures + 1))
fi
git commit -q -m "data: a file"
git checkout -q -b side
echo b >b && git add b && git commit -q -m "data: another file"
git checkout -q main
echo c >c && git add c && git commit -q -m "data: a third file"
if ! git merge -q --no-edit side >/dev/null 2>&1; then
    echo "FAIL: git refused its own merge: $(git log -1 --format=%s MERGE_HEAD 2>/dev/null)"
    failures=$((failures + 1))
fi

if ((failures > 0)); then
    exit 1
fi
echo "commit-msg: every subject judged as expected"
