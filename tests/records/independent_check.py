#!/usr/bin/env python3
"""Checks a records store the way an auditor would: with Python's own sqlite3 module and hashlib
and the openssl command line, nothing of the store's code, following docs/records.md.

    independent_check.py STORE [PUBLIC_KEY_PEM]

Prints one JSON object: every record and event with its stored and its recomputed hash, whether
the chain links hold, whether each signature verifies (with a key), and "ok" for the whole.
"""
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

RECORD_FIELDS = ["number", "time", "gateway", "scale", "serial", "gross", "tare", "net", "unit",
                 "decimals", "tare_kind", "seq", "software", "prev_hash"]
EVENT_FIELDS = ["number", "time", "gateway", "scale", "kind", "value", "detail", "prev_hash"]


def encode(head, fields, row):
    text = head + "\n"
    for f in fields:
        text += f + "=" + str(row[f]) + "\n"
    return text.encode("ascii")


def signature_ok(public_key, hash_hex, signature_b64):
    import base64
    with tempfile.TemporaryDirectory() as d:
        msg, sig = os.path.join(d, "hash"), os.path.join(d, "sig")
        with open(msg, "wb") as f:
            f.write(bytes.fromhex(hash_hex))
        with open(sig, "wb") as f:
            f.write(base64.b64decode(signature_b64))
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public_key, "-rawin",
                            "-in", msg, "-sigfile", sig], capture_output=True)
        return r.returncode == 0


def check(db, table, head, fields, public_key):
    rows = [dict(r) for r in db.execute("SELECT * FROM %s ORDER BY number" % table)]
    out, ok, prev = [], True, "0" * 64
    for i, row in enumerate(rows):
        computed = hashlib.sha256(encode(head, fields, row)).hexdigest()
        entry = {k: row[k] for k in row}
        entry["computed"] = computed
        entry["linked"] = row["prev_hash"] == prev and row["number"] == i + 1
        if public_key:
            entry["signature_ok"] = bool(row["signature"]) and signature_ok(public_key, row["hash"], row["signature"])
            ok = ok and entry["signature_ok"]
        ok = ok and entry["linked"] and computed == row["hash"]
        prev = row["hash"]
        out.append(entry)
    # AUTOINCREMENT keeps the highest number SQLite ever gave out: rows cut off the end show.
    highest = db.execute("SELECT seq FROM sqlite_sequence WHERE name = ?", (table,)).fetchone()
    ok = ok and (highest is None or highest[0] == len(rows))
    return out, ok


def main():
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)
    db.row_factory = sqlite3.Row
    public_key = sys.argv[2] if len(sys.argv) > 2 else None
    records, records_ok = check(db, "records", "record v1", RECORD_FIELDS, public_key)
    events, events_ok = check(db, "events", "event v1", EVENT_FIELDS, public_key)
    journal = db.execute("PRAGMA journal_mode").fetchone()[0]
    print(json.dumps({"records": records, "events": events, "ok": records_ok and events_ok,
                      "journal_mode": journal}))


if __name__ == "__main__":
    main()
