#!/usr/bin/env python3
"""Checks that every offered language's tables translate every text the app
can show.

The texts are gathered from the sources themselves: every C++ string literal
(adjacent literals joined) that holds Chinese characters, in the interface,
the model and the core library, less the few that are never looked up (see
NOT_LOOKED_UP). Each language folder under app/ui/resources/ but the
development one must give each of them a non-empty value in its default
table or its "Corvane" table, with the same placeholders and bold marks;
English values hold no Chinese, Traditional values no Simplified-only
characters; the legal documents ship in each of them.

    check_tables.py [--root DIR]      check, exit 1 on any fault
    check_tables.py --list            print the texts, one a line
    check_tables.py --missing LANG    print the texts LANG lacks
"""

import argparse
import json
import os
import re
import sys

SOURCE_DIRS = ["app/ui/src", "app/model/include", "app/model/src", "core/src"]
RESOURCES = "app/ui/resources"
DEVELOPMENT = "zh-Hans"
OFFERED = ["en", "zh-Hant", "zh-HK"]
TABLES = ["Localizable", "Corvane"]

# Literals that hold Chinese but are never looked up in a table, by file.
NOT_LOOKED_UP = {
    # The language names read the same in every language.
    "app/ui/src/language/app_language.cpp": {"简体中文", "繁體中文", "繁體中文（香港）"},
    # Line names are the service's own data.
    "core/src/domain/lines.cpp": {
        "阿里杭州直联", "阿里深圳直联", "阿里北京直联", "阿里HK直联", "腾讯深圳直联", "腾讯北京直联", "腾讯HK直联",
        "美国专线-阿里HK回国直联", "美国专线-腾讯HK回国直联", "美国专线-阿里杭州回国直联", "美国专线-腾讯深圳回国直联",
    },
    # Plan names of the price list are the service's own data.
    "core/src/domain/prices.cpp": {"*"},
}

CHINESE = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]")
# Chinese characters and the full-width punctuation that comes with them.
CJK_TEXT = re.compile(r"[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]")
PLACEHOLDER = re.compile(r"%(?:@|lld)")

# Characters that only Simplified Chinese writes: none of them is also a
# Traditional character in its own right (so 后, 里, 于, 台, 并 are not here).
SIMPLIFIED_CHARS = set(
    "这们个为来时会说对发开关线连录网络账号码验证设务条隐择请输认动显页间无应该经过还进将给让从单东费级长"
    "载绑邮户权处数传终钥销删运订协议问题试读误态细节实现阅结构错响复杂获购买卖扫银宝员详专广监视测迟边区"
    "国门断围两仅标识备类统语记历签称启闭状导执频扩组"
)

# Words of one Chinese usage that the other's table must not use.
NOT_USED = {
    "zh-HK": ["網路", "簡訊", "軟體", "登錄"],
    "zh-Hant": ["網絡", "短訊", "私隱", "登錄"],
}


def string_literals(text):
    """The C++ string literals of `text` in order, adjacent ones joined."""
    out = []
    i, n = 0, len(text)
    pending = None  # the literal being joined, with nothing but space since

    def flush():
        nonlocal pending
        if pending is not None:
            out.append(pending)
            pending = None

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c.isspace():
            i += 1
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:])
        if raw:
            end = ")" + raw.group(1) + '"'
            start = i + raw.end()
            j = text.find(end, start)
            if j < 0:
                j = n
            value = text[start:j]
            pending = value if pending is None else pending + value
            i = j + len(end)
            continue
        plain = re.match(r'(?:u8|u|U|L)?"', text[i:])
        if plain and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            j = i + plain.end()
            value = []
            while j < n and text[j] != '"':
                if text[j] == "\\" and j + 1 < n:
                    esc = text[j + 1]
                    value.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}.get(esc, "\\" + esc))
                    j += 2
                    continue
                value.append(text[j])
                j += 1
            s = "".join(value)
            pending = s if pending is None else pending + s
            i = j + 1
            continue
        if c == "'":
            # A character literal, or a digit separator inside a number.
            m = re.match(r"'(?:\\.|[^'\\\n])+'", text[i:])
            flush()
            i += m.end() if m and not (i > 0 and text[i - 1].isalnum()) else 1
            continue
        if c == "#" and (i == 0 or text[i - 1] == "\n"):
            # A directive: an include's quoted name is not a text.
            j = text.find("\n", i)
            line = text[i : (n if j < 0 else j)]
            if re.match(r"#\s*include", line):
                flush()
                i = n if j < 0 else j
                continue
        flush()
        i += 1
    flush()
    return out


def shown_texts(literal):
    """The texts a literal carries: itself, or for a reply written out as
    JSON text, the texts inside it."""
    if literal.startswith("{"):
        try:
            doc = json.loads(literal)
        except ValueError:
            return [literal]
        out = []

        def walk(v):
            if isinstance(v, str):
                out.append(v)
            elif isinstance(v, dict):
                for x in v.values():
                    walk(x)
            elif isinstance(v, list):
                for x in v:
                    walk(x)

        walk(doc)
        return out
    return [literal]


def gather_texts(root):
    """{text: [files]} of every Chinese literal the app can look up."""
    texts = {}
    for d in SOURCE_DIRS:
        for base, _, files in os.walk(os.path.join(root, d)):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(base, f)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                skip = NOT_LOOKED_UP.get(rel, set())
                if "*" in skip:
                    continue
                with open(path, encoding="utf-8") as fh:
                    for lit in string_literals(fh.read()):
                        for text in shown_texts(lit):
                            if CHINESE.search(text) and text not in skip:
                                texts.setdefault(text, []).append(rel)
    return texts


