// Checking both chains of a store, entry by entry in the order of their numbers: the first
// fault found is reported with its number and the reason, and the check stops there.
//
// What each fault looks like when a file was changed by hand:
// * a field edited              -> the entry's hash does not match its fields
// * an entry deleted            -> a gap in the numbers, or (at the end) fewer entries than
//                                  the highest number SQLite ever gave out
// * two entries swapped         -> the first of them does not match its fields (the number is
//                                  hashed) or its prev_hash is not the hash before it
// * an entry appended by hand   -> its hash or its prev_hash is wrong; one made by someone who
//                                  computed both correctly carries no valid signature, which
//                                  only a key can show (docs/records.md)
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "record_store.h"
#include "statement.h"

namespace records {

namespace {

std::string numbered(const std::string& chain, std::int64_t n) { return chain + " " + std::to_string(n); }

// Entries are read one batch at a time; their hashes and signatures, the costly part, are checked
// on several threads, and then the batch is gone through in order, so that the fault reported is
// the first one, as a check entry by entry would find it.
constexpr std::size_t kBatch = 4096;
// Below this many entries in a batch, threads cost more than they save.
constexpr std::size_t kParallelFrom = 512;

unsigned workerCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n > 8 ? 8 : n;
}

enum class Signature { Unchecked, Valid, Missing, Invalid };

struct Checked {
    bool hashMatches = false;
    Signature signature = Signature::Unchecked;
};

template <typename Entry>
void checkEntries(const std::vector<Entry>& batch, const VerifyingKey* key, std::vector<Checked>& out) {
    out.assign(batch.size(), Checked());
    auto work = [&](std::size_t first, std::size_t step) {
        Hasher hasher;
        for (std::size_t i = first; i < batch.size(); i += step) {
            const Entry& e = batch[i];
            out[i].hashMatches = hasher.hex(canonical(e)) == e.hash;
            if (!key) continue;
            std::string raw, sig;
            if (e.signature.empty())
                out[i].signature = Signature::Missing;
            else
                out[i].signature = hexBytes(e.hash, raw) && unbase64(e.signature, sig) && key->verify(raw, sig)
                                       ? Signature::Valid
                                       : Signature::Invalid;
        }
    };
    const unsigned workers = batch.size() < kParallelFrom ? 1 : workerCount();
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work, w, workers);
    work(0, workers);
    for (std::thread& t : threads) t.join();
}

// Checks the rows of one chain. False (with the report filled in) at the first fault.
template <typename Entry, typename Read>
bool checkChain(sqlite3* db, const char* sql, const char* table, const std::string& chain, Read read,
                const VerifyingKey* key, std::int64_t& count, VerifyReport& report) {
    auto fail = [&](std::int64_t n, const std::string& why) {
        report.outcome = VerifyReport::Broken;
        report.chain = chain;
        report.firstWrong = n;
        report.why = why;
        return false;
    };
    Statement s(db, sql);
    if (!s.ok()) return fail(0, std::string("the ") + table + " table cannot be read: " + s.error());
    std::int64_t expected = 1;
    std::string prev = kNoHash;
    // While one batch is checked on the workers, the next one is read.
    std::vector<Entry> batch, next;
    std::vector<Checked> checked;
    int rc = SQLITE_ROW;
    auto readBatch = [&](std::vector<Entry>& into) {
        into.clear();
        while (into.size() < kBatch && rc == SQLITE_ROW && (rc = s.step()) == SQLITE_ROW) into.push_back(read(s));
    };
    readBatch(batch);
    while (!batch.empty()) {
        std::thread checker([&] { checkEntries(batch, key, checked); });
        readBatch(next);
        checker.join();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Entry& e = batch[i];
            if (e.number != expected) {
                if (e.number > expected)
                    return fail(expected, numbered(chain, expected) + " is missing (after " +
                                              (expected > 1 ? numbered(chain, expected - 1) : std::string("the start")) +
                                              " comes " + numbered(chain, e.number) + ")");
                return fail(e.number, numbered(chain, e.number) + " has a number out of order");
            }
            if (!checked[i].hashMatches)
                return fail(e.number, numbered(chain, e.number) + ": its hash does not match its fields (it was changed)");
            if (e.prevHash != prev)
                return fail(e.number, numbered(chain, e.number) + ": its prev_hash is not the hash of " +
                                          (expected > 1 ? numbered(chain, expected - 1) : std::string("the start (64 zeros)")) +
                                          " (entries were removed, swapped or put in)");
            if (checked[i].signature == Signature::Missing) return fail(e.number, numbered(chain, e.number) + " is not signed");
            if (checked[i].signature == Signature::Invalid)
                return fail(e.number, numbered(chain, e.number) + ": its signature is not one of this key");
            if (checked[i].signature == Signature::Valid) ++report.signaturesChecked;
            prev = e.hash;
            ++count;
            ++expected;
        }
        batch.swap(next);
    }
    if (rc != SQLITE_DONE) return fail(expected, std::string("the ") + table + " table cannot be read further: " + s.error());
    // AUTOINCREMENT keeps the highest number ever given out, so entries cut off the end show.
    Statement seq(db, "SELECT seq FROM sqlite_sequence WHERE name = ?");
    seq.bind(1, std::string(table));
    if (seq.step() == SQLITE_ROW && seq.integer(0) > count)
        return fail(count + 1, numbered(chain, count + 1) + " is missing: the store had numbered up to " +
                                   std::to_string(seq.integer(0)) + " but ends at " + std::to_string(count));
    return true;
}

}  // namespace

VerifyReport RecordStore::verify(const VerifyingKey* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    VerifyReport report;
    if (!checkChain<Record>(db_, "SELECT " RECORDS_RECORD_COLUMNS " FROM records ORDER BY number", "records",
                            "record", readRecord, key, report.records, report))
        return report;
    checkChain<Event>(db_, "SELECT " RECORDS_EVENT_COLUMNS " FROM events ORDER BY number", "events", "event", readEvent,
                      key, report.events, report);
    return report;
}

VerifyReport verifyStoreFile(const std::string& path, const VerifyingKey* key) {
    StoreFault fault = StoreFault::None;
    std::string why;
    std::unique_ptr<RecordStore> store = RecordStore::openForReading(path, fault, why);
    if (!store) {
        VerifyReport report;
        report.outcome = fault == StoreFault::Broken ? VerifyReport::Broken : VerifyReport::NotAStore;
        report.why = path + " " + why;
        return report;
    }
    return store->verify(key);
}

}  // namespace records
