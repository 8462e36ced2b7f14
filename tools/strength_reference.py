#!/usr/bin/python3
"""Records the reference answers of the password-strength estimator's tests.

Runs Debian's python3-zxcvbn (load it with /usr/bin/python3) on each case and writes
tests/data/strength_reference.json. Our own rules are applied on top of the library's numbers:
  - only the first 100 Unicode scalar values of a password are rated;
  - the crack time is for 10,000 guesses a second, the guess count taken as a float first;
  - a warning of "" means no warning;
  - a word of the English list on its own gets "A word by itself is easy to guess.", as in the
    published algorithm (the Python port tests for a list named "english" that does not exist).
The empty password is our own rule entirely and is tested without the library.

Usage: tools/strength_reference.py [OUTPUT]
"""
import json
import os
import sys

from zxcvbn import feedback, zxcvbn
from zxcvbn.time_estimates import display_time

RATED_SCALARS = 100
GUESSES_PER_SECOND = 1e4

_dictionary_feedback = feedback.get_dictionary_match_feedback


def _published_dictionary_feedback(match, is_sole_match):
    if match["dictionary_name"] == "english_wikipedia":
        match = dict(match, dictionary_name="english")
    return _dictionary_feedback(match, is_sole_match)


feedback.get_dictionary_match_feedback = _published_dictionary_feedback

RANDOM_100 = "Zq7$kV2!mT9#rW4@xB6&nL1*pJ8%hD3^gF5(sC0)yH7_uK2+eA9=wQ4{iO6}zM1[oR3]vN8|bX5;tG0:cE7<dY2>fU9?lIWq3!Ke"
assert len(RANDOM_100) == RATED_SCALARS