def read_table(path):
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as fh:
        doc = json.load(fh)
    if not isinstance(doc, dict):
        raise ValueError(f"{path}: not an object")
    return doc


def encodable_traditional(c):
    try:
        c.encode("big5hkscs")
        return True
    except UnicodeEncodeError:
        return False


def marks(s):
    return sorted(PLACEHOLDER.findall(s)), s.count("**")


def check(root):
    faults = []
    texts = gather_texts(root)
    if len(texts) < 100:
        faults.append(f"only {len(texts)} texts found under {', '.join(SOURCE_DIRS)}: the scan is broken")
    res = os.path.join(root, RESOURCES)
    langs = sorted(d[: -len(".lproj")] for d in os.listdir(res) if d.endswith(".lproj"))
    for want in OFFERED + [DEVELOPMENT]:
        if want not in langs:
            faults.append(f"no {want}.lproj folder")
    corvane_keys = {}
    for lang in langs:
        if lang == DEVELOPMENT:
            continue
        tables = {t: read_table(os.path.join(res, f"{lang}.lproj", f"{t}.json")) for t in TABLES}
        corvane_keys[lang] = set(tables["Corvane"])
        for key in sorted(texts):
            values = [tables[t][key] for t in TABLES if key in tables[t]]
            if not values:
                faults.append(f"{lang}: no translation of {key!r} ({texts[key][0]})")
                continue
            for v in values:
                if not isinstance(v, str) or not v.strip():
                    faults.append(f"{lang}: empty translation of {key!r}")
                    continue
                if marks(v) != marks(key):
                    faults.append(f"{lang}: {key!r} -> {v!r} changes its placeholders or bold marks")
                if lang == "en" and CJK_TEXT.search(v):
                    faults.append(f"{lang}: {key!r} -> {v!r} holds Chinese")
                if lang.startswith("zh-") and lang != DEVELOPMENT:
                    bad = sorted({c for c in v if c in SIMPLIFIED_CHARS})
                    if bad:
                        faults.append(f"{lang}: {key!r} -> {v!r} writes Simplified {''.join(bad)}")
                    # Traditional text is all in the Big5 (with Hong Kong's) character set.
                    outside = sorted({c for c in v if not encodable_traditional(c)})
                    if outside:
                        faults.append(f"{lang}: {key!r} -> {v!r} writes {''.join(outside)}, outside Big5-HKSCS")
                    for word in NOT_USED.get(lang, []):
                        if word in v:
                            faults.append(f"{lang}: {key!r} -> {v!r} uses {word!r}, not this usage")
        for t in TABLES:
            for key, v in tables[t].items():
                if key not in texts:
                    continue
                if not isinstance(v, str):
                    faults.append(f"{lang}/{t}: {key!r} is not a text")
    # The legal documents ship in every offered language, in its own script.
    for lang in OFFERED:
        for doc in ["terms", "privacy"]:
            path = os.path.join(res, "Legal", lang, f"{doc}.txt")
            if not os.path.exists(path):
                faults.append(f"{lang}: no Legal/{lang}/{doc}.txt")
                continue
            with open(path, encoding="utf-8") as fh:
                body = fh.read()
            if lang == "en" and CJK_TEXT.search(body):
                faults.append(f"{lang}: Legal/{lang}/{doc}.txt holds Chinese")
            if lang.startswith("zh-"):
                bad = sorted({c for c in body if c in SIMPLIFIED_CHARS or not encodable_traditional(c)})
                if bad:
                    faults.append(f"{lang}: Legal/{lang}/{doc}.txt writes Simplified {''.join(bad)}")
    # The plans and payment views read one table; every language keeps the same keys in it.
    sets = list(corvane_keys.values())
    if sets and any(s != sets[0] for s in sets):
        names = ", ".join(f"{l}: {len(s)}" for l, s in corvane_keys.items())
        faults.append(f"the Corvane tables hold different keys ({names})")
    return texts, faults


SELF_TEST = r'''
#include "中文.h"
// "注释里的字"
/* "块注释" */
auto a = "第一" "第二";
auto b = u8"甲"
    // between
    "乙";
auto c = R"x(原始"字)x";
auto d = '"'; auto e = "不是\"结尾\"";
auto j = R"({"message":"回复里的字"})";
int f = 1'000'000; auto g = "数字之后";
'''


def self_test():
    got = [t for s in string_literals(SELF_TEST) for t in shown_texts(s) if CHINESE.search(t)]
    want = ["第一第二", "甲乙", '原始"字', '不是"结尾"', "回复里的字", "数字之后"]
    if got != want:
        print(f"literal scan: got {got}, want {want}", file=sys.stderr)
        return False
    if "这" not in SIMPLIFIED_CHARS or "網" in SIMPLIFIED_CHARS:
        print("the Simplified-only list is wrong", file=sys.stderr)
        return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--missing")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    if args.list:
        for t in sorted(gather_texts(root)):
            print(json.dumps(t, ensure_ascii=False))
        return 0
    if args.missing:
        res = os.path.join(root, RESOURCES, f"{args.missing}.lproj")
        have = set()
        for t in TABLES:
            have |= set(read_table(os.path.join(res, f"{t}.json")))
        for t in sorted(gather_texts(root)):
            if t not in have:
                print(json.dumps(t, ensure_ascii=False))
        return 0
    if not self_test():
        return 1
    texts, faults = check(root)
    for f in faults:
        print(f, file=sys.stderr)
    print(f"{len(texts)} texts, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
