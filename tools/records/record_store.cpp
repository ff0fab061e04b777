/*
 * Keeps weighing records and events in an SQLite file as two separate hash chains, each entry
 * holding the hash of the one before. Opening looks at the file, checks it in initialise and, for
 * writing, takes a lock first and verifies the store last. An append passes through beginEntry for
 * its number and previous hash, then through canonical, the hasher and sign, and is inserted and
 * committed in the same transaction. mutex_ guards the connection, the hasher and the count of
 * undelivered records; methods that take it must not call one another while holding it.
 */
#include "record_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "statement.h"

namespace records {

namespace {

// Written into the store table when a store is created and compared on each open, so changing
// either one makes existing stores be refused.
const char kFormat[] = "scale records";
const char kVersion[] = "1";

// Columns are TEXT where the canonical encoding takes the text as it stands (amounts keep their
// trailing zeros); AUTOINCREMENT makes SQLite remember the highest number ever given, so that
// records removed from the end are noticed too.
const char kSchema[] = R"(
CREATE TABLE store (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE records (
  number INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, gateway TEXT NOT NULL, scale TEXT NOT NULL,
  serial TEXT NOT NULL, gross TEXT NOT NULL, tare TEXT NOT NULL, net TEXT NOT NULL, unit TEXT NOT NULL,
  decimals INTEGER NOT NULL, tare_kind TEXT NOT NULL, seq INTEGER NOT NULL, software TEXT NOT NULL,
  prev_hash TEXT NOT NULL, hash TEXT NOT NULL, signature TEXT);
CREATE INDEX records_time ON records (time);
CREATE TABLE events (
  number INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, gateway TEXT NOT NULL, scale TEXT NOT NULL,
  kind TEXT NOT NULL, value TEXT NOT NULL, detail TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL,
  signature TEXT);
CREATE TABLE delivered (number INTEGER PRIMARY KEY, time TEXT NOT NULL);
CREATE TRIGGER records_never_changed BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT, 'a record is never changed'); END;
CREATE TRIGGER records_never_deleted BEFORE DELETE ON records BEGIN SELECT RAISE(ABORT, 'a record is never deleted'); END;
CREATE TRIGGER events_never_changed BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'an event is never changed'); END;
CREATE TRIGGER events_never_deleted BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'an event is never deleted'); END;
)";

// The first 16 bytes of every SQLite database file.
const char kSqliteHeader[] = "SQLite format 3";

// What lies at `path`: -1 absent, 0 empty, 1 something. False with `why` for what cannot be a
// store at all.
bool lookAt(const std::string& path, int& kind, std::string& why) {
    // An absent file is a normal answer here, not an error: openForWriting goes on to create it,
    // openForReading refuses it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            why = std::strerror(errno);
            return false;
        }
        kind = -1;
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
        return false;
    }
    kind = st.st_size == 0 ? 0 : 1;
    if (kind == 0) return true;
    // 15 characters and the terminating zero make the 16 bytes compared below; a file of, say, 10
    // bytes fails on the length alone.
    char header[16] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kSqliteHeader, sizeof header) != 0) {
        why = "is not a records store (not an SQLite database)";
        return false;
    }
    return true;
}

// Produces the form isUtcTime accepts. Milliseconds are cut off, not rounded: 999999999 ns gives
// 999, so the field cannot overflow into a fourth digit.
std::string nowText() {
    char text[64];
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    return text;
}

