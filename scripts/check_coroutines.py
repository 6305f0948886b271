#!/usr/bin/env python3
"""Fails on two constructs that g++ 12 (Debian's compiler, which builds the
service users run) miscompiles in coroutines, at any optimisation level.

1. A co_await whose value is tested where it stands: in the condition of an
   if, while, for or switch, or in the first operand of a conditional
   operator. g++ 12 lays such a value over other slots of the coroutine's
   frame, the object pointer among them: a coroutine as small as

       awaitable<void> end() { if (co_await flushed()) close(); }

   resumes with a wrong `this` or resume index and crashes. Naming the value
   first is sound:

       const bool flushed_all = co_await flushed();
       if (flushed_all) close();

   and so is a declaration in the condition (`if (auto r = co_await f(); !r)`).

2. A lambda that captures by value, written in a statement that co_awaits:
   g++ 12 destroys a lambda that holds a non-trivially destructible object by
   value twice when it is a temporary of a full-expression with a co_await in
   it, whether the lambda is written inside the awaited call or before the
   co_await in the same statement:

       co_await run_on(pool, [owner] { return owner->flush(); });   // owner freed twice

   A check cannot see types, so every by-value capture (`=`, `x`, `x = e`,
   `*this`) counts; captures by reference (`&`, `&x`, `&x = e`) and `this`
   do not. Naming the lambda first is sound:

       auto flush = [owner] { return owner->flush(); };
       co_await run_on(pool, flush);

Run with --self-test to check the checker against its samples only; every
run checks them first.
"""
import re
import subprocess
import sys
from pathlib import Path

KEYWORD = re.compile(r"\b(if|while|switch|for)\s*\(")
DECLARATION = re.compile(r"^\s*(?:const\s+)?[\w:<>,\s]+?[\s&*]+\w+\s*=(?!=)")
CONDITIONAL = re.compile(r"\bco_await\b[^;?]*\s\?\s[^;]*\s:\s")
CO_AWAIT = re.compile(r"\bco_await\b")
# Raw strings, strings, character literals and comments, in one pass so that
# each hides the others' delimiters.
LITERAL = re.compile(r'R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'|//[^\n]*|/\*.*?\*/',
                     re.S)
# The word before a `[` after which the `[` opens a lambda, not a subscript.
LAMBDA_AFTER_WORD = {"return", "co_return", "co_await", "co_yield"}
LAMBDA_FOLLOWERS = re.compile(r"\s*(?:[({<]|->|mutable\b|constexpr\b|consteval\b|noexcept\b|static\b)")
OPENS = {"(": ")", "[": "]", "{": "}"}