# (password, context words, what the row shows)
CASES = [
    ("password", [], "top-10 common password"),
    ("123456", [], "top-10 common password, digits"),
    ("dragon", [], "top-10 common password"),
    ("sunshine", [], "top-100 common password"),
    ("trustno1", [], "common password with a digit"),
    ("iloveyou2", [], "common password and a digit"),
    ("Password", [], "capitalised common password"),
    ("PASSWORD", [], "all-uppercase common password"),
    ("paSSworD", [], "mixed capitals"),
    ("hypothesis", [], "an English word by itself"),
    ("zucchini", [], "a word of the film and television list: no warning"),
    ("jennifer", [], "a first name by itself"),
    ("smithjohnson", [], "two surnames"),
    ("correcthorsebatterystaple", [], "four common words"),
    ("correct horse battery staple", [], "four words with spaces"),
    ("p@ssw0rd", [], "l33t common password"),
    ("P4$$w0rd!", [], "l33t with capital and symbol"),
    ("tr0ub4dor&3", [], "l33t word and more"),
    ("1337h4x0r", [], "l33t with an ambiguous 1"),
    ("4@8({[<3691!|70$5+%2", [], "every l33t character: hundreds of readings"),
    ("4l1c3w4lk3r", ["Alice", "walker"], "l33t context words"),
    ("İstanbu1p@ss", [], "l33t where lower-casing grows the text"),
    ("ΣΟΦΙΑp@ssw0rd", [], "l33t next to a capital sigma"),
    ("l\u02b09\u0130\u039f!7s|8\u0130", ["1\u03c3"],
     "a dotted capital shifts a l33t word: its pairs are those of other l33t characters"),
    ("|@@\u03a39!7\u0130!$\u0130\u03a3$45!$\u0130!7$|7\u03a3", [], "l33t words shifted by dotted capitals"),
    ("|\u03a3", ["l\u03c2", "1\u03c3", "\u03c2a", "\u03c3\u03c3"],
     "a sigma that a substituted neighbour makes final, in context words"),
    ("|\u03a3\u0130\u03a3<S5A\u03c2\u03a3698(0\u0391",
     ["\u03c3\u03c3", "\u03c3'a", "i\u0307\u03c3", "\u03c3i", "\u03c3t", "\u03b1\u03c3"],
     "sigmas and dotted capitals among l33t characters, Greek context words"),
    ((("\u01304\u03a3@8({[<3691!|70$5+%2") * 5)[:100], [],
     "every l33t character with dotted capitals and sigmas: the costliest kind of text"),
    ("drowssap", [], "reversed common password"),
    ("nomolos", [], "reversed word"),
    ("qwerty", [], "qwerty row"),
    ("qwertyuiop", [], "long qwerty row"),
    ("zxcvbnm", [], "bottom row"),
    ("1qaz2wsx3edc", [], "qwerty columns, several turns"),
    ("QWErty!@#", [], "shifted qwerty keys"),
    ("aoeuidhtns", [], "dvorak home row"),
    ("789456123", [], "keypad walk"),
    ("0258", [], "keypad column"),
    ("/*-+963", [], "keypad symbols"),
    ("aaaaaaa", [], "one repeated character"),
    ("abcabcabc", [], "repeated sequence"),
    ("passwordpassword", [], "repeated word"),
    ("121212121212", [], "repeated digits"),
    ("abcdefgh", [], "ascending letters"),
    ("zyxwvut", [], "descending letters"),
    ("13579", [], "digits with a step"),
    ("9876543210", [], "descending digits"),
    ("1991-08-17", [], "date with separators"),
    ("17.08.1991", [], "date, day first"),
    ("081791", [], "date without separators"),
    ("19910817", [], "eight-digit date"),
    ("1987", [], "recent year"),
    ("summer2012", [], "word and recent year"),
    ("quillfern", [], "unknown word, no context"),
    ("quillfern", ["Quillfern"], "the same word as a context word"),
    ("alice.walker77", ["alice", "walker"], "built from context words"),
    ("Müller1990", ["müller"], "non-ASCII context word"),
    ("jsmith", ["jsmith", "J.Smith@example.com"], "user name as context"),
    ("Xk9#mQ2$vL7@", [], "12 random characters: years"),
    ("Xk9#mQ2$vL7@pR4!", [], "16 random characters"),
    ("t7Gm#2Lq$9Zx!pW4&nB6hY", [], "22 random characters"),
    ("horse!Gr8-staple#91", [], "words mixed with symbols"),
    ("kW7&pm", [], "six random characters"),
    ("bY9$2mQ", [], "seven random characters"),
    ("Tr5#kq0!", [], "eight random characters"),
    ("пароль", [], "Cyrillic"),
    ("ПАРОЛЬ2019", [], "upper-case Cyrillic and a year"),
    ("mañana", [], "Latin with a tilde"),
    ("日本語のパスワード", [], "Japanese"),
    ("ÉCOLEéCOLE", [], "non-ASCII capitals"),
    ("İstanbulpassword", [], "lower-casing that grows the text"),
    ("😀😀😀😀", [], "repeated emoji"),
    ("αβγδεζ", [], "Greek sequence"),
    ("19٩١", [], "recent year with Arabic-Indic digits"),
    ("١٩٩١/٠٨/١٧", [], "date in Arabic-Indic digits"),
    (RANDOM_100, [], "100 random characters"),
    (RANDOM_100 + "password", [], "more than 100 characters: the tail is not rated"),
    ("a" * 100 + "Zq7$kV2!mT9#rW4@", [], "the tail after 100 characters is not rated"),
    ("ü" * 99 + "xQ7#", [], "100-scalar cut counts scalars, not bytes"),
    ("correcthorse" * 10, [], "long repeat cut at 100 characters"),
]


def reference(password, context):
    rated = password[:RATED_SCALARS]
    result = zxcvbn(rated, user_inputs=context)
    guesses = float(result["guesses"])
    return {
        "password": password,
        "context": context,
        "note": "",
        "score": result["score"],
        "guesses_log10": round(result["guesses_log10"], 2),
        "crack_time_display": display_time(guesses / GUESSES_PER_SECOND),
        "warning": result["feedback"]["warning"] or None,
        "suggestions": list(result["feedback"]["suggestions"]),
    }


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "strength_reference.json")
    rows = []
    for password, context, note in CASES:
        row = reference(password, context)
        row["note"] = note
        rows.append(row)
    # One case a line, so that a change to the reference shows as a readable diff.
    with open(target, "w", encoding="utf-8") as f:
        f.write('{"source": "python3-zxcvbn 4.4.28 (Debian), recorded by tools/strength_reference.py",\n')
        f.write(' "cases": [\n  ')
        f.write(",\n  ".join(json.dumps(row, ensure_ascii=False) for row in rows))
        f.write("\n ]}\n")


if __name__ == "__main__":
    main()