// Ends a transaction that did not commit.
struct Transaction {
    // Declared before BEGIN runs. If BEGIN fails, the ROLLBACK finds no transaction and its error
    // is ignored. Set done only after COMMIT succeeded.
    sqlite3* db;
    bool done = false;
    ~Transaction() {
        if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

}  // namespace

// With isNet the shown value is the net weight and gross is the sum: 1.250 net and 0.100 tare at 3
// decimals give 1250 + 100 = 1350 units. Adding whole units keeps gross = net + tare exact.
// Without isNet the tare argument is ignored, tare is 0 and gross equals net. On failure w is
// unchanged.
bool setAmounts(Weighing& w, double shown, int decimals, bool isNet, double tare, std::string& why) {
    std::int64_t value = 0, tareUnits = 0;
    if (!toUnits(shown, decimals, value) || !toUnits(isNet ? tare : 0.0, decimals, tareUnits)) {
        why = "the weight cannot be stored with " + std::to_string(decimals) + " decimals";
        return false;
    }
    w.decimals = decimals;
    w.tare = tareUnits;
    w.net = value;
    w.gross = isNet ? value + tareUnits : value;
    return true;
}

// Takes ownership of the connection and the descriptor. A lockFd of -1 marks a store opened for
// reading, which beginEntry and markDelivered test before they write.
RecordStore::RecordStore(std::string path, sqlite3* db, int lockFd, std::unique_ptr<SigningKey> key)
    : path_(std::move(path)), db_(db), lockFd_(lockFd), key_(std::move(key)) {}

RecordStore::~RecordStore() {
    sqlite3_close_v2(db_);
    // Only after SQLite let go of the file: closing a descriptor of the file drops every POSIX
    // lock this process holds on it, SQLite's included.
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::unique_ptr<RecordStore> RecordStore::openForWriting(const std::string& path, std::unique_ptr<SigningKey> key,
                                                         StoreFault& fault, std::string& why) {
    fault = StoreFault::Failed;
    int kind = 0;
    if (!lookAt(path, kind, why)) {
        // Depends on the wording lookAt uses; if that message changes, this test must change with
        // it or the fault falls back to Failed.
        if (why.find("not a records store") != std::string::npos) fault = StoreFault::NotAStore;
        return nullptr;
    }
    // Creates an absent file empty, so that there is something to lock before SQLite touches it.
    // It is also why SQLITE_OPEN_CREATE is not needed below.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) {
        why = std::string("cannot open it for writing: ") + std::strerror(errno);
        return nullptr;
    }
    // LOCK_NB makes a second writer fail at once instead of waiting. openForReading does not take
    // this lock, so a reader can open the store while a writer holds it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        fault = err == EWOULDBLOCK ? StoreFault::Locked : StoreFault::Failed;
        why = err == EWOULDBLOCK ? "is in use by another process (a gateway or scalectl writes to it)"
                                 : std::string("cannot lock it: ") + std::strerror(err);
        return nullptr;
    }
    // Another writer may have made it a store between the look and the lock.
    struct stat st {};
    // Decides whether the schema is created. The answer from lookAt may be out of date, and
    // creating the tables a second time would fail.
    const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so threads sharing it
    // depend on mutex_.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        why = std::string("cannot open it: ") + (db ? sqlite3_errmsg(db) : "out of memory");
        // A failed open may still hand back a connection that must be closed; closing null does
        // nothing.
        sqlite3_close_v2(db);
        ::close(fd);
        return nullptr;
    }
    // From here the store owns db and fd, and the returns below close both through its destructor.
    std::unique_ptr<RecordStore> store(new RecordStore(path, db, fd, std::move(key)));
    if (!store->initialise(empty, true, fault, why)) return nullptr;
    // Runs before the store is handed out, so that no new entry is chained to a history that does
    // not verify.
    const VerifyReport report = store->verify(nullptr);
    if (report.outcome != VerifyReport::Sound) {
        fault = report.outcome == VerifyReport::NotAStore ? StoreFault::NotAStore : StoreFault::Broken;
        why = "does not verify: " + report.why;
        return nullptr;
    }
    fault = StoreFault::None;
    return store;
}

std::unique_ptr<RecordStore> RecordStore::openForReading(const std::string& path, StoreFault& fault, std::string& why) {
    fault = StoreFault::Failed;
    int kind = 0;
    if (!lookAt(path, kind, why)) {
        if (why.find("not a records store") != std::string::npos) fault = StoreFault::NotAStore;
        return nullptr;
    }
    // Unlike openForWriting, an absent or empty file is a fault here, since nothing can be
    // created.
    if (kind <= 0) {
        fault = StoreFault::NotAStore;
        why = kind < 0 ? "does not exist" : "is empty: not a records store";
        return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        why = std::string("cannot open it: ") + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        return nullptr;
    }
    // No lock and no key: the store cannot append, and publicKey returns an empty string. verify
    // is not called on this path.
    std::unique_ptr<RecordStore> store(new RecordStore(path, db, -1, nullptr));
    if (!store->initialise(false, false, fault, why)) return nullptr;
    fault = StoreFault::None;
    return store;
}

