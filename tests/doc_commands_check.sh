#!/usr/bin/env bash
# The check of the documents' commands against a tree of its own: a block that
# passes, fails, runs out of time or leaves a process behind, a marked block
# that would fail, a block of another language, and a manual page's example
# with the escapes groff shows as quotes, backslashes and hyphens. Each must
# get its verdict, and the check as a whole must fail.
#   tests/doc_commands_check.sh CHECK BUILD
set -euo pipefail
check=$1 build=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

cat >"$tree/guide.md" <<'DOC'
# A guide

```sh
echo passes > out.txt
test "$(cat out.txt)" = passes
test ! -e /dev/ttyS0 || [ "$(id -u)" -ne 0 ]
tlvload-cli --version
```

<!-- not run: would fail -->
```sh
false
```

```bash
tlvload-cli --no-such-option
```

```sh
sleep 100
```

```sh
sleep 100 &
```

```text
false
```
DOC
cat >"$tree/tool.1.in" <<'DOC'
.TH TOOL 1
.SH EXAMPLES
.RS
.nf
printf \(aq%s\en\(aq a\-b | grep \-q \(dqa\-b\(dq
test "$(printf \(aq\e\e\(aq)" = \(aq\e\(aq
.fi
.RE
.PP
.RS
.\" not run: needs a cable
.nf
false
.fi
.RE
DOC

status=0
output=$(bash "$check" --root "$tree" --limit 2 "$build" 2>&1) || status=$?
verdicts=$(grep -E '^(ok|FAILED|not run|document commands)' <<<"$output" | sed 's/ ([0-9]* s)$//')
expected="ok      guide.md:3
not run guide.md:11: would fail
FAILED  guide.md:15: ended with status 2
FAILED  guide.md:19: did not end within 2 s
FAILED  guide.md:23: left running: sleep 100 
ok      tool.1.in:4
not run tool.1.in:12: needs a cable
document commands: 5 blocks run, 3 failed, 2 marked as not run"
if [ "$status" -ne 1 ] || [ "$verdicts" != "$expected" ]; then
    echo "status $status (expected 1); verdicts:"
    echo "$verdicts"
    echo "expected:"
    echo "$expected"
    echo "whole output:"
    echo "$output"
    exit 1
fi
# A failed block is shown with its commands and what it printed.
grep -q '^    \$ tlvload-cli --no-such-option$' <<<"$output"
grep -q "^    | tlvload-cli: unknown argument '--no-such-option'" <<<"$output"
echo "every block got its verdict"
