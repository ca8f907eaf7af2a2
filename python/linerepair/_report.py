"""report(): the HTML page of one repair, the same page the command-line
tool's --report writes. The data block is packed as apps/report.cpp packs
it (that file describes the packing); this module does the same walk with
NumPy, so that a million segments take seconds, not minutes."""
import base64
import json
import os
import re
import secrets
import stat
import zlib
from pathlib import Path

import numpy as np

_TEMPLATE = Path(__file__).with_name("report_template.html")
_WHOLE_LIMIT = 2.0**52


def _zigzag(values):
    v = values.astype(np.int64)
    return ((v << 1) ^ (v >> 63)).astype(np.uint64)


def _varints(values):
    """Unsigned LEB128 of every value, in order."""
    v = np.asarray(values, dtype=np.uint64)
    size = np.ones(v.shape, dtype=np.int64)
    for b in range(1, 10):
        size += v >= np.uint64(1 << (7 * b))
    starts = np.concatenate(([0], np.cumsum(size)[:-1])).astype(np.int64)[:len(size)]
    out = np.zeros(int(size.sum()), dtype=np.uint8)
    for b in range(10):
        live = size > b
        if not live.any():
            break
        byte = (v[live] >> np.uint64(7 * b)) & np.uint64(0x7F)
        byte |= np.where(size[live] > b + 1, np.uint64(0x80), np.uint64(0))
        out[starts[live] + b] = byte.astype(np.uint8)
    return out.tobytes()


def _ends(records):
    """The 2n ends of (n, 4) records as (x, y) columns, end 1 then end 2."""
    return records[:, [0, 2]].reshape(-1), records[:, [1, 3]].reshape(-1)


def _whole_near(v, reference):
    with np.errstate(invalid="ignore"):
        return ((v == np.trunc(v)) & (np.abs(v) < _WHOLE_LIMIT) & (np.abs(reference) < _WHOLE_LIMIT)
                & ~((v == 0) & np.signbit(v)))


def pack(inputs, kept, kept_sources, result, result_sources):
    """The report's data block before compression, byte for byte what the
    tool packs."""
    n, s, m = len(inputs), len(kept), len(result)
    xs, ys = zip(*(_ends(r) for r in (inputs, kept, result)))
    x, y = np.concatenate(xs), np.concatenate(ys)
    # Equal bits are one point. A stable sort by (x, y) bits puts every
    # point's first appearance at the head of its run; numbering the runs by
    # that position gives the walk's numbers.
    bx, by = x.view(np.uint64), y.view(np.uint64)
    order = np.lexsort((by, bx))
    head = np.ones(len(order), dtype=bool)
    head[1:] = (bx[order][1:] != bx[order][:-1]) | (by[order][1:] != by[order][:-1])
    run = np.cumsum(head) - 1
    first_of_run = order[head]
    position = np.empty(len(order), dtype=np.int64)
    position[order] = first_of_run[run]  # every end's first appearance
    fresh = position == np.arange(len(order))
    ids = (np.cumsum(fresh) - 1)[position]
    first = first_of_run

    input_ids, kept_ids, result_ids = ids[:2 * n], ids[2 * n:2 * (n + s)], ids[2 * (n + s):]
    input_codes = np.where(fresh[:2 * n], 0, input_ids + 1).astype(np.uint64)
    written = np.zeros(len(ids), dtype=bool)
    written[:2 * n] = fresh[:2 * n]

    def referenced(offset, count, ends_x, ends_y, reference, ref_records, ref_ids):
        """Codes of the ends of count records whose reference rows (or -1)
        are given; returns the varint values in stream order."""
        own = ids[offset:offset + 2 * count]
        new = fresh[offset:offset + 2 * count]
        ref = np.repeat(reference, 2)
        has = ref >= 0
        safe = np.where(has, ref, 0)
        end = np.tile([0, 1], count)
        ref_x = ref_records[safe, 2 * end] if len(ref_records) else np.zeros(2 * count)
        ref_y = ref_records[safe, 2 * end + 1] if len(ref_records) else np.zeros(2 * count)
        same0 = has & (ref_ids[2 * safe] == own) if len(ref_ids) else np.zeros(2 * count, bool)
        same1 = has & (ref_ids[2 * safe + 1] == own) if len(ref_ids) else np.zeros(2 * count, bool)
        whole = has & _whole_near(ends_x, ref_x) & _whole_near(ends_y, ref_y)
        code = np.where(same0, 0, np.where(same1, 1, np.where(new & ~whole, 2, np.where(new, 3, own + 4))))
        written[offset:offset + 2 * count] = new & ~whole
        # Code 3 is followed by its two whole-number steps.
        three = code == 3
        width = np.where(three, 3, 1)
        at = np.concatenate(([0], np.cumsum(width)[:-1])).astype(np.int64)[:len(width)]
        values = np.zeros(int(width.sum()), dtype=np.uint64)
        values[at] = code.astype(np.uint64)
        if three.any():
            with np.errstate(invalid="ignore"):
                dx = ends_x[three].astype(np.int64) - np.trunc(ref_x[three]).astype(np.int64)
                dy = ends_y[three].astype(np.int64) - np.trunc(ref_y[three]).astype(np.int64)
            values[at[three] + 1] = _zigzag(dx)
            values[at[three] + 2] = _zigzag(dy)
        return values

    kx, ky = _ends(kept)
    kept_values = referenced(2 * n, s, kx, ky, kept_sources.astype(np.int64), inputs, input_ids)
    kept_of = np.full(n, -1, dtype=np.int64)
    kept_of[kept_sources] = np.arange(s)
    rx, ry = _ends(result)
    result_reference = kept_of[result_sources] if m else np.zeros(0, dtype=np.int64)
    result_values = referenced(2 * (n + s), m, rx, ry, result_reference, kept, kept_ids)

    def source_values(sources):
        sources = sources.astype(np.int64)
        previous = np.concatenate(([-1], sources[:-1]))
        return _zigzag(sources - previous - 1)

    count = len(first)
    table = np.flatnonzero(written)  # in walk order, which is number order
    header = b"LRR1" + np.array([n, s, m, count, len(table)], dtype="<u4").tobytes()

    def planes(values):
        return np.ascontiguousarray(values.astype("<f8").view(np.uint8).reshape(-1, 8).T).tobytes()

    stream = np.concatenate([input_codes, source_values(kept_sources), source_values(result_sources),
                             kept_values, result_values])
    return header + planes(x[table]) + planes(y[table]) + _varints(stream)