bool RecordStore::exec(const char* sql, std::string& why) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    // The message belongs to SQLite: it is copied into why before sqlite3_free releases it. On
    // success why is left alone.
    why = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    return false;
}

// The order matters: the journal mode is set before a transaction begins, the tables are created
// before the format and version are read, and the pending count comes last, when the tables are
// known to be usable.
bool RecordStore::initialise(bool create, bool writing, StoreFault& fault, std::string& why) {
    fault = StoreFault::Failed;
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    // Reading a large store page by page through read() calls costs more than hashing it; mapped,
    // a verification of a million records takes a few seconds.
    exec("PRAGMA mmap_size = 1073741824", why);
    if (writing) {
        // WAL, and every commit on the disk before it returns: a registration answered is kept
        // through a power cut.
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        if (wal.step() != SQLITE_ROW || wal.text(0) != "wal") {
            why = "cannot use write-ahead logging on it: " + wal.error();
            if (wal.error().find("not a database") != std::string::npos) fault = StoreFault::NotAStore;
            return false;
        }
        if (!exec("PRAGMA synchronous=FULL", why)) return false;
    }
    if (create) {
        // Tables and identifying rows go into one commit, so a failure cannot leave tables without
        // a format and version.
        Transaction t{db_};
        if (!exec("BEGIN IMMEDIATE", why) || !exec(kSchema, why)) {
            why = "cannot create the store: " + why;
            return false;
        }
        Statement info(db_, "INSERT INTO store (key, value) VALUES ('format', ?), ('version', ?), ('created', ?)");
        info.bind(1, std::string(kFormat)).bind(2, std::string(kVersion)).bind(3, nowText());
        if (info.step() != SQLITE_DONE || !exec("COMMIT", why)) {
            why = "cannot create the store: " + info.error();
            return false;
        }
        t.done = true;
    }
    {
        Statement format(db_, "SELECT value FROM store WHERE key = 'format'");
        // Any SQLite file passes the header test in lookAt. In a foreign one the store table is
        // usually absent, and the statement then cannot be prepared.
        if (!format.ok() || format.step() != SQLITE_ROW || format.text(0) != kFormat) {
            const std::string error = format.error();
            // "malformed" is part of SQLite's own message for a corrupt file; it separates a
            // damaged store from a database of some other program.
            const bool damaged = error.find("malformed") != std::string::npos;
            fault = damaged ? StoreFault::Broken : StoreFault::NotAStore;
            why = damaged ? "is damaged: " + error : "is an SQLite database but not a records store";
            return false;
        }
    }
    {
        Statement version(db_, "SELECT value FROM store WHERE key = 'version'");
        // Compared as text and exactly; a store of another version is refused, not converted.
        if (version.step() != SQLITE_ROW || version.text(0) != kVersion) {
            fault = StoreFault::NotAStore;
            why = "is a records store of another version (" + version.text(0) + ") than this program's (" + kVersion + ")";
            return false;
        }
    }
    {
        // Gives the single row "ok" for a sound file, otherwise a description of a problem. It
        // looks at the structure of the database and knows nothing of the hash chain.
        Statement check(db_, "PRAGMA quick_check");
        if (check.step() != SQLITE_ROW || check.text(0) != "ok") {
            fault = StoreFault::Broken;
            why = "is damaged: " + (check.ok() ? check.text(0) : check.error());
            return false;
        }
    }
    // A plain subtraction works because delivered holds each number once and markDelivered takes
    // numbers only from records: 10 records with 7 delivered leave 3. From then on append and
    // markDelivered keep the count in step.
    Statement pending(db_, "SELECT (SELECT count(*) FROM records) - (SELECT count(*) FROM delivered)");
    if (pending.step() == SQLITE_ROW) pending_ = pending.integer(0);
    return true;
}

std::string RecordStore::publicKey() const { return key_ ? key_->publicKey() : ""; }

