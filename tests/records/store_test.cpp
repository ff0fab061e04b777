// The records store against an independent reader: every file written here is read back with
// Python's sqlite3 module, its hashes recomputed with hashlib from the encoding docs/records.md
// describes, its signatures checked with the openssl command line (independent_check.py). The
// tampering cases change the file with Python's sqlite3, not through the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crypto.h"
#include "independent_check.h"
#include "process.h"
#include "record_store.h"
#include "test_platform.h"

namespace {

using records::Record;
using records::RecordStore;
using records::StoreFault;
using records::VerifyReport;
using Json = nlohmann::json;
using recordstest::capture;
using recordstest::independentCheck;

// Runs Python statements on the file with its own sqlite3 module: `db` is the connection.
void python(const std::string& db, const std::string& statements) {
    const std::string script = "import sqlite3, hashlib\ndb = sqlite3.connect('" + db + "')\n" + statements +
                               "\ndb.commit()\n";
    const std::string path = db + ".tamper.py";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    int status = 0;
    const std::string out = capture("python3 " + path + " 2>&1", status);
    ASSERT_EQ(status, 0) << out;
}

records::Weighing weighing(std::int64_t gross, std::int64_t tare, const std::string& serial = "0123456789") {
    records::Weighing w;
    w.time = "2026-12-22T13:04:05.123Z";
    w.gateway = "line1";
    w.scale = "filler1";
    w.serial = serial;
    w.unit = "kg";
    w.decimals = 3;
    w.tareKind = tare ? "tare" : "none";
    w.gross = gross;
    w.tare = tare;
    w.net = gross - tare;
    w.seq = 812;
    w.software = "scaled sha256:" + std::string(64, 'a') + " module sha256:" + std::string(64, 'b');
    return w;
}

std::unique_ptr<RecordStore> openStore(const std::string& path, const std::string& keyFile = "") {
    std::unique_ptr<records::SigningKey> key;
    std::string why;
    if (!keyFile.empty()) {
        key = records::SigningKey::load(keyFile, why);
        EXPECT_TRUE(key) << why;
    }
    StoreFault fault = StoreFault::None;
    std::unique_ptr<RecordStore> store = RecordStore::openForWriting(path, std::move(key), fault, why);
    EXPECT_TRUE(store) << why;
    return store;
}

std::string makeKey(const kxtest::TempDir& dir) {
    const std::string key = dir.file("records.key");
    int status = 0;
    capture("openssl genpkey -algorithm ed25519 -out " + key + " 2>&1 && openssl pkey -in " + key + " -pubout -out " +
                dir.file("records.pub") + " 2>&1",
            status);
    EXPECT_EQ(status, 0);
    ::chmod(key.c_str(), 0600);
    return key;
}

// A store of five records (1.000 kg to 5.000 kg, the fourth tared) and two events.
void fill(RecordStore& store) {
    for (int i = 1; i <= 5; ++i) {
        Record r;
        std::string why;
        ASSERT_TRUE(store.append(weighing(i * 1000, i == 4 ? 250 : 0), r, why)) << why;
        ASSERT_EQ(r.number, i);
    }
    for (const char* kind : {"configuration", "software"}) {
        records::Event draft, e;
        draft.time = "2026-12-22T13:00:00.000Z";
        draft.gateway = "line1";
        draft.kind = kind;
        draft.value = std::string(64, 'c');
        draft.detail = "first start";
        std::string why;
        ASSERT_TRUE(store.appendEvent(draft, e, why)) << why;
    }
}

TEST(RecordStore, WritesWhatAnIndependentReaderRecomputes) {
    kxtest::TempDir dir("records-test-");
    const std::string key = makeKey(dir);
    const std::string db = dir.file("records.db");
    {
        std::unique_ptr<RecordStore> store = openStore(db, key);
        ASSERT_TRUE(store);
        fill(*store);
        Record r;
        ASSERT_TRUE(store->record(4, r));
        EXPECT_EQ(r.gross, "4.000");
        EXPECT_EQ(r.tare, "0.250");
        EXPECT_EQ(r.net, "3.750");
        EXPECT_EQ(store->pendingCount(), 5);
        std::string why;
        ASSERT_TRUE(store->markDelivered({1, 2}, why)) << why;
        EXPECT_EQ(store->pendingCount(), 3);
        ASSERT_EQ(store->undelivered(0, 10).size(), 3u);
        EXPECT_EQ(store->undelivered(0, 10).front().number, 3);
    }
    const Json check = independentCheck(db, dir.file("records.pub"));
    ASSERT_TRUE(check.is_object());
    EXPECT_TRUE(check["ok"].get<bool>()) << check.dump(1);
    EXPECT_EQ(check["journal_mode"], "wal");
    ASSERT_EQ(check["records"].size(), 5u);
    ASSERT_EQ(check["events"].size(), 2u);
    for (const Json& r : check["records"]) {
        EXPECT_EQ(r["computed"], r["hash"]);
        EXPECT_TRUE(r["signature_ok"].get<bool>());
    }
    EXPECT_EQ(check["records"][0]["prev_hash"], records::kNoHash);
    EXPECT_EQ(check["records"][3]["gross"], "4.000");
    EXPECT_EQ(check["records"][3]["net"], "3.750");
    EXPECT_EQ(check["records"][3]["tare_kind"], "tare");
    // Reopened, the chain goes on from where it was.
    std::unique_ptr<RecordStore> again = openStore(db, key);
    ASSERT_TRUE(again);
    Record r;
    std::string why;
    ASSERT_TRUE(again->append(weighing(6000, 0), r, why)) << why;
    EXPECT_EQ(r.number, 6);
    EXPECT_EQ(r.prevHash, check["records"][4]["hash"]);
    EXPECT_EQ(again->pendingCount(), 4);
}

TEST(RecordStore, RefusesWhatCannotStandInARecordAndAddsNothing) {
    kxtest::TempDir dir("records-test-");
    std::unique_ptr<RecordStore> store = openStore(dir.file("records.db"));
    ASSERT_TRUE(store);
    struct Case {
        const char* legend;
        records::Weighing w;
    };
    std::vector<Case> cases{{"line feed in the serial", weighing(1000, 0, "12\n34")},
                            {"serial beyond ASCII", weighing(1000, 0, "12\xc3\xa9")}};
    cases.push_back({"time without milliseconds", weighing(1000, 0)});
    cases.back().w.time = "2026-12-22T13:04:05Z";
    cases.push_back({"decimals beyond 9", weighing(1000, 0)});
    cases.back().w.decimals = 12;
    for (const Case& c : cases) {
        Record r;
        std::string why;
        EXPECT_FALSE(store->append(c.w, r, why)) << c.legend;
        EXPECT_FALSE(why.empty()) << c.legend;
    }
    EXPECT_EQ(store->lastNumber(), 0);
}

TEST(RecordStore, SecondWriterOnOneFileIsRefused) {
    kxtest::TempDir dir("records-test-");
    std::unique_ptr<RecordStore> first = openStore(dir.file("records.db"));
    ASSERT_TRUE(first);
    StoreFault fault = StoreFault::None;
    std::string why;
    EXPECT_FALSE(RecordStore::openForWriting(dir.file("records.db"), nullptr, fault, why));
    EXPECT_EQ(fault, StoreFault::Locked);
    EXPECT_NE(why.find("in use by another process"), std::string::npos) << why;
    // Readers take no lock.
    EXPECT_EQ(records::verifyStoreFile(dir.file("records.db"), nullptr).outcome, VerifyReport::Sound);
    first.reset();
    EXPECT_TRUE(openStore(dir.file("records.db")));
}

TEST(RecordStore, FilesThatAreNoStoreAreRefusedAndLeftAsTheyWere) {
    kxtest::TempDir dir("records-test-");
    dir.write("notes.txt", "these are not records\n");
    python(dir.file("other.db"), "db.execute('CREATE TABLE t (x)')");
    struct Case {
        const char* file;
        StoreFault fault;
        const char* part;
    };
    const Case cases[] = {{"notes.txt", StoreFault::NotAStore, "not an SQLite database"},
                          {"other.db", StoreFault::NotAStore, "not a records store"},
                          {"", StoreFault::Failed, "is a directory"}};
    for (const Case& c : cases) {
        const std::string path = *c.file ? dir.file(c.file) : dir.path();
        struct stat before {};
        ::stat(path.c_str(), &before);
        StoreFault fault = StoreFault::None;
        std::string why;
        EXPECT_FALSE(RecordStore::openForWriting(path, nullptr, fault, why)) << c.file;
        EXPECT_EQ(fault, c.fault) << c.file << ": " << why;
        EXPECT_NE(why.find(c.part), std::string::npos) << why;
        struct stat after {};
        ::stat(path.c_str(), &after);
        EXPECT_EQ(before.st_size, after.st_size) << c.file;
        EXPECT_EQ(records::verifyStoreFile(path, nullptr).outcome, VerifyReport::NotAStore) << c.file;
    }
    // An empty file has nothing to lose: it becomes a store.
    dir.write("empty.db", "");
    EXPECT_TRUE(openStore(dir.file("empty.db")));
}

// Each way of changing the file by hand, done with Python's sqlite3, is found at the right entry.
TEST(RecordStore, TamperingIsFoundAtTheEntryItTouched) {
    // Drops the triggers that refuse changes, as someone at the file with the sqlite3 tool can.
    const std::string unguard =
        "for t in ('records_never_changed', 'records_never_deleted', 'events_never_changed', 'events_never_deleted'):\n"
        "    db.execute('DROP TRIGGER ' + t)\n";
    // A row with a correct hash over a correct encoding, unsigned: only a key shows it.
    const std::string forged =
        "last = db.execute('SELECT * FROM records ORDER BY number DESC LIMIT 1').fetchone()\n"
        "cols = [d[0] for d in db.execute('SELECT * FROM records LIMIT 0').description]\n"
        "row = dict(zip(cols, last))\n"
        "row['number'] += 1\n"
        "row['prev_hash'] = row['hash']\n"
        "row['gross'] = '9.000'\n"
        "row['net'] = '9.000'\n"
        "fields = ['number','time','gateway','scale','serial','gross','tare','net','unit','decimals','tare_kind','seq','software','prev_hash']\n"
        "text = 'record v1\\n' + ''.join(f + '=' + str(row[f]) + '\\n' for f in fields)\n"
        "row['hash'] = hashlib.sha256(text.encode()).hexdigest()\n"
        "row['signature'] = None\n"
        "db.execute('INSERT INTO records (%s) VALUES (%s)' % (','.join(cols), ','.join('?' * len(cols))), [row[c] for c in cols])\n";
    struct Case {
        const char* legend;
        std::string python;
        bool withKey;
        std::int64_t firstWrong;
        const char* part;
    };
    const Case cases[] = {
        {"a weight edited", unguard + "db.execute(\"UPDATE records SET gross = '3.500', net = '3.500' WHERE number = 3\")",
         false, 3, "record 3: its hash does not match"},
        {"a record deleted", unguard + "db.execute('DELETE FROM records WHERE number = 2')", false, 2,
         "record 2 is missing"},
        {"the last record deleted", unguard + "db.execute('DELETE FROM records WHERE number = 5')", false, 5,
         "record 5 is missing"},
        {"two records swapped",
         unguard + "a = db.execute('SELECT * FROM records WHERE number = 2').fetchone()\n"
                   "b = db.execute('SELECT * FROM records WHERE number = 3').fetchone()\n"
                   "db.execute('DELETE FROM records WHERE number IN (2, 3)')\n"
                   "db.execute('INSERT INTO records VALUES (' + ','.join('?' * len(a)) + ')', (2,) + tuple(b[1:]))\n"
                   "db.execute('INSERT INTO records VALUES (' + ','.join('?' * len(b)) + ')', (3,) + tuple(a[1:]))",
         false, 2, "record 2: its hash does not match"},
        {"a copy of the last row appended",
         "r = db.execute('SELECT * FROM records WHERE number = 5').fetchone()\n"
         "db.execute('INSERT INTO records VALUES (' + ','.join('?' * len(r)) + ')', (6,) + tuple(r[1:]))",
         false, 6, "record 6: its hash does not match"},
        {"a row appended with a correct hash, unsigned", forged, true, 6, "record 6 is not signed"},
        {"an event edited", unguard + "db.execute(\"UPDATE events SET detail = 'nothing' WHERE number = 2\")", false, 2,
         "event 2: its hash does not match"},
    };
    for (const Case& c : cases) {
        kxtest::TempDir dir("records-test-");
        const std::string key = c.withKey ? makeKey(dir) : "";
        const std::string db = dir.file("records.db");
        {
            std::unique_ptr<RecordStore> store = openStore(db, key);
            ASSERT_TRUE(store);
            fill(*store);
        }
        python(db, c.python);
        std::string why;
        std::unique_ptr<records::VerifyingKey> publicKey;
        if (c.withKey) publicKey = records::VerifyingKey::load(dir.file("records.pub"), why);
        const VerifyReport report = records::verifyStoreFile(db, publicKey.get());
        EXPECT_EQ(report.outcome, VerifyReport::Broken) << c.legend;
        EXPECT_EQ(report.firstWrong, c.firstWrong) << c.legend << ": " << report.why;
        EXPECT_NE(report.why.find(c.part), std::string::npos) << c.legend << ": " << report.why;
        // A writer refuses it and leaves it as it is; the forged row, with correct hashes, only a
        // key shows.
        if (c.withKey) continue;
        StoreFault fault = StoreFault::None;
        EXPECT_FALSE(RecordStore::openForWriting(db, nullptr, fault, why)) << c.legend;
        EXPECT_EQ(fault, StoreFault::Broken) << c.legend << ": " << why;
        EXPECT_FALSE(independentCheck(db)["ok"].get<bool>()) << c.legend;
    }
}

// A writer killed at any moment leaves whole records only, and every number it answered is there.
TEST(RecordStore, KilledWriterLeavesWholeRecordsAndEveryAnsweredOne) {
    kxtest::TempDir dir("records-test-");
    const std::string db = dir.file("records.db");
    std::vector<std::int64_t> answered;
    for (int round = 0; round < 5; ++round) {
        // The writer tells the number of each record it stored, one line each.
        kxtest::Process writer([&] {
            StoreFault fault = StoreFault::None;
            std::string why;
            std::unique_ptr<RecordStore> store = RecordStore::openForWriting(db, nullptr, fault, why);
            if (!store) return 3;
            for (;;) {
                Record r;
                if (!store->append(weighing(1000 + round, 0), r, why)) return 4;
                const std::string line = std::to_string(r.number) + "\n";
                if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
            }
        });
        // Kill it after a few answers, a different number each round, in the middle of the next.
        for (int i = 0; i < 3 + round * 2; ++i) {
            const std::string n = writer.nextLine();
            if (n.empty()) break;
            answered.push_back(std::stoll(n));
        }
        writer.kill();
        const kxtest::Result ended = writer.finish();
        std::istringstream rest(writer.unreadOutput());
        for (std::string n; std::getline(rest, n);)
            if (!n.empty()) answered.push_back(std::stoll(n));
        ASSERT_EQ(ended.signal, SIGKILL) << "round " << round << " exit " << ended.exitCode << ended.err;
    }
    const VerifyReport report = records::verifyStoreFile(db, nullptr);
    EXPECT_EQ(report.outcome, VerifyReport::Sound) << report.why;
    const Json check = independentCheck(db);
    EXPECT_TRUE(check["ok"].get<bool>());
    std::vector<std::int64_t> present;
    for (const Json& r : check["records"]) present.push_back(r["number"].get<std::int64_t>());
    for (std::size_t i = 0; i < present.size(); ++i) EXPECT_EQ(present[i], static_cast<std::int64_t>(i) + 1);
    for (std::int64_t n : answered) EXPECT_LE(n, static_cast<std::int64_t>(present.size()));
}

// A disk that fills up (here: a file size limit, as a full disk gives the writer ENOSPC or EFBIG)
// refuses the registration with the reason; the records before it stay whole and the store
// still verifies.
TEST(RecordStore, AFullDiskRefusesTheRecordAndLeavesTheStoreSound) {
    kxtest::TempDir dir("records-test-");
    const std::string db = dir.file("records.db");
    {
        std::unique_ptr<RecordStore> store = openStore(db);
        ASSERT_TRUE(store);
    }
    kxtest::Process writer([&] {
        StoreFault fault = StoreFault::None;
        std::string why;
        std::unique_ptr<RecordStore> store = RecordStore::openForWriting(db, nullptr, fault, why);
        if (!store) return 3;
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 256 * 1024;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
        for (int i = 0; i < 100000; ++i) {
            Record r;
            if (!store->append(weighing(1000 + i, 0), r, why)) {
                const std::string report = std::to_string(i) + " " + why;
                return ::write(STDOUT_FILENO, report.data(), report.size()) < 0 ? 5 : 0;
            }
        }
        return 6;
    });
    const kxtest::Result ended = writer.finish();
    const std::string& report = ended.out;
    ASSERT_EQ(ended.exitCode, 0) << report << ended.err;
    const long stored = std::stol(report);
    EXPECT_GT(stored, 0) << report;
    EXPECT_NE(report.find("cannot take the record"), std::string::npos) << report;
    const VerifyReport verified = records::verifyStoreFile(db, nullptr);
    EXPECT_EQ(verified.outcome, VerifyReport::Sound) << verified.why;
    EXPECT_EQ(verified.records, stored);
    EXPECT_TRUE(independentCheck(db)["ok"].get<bool>());
}

TEST(RecordStore, SigningKeyFileIsCheckedAndNeverQuoted) {
    kxtest::TempDir dir("records-test-");
    const std::string key = makeKey(dir);
    std::string why;
    ::chmod(key.c_str(), 0644);
    EXPECT_FALSE(records::SigningKey::load(key, why));
    EXPECT_NE(why.find("every user"), std::string::npos) << why;
    dir.write("rsa.key", "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----\n");
    ::chmod(dir.file("rsa.key").c_str(), 0600);
    EXPECT_FALSE(records::SigningKey::load(dir.file("rsa.key"), why));
    EXPECT_EQ(why.find("MIIB"), std::string::npos) << why;
    EXPECT_FALSE(records::SigningKey::load(dir.path(), why));
    EXPECT_NE(why.find("directory"), std::string::npos) << why;
}

}  // namespace
