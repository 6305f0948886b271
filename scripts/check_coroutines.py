#!/usr/bin/env python3
"""Fails on a co_await whose value is tested where it stands.

That is a co_await in the condition of an if, while, for or switch, or in the
first operand of a conditional operator. g++ 12 (Debian's compiler, which
builds the service users run) lays such a value over other slots of the
coroutine's frame, the object pointer among them: a coroutine as small as

    awaitable<void> end() { if (co_await flushed()) close(); }

resumes with a wrong `this` or resume index and crashes, at any
optimisation level. Naming the value first is sound:

    const bool flushed_all = co_await flushed();
    if (flushed_all) close();

and so is a declaration in the condition (`if (auto r = co_await f(); !r)`).
"""
import re
import subprocess
import sys
from pathlib import Path

KEYWORD = re.compile(r"\b(if|while|switch|for)\s*\(")
DECLARATION = re.compile(r"^\s*(?:const\s+)?[\w:<>,\s]+?[\s&*]+\w+\s*=(?!=)")
CONDITIONAL = re.compile(r"\bco_await\b[^;?]*\s\?\s[^;]*\s:\s")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def condition_at(text, open_paren):
    """The text inside the parentheses that open at `open_paren`."""
    depth = 0
    for i in range(open_paren, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:i]
    return text[open_paren + 1:]


def findings(path):
    raw = path.read_text(encoding="utf-8", errors="replace")
    # Comments and string literals blanked out, lines kept where they were.
    text = COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), raw)
    text = STRING.sub(lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', text)
    for m in KEYWORD.finditer(text):
        inside = condition_at(text, m.end() - 1)
        for part in inside.split(";"):
            if re.search(r"\bco_await\b", part) and not DECLARATION.match(part):
                yield text.count("\n", 0, m.start()) + 1
                break
    for m in CONDITIONAL.finditer(text):
        yield text.count("\n", 0, m.start()) + 1


def main():
    root = Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "--", "src", "tests", "bench", "fuzz"], cwd=root,
                           capture_output=True, text=True, check=True).stdout.split()
    hits = []
    for name in files:
        if name.endswith((".cpp", ".hpp")):
            path = root / name
            lines = path.read_text(encoding="utf-8", errors="replace").split("\n")
            hits += [f"{name}:{n}: {lines[n - 1].strip()}" for n in sorted(set(findings(path)))]
    if hits:
        print("check_coroutines: name the value of a co_await before testing it (see scripts/check_coroutines.py):")
        print("\n".join(hits))
        return 1
    print("check_coroutines: no co_await is tested where it stands")
    return 0


if __name__ == "__main__":
    sys.exit(main())