// Signs the 32 raw bytes, not their hex text; the 64 bytes of signature become 88 base64
// characters. Empty means no key or a failure, and append tells the two apart by looking at key_.
std::string RecordStore::sign(const std::string& hash) const {
    if (!key_) return "";
    std::string raw;
    if (!hexBytes(hash, raw)) return "";
    return base64(key_->sign(raw));
}

// The caller must hold mutex_ and already have a Transaction in scope: on success the transaction
// stays open for the insert, and on a failed read that object rolls it back.
bool RecordStore::beginEntry(const char* table, std::int64_t& number, std::string& prevHash, std::string& why) {
    if (lockFd_ < 0) {
        why = "the store is open for reading only";
        return false;
    }
    // IMMEDIATE takes the write lock before the last entry is read, so no other connection can add
    // one in between and leave two entries with the same previous hash.
    if (!exec("BEGIN IMMEDIATE", why)) {
        why = "the store cannot take it: " + why;
        return false;
    }
    // A table name cannot be bound as a parameter, so it is joined into the text; callers pass
    // fixed names.
    Statement last(db_, (std::string("SELECT number, hash FROM ") + table + " ORDER BY number DESC LIMIT 1").c_str());
    const int rc = last.step();
    if (rc == SQLITE_ROW) {
        // The number is set here and not left to AUTOINCREMENT, because it is part of the hashed
        // text and must be known before the insert. After entry 41 comes 42.
        number = last.integer(0) + 1;
        prevHash = last.text(1);
    } else if (rc == SQLITE_DONE) {
        number = 1;
        prevHash = kNoHash;
    } else {
        why = "the store cannot be read: " + last.error();
        return false;
    }
    return true;
}

