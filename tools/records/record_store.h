// The records store: registered weights and the events of legally relevant changes in one
// SQLite file (docs/records.md).
//
// * Two chains, `records` and `events`, each numbered 1, 2, 3, ... without gaps and hashed over
//   the canonical encoding of record.h, the previous entry's hash included; signed with Ed25519
//   when a key is given. Rows are only ever added: triggers refuse UPDATE and DELETE, and the
//   store has no code that changes one.
// * One transaction per entry, in WAL mode with synchronous=FULL: a process killed at any point
//   leaves the entry whole or absent, and a commit survives a power cut. An entry is handed back
//   only after it was committed and read back from the file and its hash checked again.
// * A writer holds an exclusive lock (flock) on the file for its whole life: a second gateway or
//   scalectl on the same file is refused. Readers (show, verify) take no lock.
// * A file that is not a store, is damaged, or whose chains do not verify is refused with the
//   reason; nothing is repaired or overwritten. An absent or empty file becomes a new store.
// * Which records the broker has acknowledged lies in a table of its own (`delivered`): it is
//   delivery bookkeeping, not part of a record.
//
// The store's methods are safe to call from several threads; they take turns on one connection.
#ifndef RECORDS_RECORD_STORE_H
#define RECORDS_RECORD_STORE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto.h"
#include "record.h"

struct sqlite3;

namespace records {

// What a registration brings; the store adds the number, the hashes and the signature.
struct Weighing {
    std::string time, gateway, scale, serial, unit, tareKind, software;
    std::int64_t gross = 0, tare = 0, net = 0;  // in units of 10^-decimals
    int decimals = 0;
    std::uint64_t seq = 0;
};

// Fills gross, tare and net from a weight as the scale shows it, rounded to its decimals: a net
// weight (`isNet`) is net and gross = net + tare; otherwise it is gross, the tare 0 and net equal
// to gross. False with the reason for a weight that cannot be stored so.
bool setAmounts(Weighing& w, double shown, int decimals, bool isNet, double tare, std::string& why);

// Why a store could not be opened or read.
enum class StoreFault { None, NotAStore, Broken, Locked, Failed };

// The outcome of checking both chains (verify.cpp).
struct VerifyReport {
    enum Outcome { Sound, Broken, NotAStore } outcome = Sound;
    std::int64_t records = 0, events = 0;
    std::int64_t signaturesChecked = 0;
    std::string chain;          // "record" or "event": where the first fault is
    std::int64_t firstWrong = 0;
    std::string why;            // the fault in words, e.g. "record 3: its hash does not match its fields"
};

class RecordStore {
public:
    // For writing: creates an absent or empty file, takes the lock, checks the file and verifies
    // both chains. `key` (may be null) signs every new entry. Null with `fault` and `why` when
    // refused.
    static std::unique_ptr<RecordStore> openForWriting(const std::string& path, std::unique_ptr<SigningKey> key,
                                                       StoreFault& fault, std::string& why);
    // For reading only, without the lock and without verifying (verify() does that).
    static std::unique_ptr<RecordStore> openForReading(const std::string& path, StoreFault& fault, std::string& why);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    const std::string& path() const { return path_; }
    bool signs() const { return key_ != nullptr; }
    // The public key (32 bytes) of the signing key, "" without one.
    std::string publicKey() const;

    // Appends a record; true with the record as read back, or false with the reason (the full
    // disk, an unwritable file, a field that cannot stand in a record) and no record.
    bool append(const Weighing& w, Record& out, std::string& why);
    // Appends an event; `draft` gives time, gateway, scale, kind, value and detail.
    bool appendEvent(const Event& draft, Event& out, std::string& why);

    // Look-up. `limit` bounds what one call returns.
    bool record(std::int64_t number, Record& out);
    std::vector<Record> records(std::int64_t from, std::int64_t to, std::size_t limit);
    std::vector<Record> recordsSince(const std::string& time, std::size_t limit);
    std::vector<Event> events(std::int64_t from, std::size_t limit);
    // The value of the latest event of `kind` for `scale`; false when there is none.
    bool lastEventValue(const std::string& kind, const std::string& scale, std::string& value);
    // Appends `draft` when its value differs from the latest event of its kind for its scale (or
    // there is none). `previous` is that latest value, "" when there was none.
    bool noteChange(const Event& draft, bool& changed, std::string& previous, std::string& why);
    std::int64_t lastNumber();

    // Delivery: records after `after` that the broker has not acknowledged, in order.
    std::vector<Record> undelivered(std::int64_t after, std::size_t limit);
    bool markDelivered(const std::vector<std::int64_t>& numbers, std::string& why);
    std::int64_t pendingCount();

    // Checks both chains from the first entry to the last: numbering, hashes, the links between
    // them and, with `key`, that every entry carries a valid signature of that key.
    VerifyReport verify(const VerifyingKey* key);

private:
    RecordStore(std::string path, sqlite3* db, int lockFd, std::unique_ptr<SigningKey> key);
    bool initialise(bool create, bool writing, StoreFault& fault, std::string& why);
    bool exec(const char* sql, std::string& why);
    // Under mutex_ and a Transaction: begins the new entry of `table` and finds its number and
    // prev_hash.
    bool beginEntry(const char* table, std::int64_t& number, std::string& prevHash, std::string& why);
    std::string sign(const std::string& hash) const;

    std::string path_;
    sqlite3* db_;
    int lockFd_;  // -1 for a reader
    std::unique_ptr<SigningKey> key_;
    Hasher hasher_;
    std::mutex mutex_;  // one statement at a time on the connection
    std::int64_t pending_ = 0;
};

// Verifies the store file `path` without writing to it (scalectl records verify).
VerifyReport verifyStoreFile(const std::string& path, const VerifyingKey* key);

}  // namespace records

#endif
