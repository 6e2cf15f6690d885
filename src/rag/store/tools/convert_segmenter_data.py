#!/usr/bin/env python3
"""Converts a word-frequency dictionary and HMM tables into the segmenter's data file.

Also writes a stamp header naming the data's digest, so that the object file embedding
the data is rebuilt (and never taken from a compiler cache) when the data changes.

Inputs: the dictionary ("word freq [tag]" per line) and three table files, each holding
one literal assignment `P = {...}` (read with ast.literal_eval: nothing is executed).
Output, UTF-8 text, one record a line, tab-separated:
  start <state> <logp>          (states B, E, M, S)
  trans <from> <to> <logp>
  emit <state> <char> <logp>
  word <word> <freq>            (sorted by the word's UTF-8 bytes, each word once)
"""
import ast
import hashlib
import sys


def table(path):
    with open(path, encoding="utf-8") as f:
        for node in ast.parse(f.read()).body:
            if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", None) == "P":
                return ast.literal_eval(node.value)
    raise SystemExit(f"{path}: no table")


def main():
    if len(sys.argv) != 7:
        raise SystemExit("usage: convert dict.txt prob_start prob_trans prob_emit out stamp.hpp")
    dict_path, start_path, trans_path, emit_path, out_path, stamp_path = sys.argv[1:]
    words = {}
    with open(dict_path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2 or not parts[1].isdigit():
                continue
            words[parts[0]] = words.get(parts[0], 0) + int(parts[1])
    lines = []
    for state, p in sorted(table(start_path).items()):
        lines.append(f"start\t{state}\t{p!r}")
    for src, row in sorted(table(trans_path).items()):
        for dst, p in sorted(row.items()):
            lines.append(f"trans\t{src}\t{dst}\t{p!r}")
    for state, row in sorted(table(emit_path).items()):
        for ch, p in sorted(row.items()):
            if len(ch) == 1 and not ch.isspace():
                lines.append(f"emit\t{state}\t{ch}\t{p!r}")
    for w in sorted(words, key=lambda s: s.encode("utf-8")):
        if "\t" not in w and "\n" not in w:
            lines.append(f"word\t{w}\t{words[w]}")
    data = ("\n".join(lines) + "\n").encode("utf-8")
    with open(out_path, "wb") as f:
        f.write(data)
    with open(stamp_path, "w", encoding="utf-8") as f:
        f.write("// Generated: the digest of the embedded segmenter data.\n#pragma once\n")
        f.write(f'#define NOLVA_SEGMENTER_DATA_SHA256 "{hashlib.sha256(data).hexdigest()}"\n')


if __name__ == "__main__":
    main()