def blank(raw):
    """The source with comments and literals blanked out, lines and offsets kept."""
    def keep_newlines(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return LITERAL.sub(keep_newlines, raw)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def matching(text, open_at):
    """The offset of the bracket that closes the one at `open_at` (or the end)."""
    stack = []
    for i in range(open_at, len(text)):
        c = text[i]
        if c in OPENS:
            stack.append(OPENS[c])
        elif c in ")]}":
            while stack and stack[-1] != c:
                stack.pop()
            if stack:
                stack.pop()
            if not stack:
                return i
    return len(text)


def condition_at(text, open_paren):
    """The text inside the parentheses that open at `open_paren`."""
    return text[open_paren + 1:matching(text, open_paren)]


def tested_in_place(text):
    """Lines of rule 1: a co_await tested where it stands."""
    for m in KEYWORD.finditer(text):
        inside = condition_at(text, m.end() - 1)
        for part in inside.split(";"):
            if CO_AWAIT.search(part) and not DECLARATION.match(part):
                yield line_of(text, m.start())
                break
    for m in CONDITIONAL.finditer(text):
        yield line_of(text, m.start())


def word_before(text, pos):
    m = re.search(r"(\w+)\s*$", text[max(0, pos - 40):pos])
    return m.group(1) if m else ""


def lambda_at(text, at):
    """For a `[` at `at` that opens a lambda: (its captures, the offset of its
    body's `{`); otherwise None."""
    if text.startswith("[[", at) or (at > 0 and text[at - 1] == "["):
        return None  # an attribute
    before = text[:at].rstrip()
    if before:
        c = before[-1]
        if c.isalnum() or c == "_":
            if word_before(before, len(before)) not in LAMBDA_AFTER_WORD:
                return None  # a subscript, an array, `new T[n]`, `delete[]`
        elif c in ")]\"'":
            return None  # a subscript
        elif c == "&" and word_before(before.rstrip("&").rstrip(), len(before.rstrip("&").rstrip())) == "auto":
            return None  # a structured binding: auto& [a, b]
    close = matching(text, at)
    if not LAMBDA_FOLLOWERS.match(text, close + 1):
        return None  # a structured binding or a subscript after all
    # The body: the first `{` after the captures outside the parameters,
    # template parameters and trailing return type's own brackets.
    depth = 0
    for i in range(close + 1, len(text)):
        c = text[i]
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth -= 1
        elif c == "{" and depth <= 0:
            return text[at + 1:close], i
        elif c in ";}" and depth <= 0:
            return None
    return None


def by_value(captures):
    """The captures of a capture list that copy: `=`, `x`, `x = e`, `*this`."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(captures):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(captures[start:i])
            start = i + 1
    parts.append(captures[start:])
    return [p.strip() for p in parts if p.strip() and not p.strip().startswith("&") and p.strip() != "this"]


def captured_in_awaiting_statement(text):
    """Lines of rule 2: a lambda capturing by value in a statement that co_awaits.

    The text is read as nested frames: the file, each block and each lambda's
    body. A frame's statements end at its `;` and at its blocks; a lambda's
    body is a frame of its own, but the statement around the lambda goes on
    after it. A brace is a block when a `;` stands directly inside it (an
    initializer list never holds one)."""
    lambdas = {}
    for m in re.finditer(r"\[", text):
        found = lambda_at(text, m.start())
        if found:
            lambdas[m.start()] = found
    bodies = {body for _, body in lambdas.values()}

    blocks = set()
    stack = []
    for i, c in enumerate(text):
        if c in OPENS:
            stack.append(i)
        elif c in ")]}" and stack:
            stack.pop()
        elif c == ";" and stack and text[stack[-1]] == "{":
            blocks.add(stack[-1])

    class Frame:
        def __init__(self, kind):
            self.kind, self.brackets = kind, []
            self.restart()

        def restart(self):
            self.awaits, self.copying = False, []

    def close_statement(frame):
        if frame.awaits:
            yield from frame.copying
        frame.restart()

    frames = [Frame("file")]
    awaits = {m.start() for m in CO_AWAIT.finditer(text)}
    for i, c in enumerate(text):
        frame = frames[-1]
        if i in awaits:
            frame.awaits = True
        elif c == "[" and i in lambdas and by_value(lambdas[i][0]):
            frame.copying.append(line_of(text, i))
        elif c == "{" and i in bodies:
            frames.append(Frame("lambda"))
        elif c == "{" and i in blocks:
            yield from close_statement(frame)
            frames.append(Frame("block"))
        elif c in OPENS:
            frame.brackets.append(c)
        elif c in ")]" and frame.brackets:
            frame.brackets.pop()
        elif c == "}":
            if frame.brackets:
                frame.brackets.pop()
            elif len(frames) > 1:
                yield from close_statement(frame)
                frames.pop()
                if frame.kind == "block":
                    yield from close_statement(frames[-1])
        elif c == ";":
            yield from close_statement(frame)
    yield from close_statement(frames[-1])


RULES = (
    (tested_in_place, "name the value of a co_await before testing it"),
    (captured_in_awaiting_statement, "name a lambda that captures by value before the statement that co_awaits"),
)


def findings(raw):
    """(line, advice) for each finding in the source `raw`."""
    text = blank(raw)
    for rule, advice in RULES:
        for n in sorted(set(rule(text))):
            yield n, advice


# Samples: each with the lines (counted from 1) a finding must name; [] for a
# sound sample.
SAMPLES = [
    # rule 1
    ("if (co_await flushed()) close();", [1]),
    ("while (!co_await step())\n  ++n;", [1]),
    ("switch (co_await kind()) {}", [1]),
    ("for (; co_await more();) {}", [1]),
    ("x = co_await ready() ? 1 : 2;", [1]),
    ("const bool flushed_all = co_await flushed();\nif (flushed_all) close();", []),
    ("if (auto r = co_await f(); !r) co_return;", []),
    ('if (s == "co_await x") {}  // if (co_await y)', []),
    # rule 2: by-value captures in a statement that co_awaits
    ("co_await run([owner] { return owner->flush(); });", [1]),
    ("auto n = co_await run(\n    [=] { return s.size(); });", [2]),
    ("co_await run([x = std::move(s)]() mutable { return x; });", [1]),
    ("co_await run([&a, b] { return a + b; });", [1]),
    ("co_await run([this, p] { f(p); });", [1]),
    ("co_await run([*this] { f(); });", [1]),
    ("auto n = plus([s] { return s.size(); }, co_await seven());", [1]),
    ("co_await run(Job{[s] { f(s); }});", [1]),
    ("co_return co_await run([s]() -> awaitable<int> { co_return 1; });", [1]),
    ("if (auto r = co_await run([s] { f(s); }); !r) {}", [1]),
    ("return [s] {\n  co_await g();\n}() + co_await h();", [1]),
    # rule 2: sound forms
    ("auto flush = [owner] { return owner->flush(); };\nco_await run(flush);", []),
    ("co_await run([&] { return s.size(); });", []),
    ("co_await run([&s, this] { f(s); });", []),
    ("co_await run([&x = s] { f(x); });", []),
    ("co_await run([] { return 1; });", []),
    ("co_spawn(ex, [self]() -> awaitable<void> { co_await self->go(); }, detached);", []),
    ("auto f = [s] {\n  return g(s);\n};\nco_await h(f);", []),
    ("for (auto& [k, v] : map) { co_await put(k, v[0]); }", []),
    ("auto [a, b] = co_await pair(items[i]);", []),
    ("{ auto f = [s] { g(s); }; }\nco_await h();", []),
    ("if (x) { co_await h(); }\nauto f = [s] { g(s); };", []),
    ('co_await send(R"({"a":[1]})", [&] { f(); });\nauto f = [s] {};', []),
    ("void f() { int a[3] = {}; a[0] = 1; co_await g(a[1]); }", []),
]


def self_test():
    failures = []
    for source, want in SAMPLES:
        got = sorted({n for n, _ in findings(source)})
        if got != want:
            failures.append(f"  {source!r}: findings on lines {got}, expected {want}")
    if failures:
        print("check_coroutines: the checker disagrees with its samples:")
        print("\n".join(failures))
        return False
    return True


def main():
    if not self_test():
        return 2
    if sys.argv[1:] == ["--self-test"]:
        print(f"check_coroutines: {len(SAMPLES)} samples judged as expected")
        return 0
    root = Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "--", "src", "tests", "bench", "fuzz"], cwd=root,
                           capture_output=True, text=True, check=True).stdout.split()
    hits = []
    for name in files:
        if name.endswith((".cpp", ".hpp")):
            raw = (root / name).read_text(encoding="utf-8", errors="replace")
            lines = raw.split("\n")
            hits += [f"{name}:{n}: {advice}: {lines[n - 1].strip()}" for n, advice in findings(raw)]
    if hits:
        print("check_coroutines: constructs g++ 12 miscompiles in coroutines (see scripts/check_coroutines.py):")
        print("\n".join(hits))
        return 1
    print("check_coroutines: no co_await is tested where it stands, and no lambda that captures by value "
          "is written in a statement that co_awaits")
    return 0


if __name__ == "__main__":
    sys.exit(main())
