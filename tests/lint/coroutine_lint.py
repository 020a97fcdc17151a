#!/usr/bin/env python3
"""Finds constructs that GCC 12 compiles wrongly inside coroutines: a co_await inside a condition
or a short-circuit operand and a lambda written inside a co_await expression (its captures are
destroyed twice; both crash), a braced temporary such as `Keep{id}` passed inside a co_await
expression (destroyed twice as well), and `co_return _member;`, which moves out of the member. Bind the
value, the awaitable or a copy to a local first."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
condition = re.compile(r'\b(if|while)\s*\(\s*!?\s*co_await\b|(&&|\|\||\?)\s*!?\s*co_await\b')
problems = []
for path in sorted(list(root.glob('app/**/*.cpp')) + list(root.glob('app/**/*.h')) + list(root.glob('tests/**/*.cpp'))):
    text = path.read_text(encoding='utf-8', errors='replace')
    for m in condition.finditer(text):
        line = text.count('\n', 0, m.start()) + 1
        problems.append(f'{path}:{line}: co_await inside a condition')
    # The statement that follows each co_await, up to its semicolon: a lambda introducer inside it.
    for m in re.finditer(r'\bco_(await|return\s+co_await)\b', text):
        end = text.find(';', m.end())
        stmt = text[m.end():end if end >= 0 else len(text)]
        if re.search(r'\[[^\[\]]*\]\s*(\([^()]*\))?\s*(mutable\s*)?(->\s*[\w:<>]+\s*)?\{', stmt):
            line = text.count('\n', 0, m.start()) + 1
            problems.append(f'{path}:{line}: lambda inside a co_await expression')
    code = re.sub(r'//[^\n]*', '', text)
    for m in re.finditer(r'\bco_(await|return\s+co_await)\b', code):
        end = code.find(';', m.end())
        stmt = code[m.end():end if end >= 0 else len(code)]
        if re.search(r'\b[A-Z]\w*(<[^<>;]*>)?\s*\{', stmt):
            line = code.count('\n', 0, m.start()) + 1
            problems.append(f'{path}:{line}: braced temporary inside a co_await expression')
    for m in re.finditer(r'\bco_return\s+\*?(this->\w+|_\w+)\s*;', text):
        line = text.count('\n', 0, m.start()) + 1
        problems.append(f'{path}:{line}: co_return of a member (return a local copy)')
for p in problems:
    print(p)
print(f'{0 if problems else 1} passed, {1 if problems else 0} failed')
sys.exit(1 if problems else 0)