// False does not always mean that nothing was stored: once the commit has succeeded, a failed
// read-back also returns false while the record stays. Repeating the call would then add a second
// record.
bool RecordStore::append(const Weighing& w, Record& out, std::string& why) {
    Record r;
    r.time = w.time;
    r.gateway = w.gateway;
    r.scale = w.scale;
    r.serial = w.serial;
    r.gross = amountText(w.gross, w.decimals);
    r.tare = amountText(w.tare, w.decimals);
    r.net = amountText(w.net, w.decimals);
    r.unit = w.unit;
    r.decimals = w.decimals;
    r.tareKind = w.tareKind;
    r.seq = w.seq;
    r.software = w.software;
    // These checks need no shared state and run before the mutex is taken, so refused input never
    // opens a transaction.
    if (!isUtcTime(r.time)) {
        why = "the time '" + fieldText(r.time) + "' is not UTC with milliseconds";
        return false;
    }
    if (w.decimals < 0 || w.decimals > 9) {
        why = "the decimals " + std::to_string(w.decimals) + " are outside 0-9";
        return false;
    }
    // An unfit text refuses the whole record, whereas appendEvent alters its texts to fit. The
    // message itself uses fieldText, so control characters do not reach it.
    const std::pair<const char*, const std::string*> texts[] = {{"gateway", &r.gateway}, {"scale", &r.scale},
                                                                {"serial", &r.serial},   {"unit", &r.unit},
                                                                {"tare_kind", &r.tareKind}, {"software", &r.software}};
    for (const auto& t : texts) {
        const std::string problem = fieldProblem(*t.second);
        if (!problem.empty()) {
            why = std::string("the ") + t.first + " '" + fieldText(*t.second) + "' " + problem;
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    {
        // The inner block ends the transaction and the insert statement before the record is read
        // back.
        Transaction t{db_};
        if (!beginEntry("records", r.number, r.prevHash, why)) return false;
        r.hash = hasher_.hex(canonical(r));
        r.signature = sign(r.hash);
        // An empty signature is normal without a key, but with one it means that signing failed.
        if (r.hash.empty() || (key_ && r.signature.empty())) {
            why = "libcrypto failed to hash or sign the record";
            return false;
        }
        // The 16 values are bound by position and must follow the column order of
        // RECORDS_RECORD_COLUMNS.
        Statement insert(db_, "INSERT INTO records (" RECORDS_RECORD_COLUMNS
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, r.number).bind(2, r.time).bind(3, r.gateway).bind(4, r.scale).bind(5, r.serial);
        insert.bind(6, r.gross).bind(7, r.tare).bind(8, r.net).bind(9, r.unit).bind(10, std::int64_t{r.decimals});
        insert.bind(11, r.tareKind).bind(12, static_cast<std::int64_t>(r.seq)).bind(13, r.software);
        insert.bind(14, r.prevHash).bind(15, r.hash);
        // signature is the one column in the table that may be null, which is how an unsigned
        // record is stored.
        insert.bindTextOrNull(16, r.signature);
        if (insert.step() != SQLITE_DONE) {
            why = "the store cannot take the record: " + insert.error();
            return false;
        }
        if (!exec("COMMIT", why)) {
            why = "the store cannot take the record: " + why;
            return false;
        }
        t.done = true;
    }
    // Counted right after the commit, because the record is in the store even if the read-back
    // below fails.
    ++pending_;
    // The answer is what the file holds, not what was meant to be written.
    Statement back(db_, "SELECT " RECORDS_RECORD_COLUMNS " FROM records WHERE number = ?");
    back.bind(1, r.number);
    if (back.step() != SQLITE_ROW) {
        why = "record " + std::to_string(r.number) + " was committed but cannot be read back: " + back.error();
        return false;
    }
    out = readRecord(back);
    // Hashes the text again from the columns read, so a value that SQLite stored or returned
    // differently is noticed even where the hash column itself is intact.
    if (out.hash != r.hash || hasher_.hex(canonical(out)) != r.hash || out.signature != r.signature) {
        why = "record " + std::to_string(r.number) + " reads back other than it was written";
        return false;
    }
    return true;
}

// Only a wrong time is refused; the other texts are cut to 256 characters and cleaned. Number,
// hashes and signature in draft are overwritten.
bool RecordStore::appendEvent(const Event& draft, Event& out, std::string& why) {
    Event e = draft;
    if (!isUtcTime(e.time)) {
        why = "the time '" + fieldText(e.time) + "' is not UTC with milliseconds";
        return false;
    }
    // Must come before canonical, so that the hash covers the texts as they are stored.
    e.gateway = fieldText(e.gateway);
    e.scale = fieldText(e.scale);
    e.kind = fieldText(e.kind);
    e.value = fieldText(e.value);
    e.detail = fieldText(e.detail);
    std::lock_guard<std::mutex> lock(mutex_);
    // Declared after the lock, so a rollback runs while the mutex is still held.
    Transaction t{db_};
    if (!beginEntry("events", e.number, e.prevHash, why)) return false;
    e.hash = hasher_.hex(canonical(e));
    e.signature = sign(e.hash);
    Statement insert(db_, "INSERT INTO events (" RECORDS_EVENT_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, e.number).bind(2, e.time).bind(3, e.gateway).bind(4, e.scale).bind(5, e.kind);
    insert.bind(6, e.value).bind(7, e.detail).bind(8, e.prevHash).bind(9, e.hash);
    insert.bindTextOrNull(10, e.signature);
    if (insert.step() != SQLITE_DONE || !exec("COMMIT", why)) {
        why = "the store cannot take the event: " + (why.empty() ? insert.error() : why);
        return false;
    }
    t.done = true;
    out = e;
    return true;
}

// False when there is no such number, and out is then untouched.
bool RecordStore::record(std::int64_t number, Record& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT " RECORDS_RECORD_COLUMNS " FROM records WHERE number = ?");
    s.bind(1, number);
    if (s.step() != SQLITE_ROW) return false;
    out = readRecord(s);
    return true;
}

// Both ends are included: from 5 to 7 gives up to three records, and from greater than to gives
// none.
std::vector<Record> RecordStore::records(std::int64_t from, std::int64_t to, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT " RECORDS_RECORD_COLUMNS " FROM records WHERE number >= ? AND number <= ? ORDER BY number LIMIT ?");
    s.bind(1, from).bind(2, to).bind(3, static_cast<std::int64_t>(limit));
    std::vector<Record> out;
    while (s.step() == SQLITE_ROW) out.push_back(readRecord(s));
    return out;
}

// The comparison is of text, so time must have the stored form. The result is in order of number,
// which can differ from order of time if the clock was set back.
std::vector<Record> RecordStore::recordsSince(const std::string& time, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT " RECORDS_RECORD_COLUMNS " FROM records WHERE time >= ? ORDER BY number LIMIT ?");
    s.bind(1, time).bind(2, static_cast<std::int64_t>(limit));
    std::vector<Record> out;
    while (s.step() == SQLITE_ROW) out.push_back(readRecord(s));
    return out;
}

// To read on in pieces, pass the last number received plus one, as from is included.
std::vector<Event> RecordStore::events(std::int64_t from, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT " RECORDS_EVENT_COLUMNS " FROM events WHERE number >= ? ORDER BY number LIMIT ?");
    s.bind(1, from).bind(2, static_cast<std::int64_t>(limit));
    std::vector<Event> out;
    while (s.step() == SQLITE_ROW) out.push_back(readEvent(s));
    return out;
}

bool RecordStore::lastEventValue(const std::string& kind, const std::string& scale, std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both texts must match exactly; an event of the gateway itself has an empty scale. The
    // highest number wins, whatever the times say.
    Statement s(db_, "SELECT value FROM events WHERE kind = ? AND scale = ? ORDER BY number DESC LIMIT 1");
    s.bind(1, kind).bind(2, scale);
    if (s.step() != SQLITE_ROW) return false;
    value = s.text(0);
    return true;
}

// Appends an event only if the value differs from the last one for the same kind and scale; the
// first value ever seen counts as a change, with previous empty. mutex_ must not be taken here, as
// both methods called lock it themselves and std::mutex is not recursive.
bool RecordStore::noteChange(const Event& draft, bool& changed, std::string& previous, std::string& why) {
    changed = false;
    previous.clear();
    const bool known = lastEventValue(draft.kind, fieldText(draft.scale), previous);
    // Compared after fieldText because appendEvent stores the cleaned text; with the raw one, a
    // value holding a replaced character would count as changed on each call.
    if (known && previous == fieldText(draft.value)) return true;
    if (!known) previous.clear();
    Event e;
    if (!appendEvent(draft, e, why)) return false;
    changed = true;
    return true;
}

std::int64_t RecordStore::lastNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    // max over an empty table is null, so coalesce turns it into 0, which is no valid number as
    // the first record is 1.
    Statement s(db_, "SELECT coalesce(max(number), 0) FROM records");
    return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

// after is excluded, so the last number of one batch can be passed to get the next. Looking up
// each number in delivered also finds gaps, such as record 4 when 5 has already been delivered.
std::vector<Record> RecordStore::undelivered(std::int64_t after, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT " RECORDS_RECORD_COLUMNS " FROM records r WHERE number > ? AND NOT EXISTS "
                     "(SELECT 1 FROM delivered d WHERE d.number = r.number) ORDER BY number LIMIT ?");
    s.bind(1, after).bind(2, static_cast<std::int64_t>(limit));
    std::vector<Record> out;
    while (s.step() == SQLITE_ROW) out.push_back(readRecord(s));
    return out;
}

bool RecordStore::markDelivered(const std::vector<std::int64_t>& numbers, std::string& why) {
    if (numbers.empty()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (lockFd_ < 0) {
        why = "the store is open for reading only";
        return false;
    }
    Transaction t{db_};
    if (!exec("BEGIN IMMEDIATE", why)) return false;
    // One time for the whole batch.
    const std::string now = nowText();
    std::int64_t added = 0;
    for (std::int64_t n : numbers) {
        // Selecting from records means an unknown number inserts nothing, and OR IGNORE skips one
        // already marked. For {4, 4, 99} with 4 pending and no record 99, added ends at 1.
        Statement s(db_, "INSERT OR IGNORE INTO delivered (number, time) SELECT number, ? FROM records WHERE number = ?");
        s.bind(1, now).bind(2, n);
        if (s.step() != SQLITE_DONE) {
            why = s.error();
            return false;
        }
        added += sqlite3_changes(db_);
    }
    if (!exec("COMMIT", why)) return false;
    t.done = true;
    // Changed only after the commit, so a batch that is rolled back leaves the count right.
    pending_ -= added;
    return true;
}

// Answers from memory without a query; the lock is needed because other threads may be changing
// the count.
std::int64_t RecordStore::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

}  // namespace records
