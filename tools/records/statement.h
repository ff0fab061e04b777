// A prepared SQLite statement, finalized when it goes, and the rows of the two chains read into
// their structures (record_store.cpp, verify.cpp).
#ifndef RECORDS_STATEMENT_H
#define RECORDS_STATEMENT_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "record.h"

namespace records {

// Wraps one statement for use in the order prepare, bind, step, read. A failed prepare leaves
// stmt_ null: binds then do nothing and step() gives SQLITE_ERROR, so a caller may check ok()
// first or just the result of step().
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int i, std::int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        // Parameters count from 1, columns from 0. SQLITE_TRANSIENT makes SQLite copy the bytes,
        // so a temporary such as the table name in checkChain may be gone before step().
        if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // NULL for "", as an absent signature is kept.
    Statement& bindTextOrNull(int i, const std::string& v) {
        if (!v.empty()) return bind(i, v);
        if (stmt_) sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    std::string text(int col) const {
        // The text is fetched before its length, since fetching may convert the value and change
        // its byte count. NULL becomes "".
        const unsigned char* t = sqlite3_column_text(stmt_, col);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    // Borrowed, never closed here; the connection must outlive the statement.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The columns in the order readRecord and readEvent take them.
#define RECORDS_RECORD_COLUMNS \
    "number, time, gateway, scale, serial, gross, tare, net, unit, decimals, tare_kind, seq, software, prev_hash, hash, signature"
#define RECORDS_EVENT_COLUMNS "number, time, gateway, scale, kind, value, detail, prev_hash, hash, signature"

// Needs a statement whose last step() gave SQLITE_ROW. Columns are taken by position, so a change
// to the column list must be made here too.
inline Record readRecord(const Statement& s) {
    Record r;
    r.number = s.integer(0);
    r.time = s.text(1);
    r.gateway = s.text(2);
    r.scale = s.text(3);
    r.serial = s.text(4);
    r.gross = s.text(5);
    r.tare = s.text(6);
    r.net = s.text(7);
    r.unit = s.text(8);
    r.decimals = static_cast<int>(s.integer(9));
    r.tareKind = s.text(10);
    // The cast undoes SQLite's signed 64-bit view: a stored -1 reads as 2^64-1.
    r.seq = static_cast<std::uint64_t>(s.integer(11));
    r.software = s.text(12);
    r.prevHash = s.text(13);
    r.hash = s.text(14);
    // An unsigned entry's NULL arrives as "", which checkEntries reports as Missing when it has a
    // key.
    r.signature = s.text(15);
    return r;
}

// Same precondition as readRecord, but with the event columns, where the signature is column 9.
inline Event readEvent(const Statement& s) {
    Event e;
    e.number = s.integer(0);
    e.time = s.text(1);
    e.gateway = s.text(2);
    e.scale = s.text(3);
    e.kind = s.text(4);
    e.value = s.text(5);
    e.detail = s.text(6);
    e.prevHash = s.text(7);
    e.hash = s.text(8);
    e.signature = s.text(9);
    return e;
}

}  // namespace records

#endif