def write(path, inputs, kept, kept_sources, result, result_sources, meta):
    data = base64.b64encode(zlib.compress(pack(inputs, kept, kept_sources, result, result_sources), 6))
    page = _TEMPLATE.read_text(encoding="utf-8")
    # A file name's undecodable bytes arrive as lone surrogates, which
    # UTF-8 cannot carry: the page shows them as the replacement character.
    meta = dict(meta, name=re.sub("[\ud800-\udfff]", "\ufffd", meta["name"]))
    title = (meta["name"].replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
             .replace('"', "&quot;"))
    text = json.dumps(meta, ensure_ascii=False, allow_nan=False).replace("<", "\\u003c").replace(">", "\\u003e")
    parts = page.split("@@TITLE@@", 1)
    rest = parts[1].split("@@DATA@@", 1)
    tail = rest[1].split("@@META@@", 1)
    # Everything that can fail is done before the file is opened, so that
    # a failure leaves no empty page behind.
    head = (parts[0] + title + rest[0]).encode("utf-8")
    end = (tail[0] + text + tail[1]).encode("utf-8")
    _write_whole(path, (head, data, end))


def _write_whole(path, chunks):
    """Writes the chunks to path so that a failure or Ctrl-C midway leaves
    the target as it was, as the tool does: a regular file (or a new one) is
    written beside it and renamed over it; a device, a pipe, a symbolic link,
    a file with other hard links, or one beside which no file can be made,
    is written in place."""
    target = os.fsencode(os.fspath(path))
    try:
        status = os.lstat(target)
    except FileNotFoundError:
        status = None
    directory, base = os.path.split(target)
    temp = os.path.join(directory, b"." + base + b"." + secrets.token_hex(6).encode() + b".tmp")
    in_place = status is not None and not (stat.S_ISREG(status.st_mode) and status.st_nlink == 1)
    if not in_place:
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
        except OSError as error:
            # The error names the page, not the temporary file.
            if status is None:
                raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
            in_place = True
    if in_place:
        with open(os.fspath(path), "wb") as f:
            for chunk in chunks:
                f.write(chunk)
        return
    try:
        with os.fdopen(fd, "wb") as f:
            for chunk in chunks:
                f.write(chunk)
        if status is not None:
            os.chmod(temp, stat.S_IMODE(status.st_mode))
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
