// The records store on this machine's disk: registrations per second with synchronous=FULL, the
// time a registration spends in the store (commit and read-back: what the store adds between the
// stable weight and the reply), the bytes a record takes in the file, and the time to verify a
// store of 1,000,000 records, with and without signatures.
//
//   bench_records [--quick] [--dir PATH] [--registrations N] [--verify N]
//
// --dir: the folder on the disk to measure (default $TMPDIR or /tmp; where that is a tmpfs, name
// a folder on the disk that a store would live on).
//
// Each figure is measured beside its ceiling in the same run: fsyncs per second of a plain file in
// the same folder (a commit needs one), the size of the canonical encoding, SHA-256 alone over the
// same encodings.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "benchkit.h"
#include "crypto.h"
#include "record_store.h"

using namespace benchkit;

namespace {

// A fresh folder for the files of one run, removed at the end.
struct Folder {
    std::string path;
    explicit Folder(const std::string& parent) {
        std::string name = parent + "/bench-records-XXXXXX";
        path = ::mkdtemp(&name[0]) ? name : "";
    }
    ~Folder() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string& f) const { return path + "/" + f; }
};

records::Weighing weighing(std::int64_t i) {
    records::Weighing w;
    w.time = "2026-12-22T13:04:05.123Z";
    w.gateway = "line1";
    w.scale = "filler1";
    w.serial = "0123456789";
    w.unit = "kg";
    w.decimals = 3;
    w.tareKind = "none";
    w.gross = w.net = 1000 + i % 5000;
    w.seq = static_cast<std::uint64_t>(812 + i);
    w.software = "scaled sha256:" + std::string(64, 'a') + " module sha256:" + std::string(64, 'b');
    return w;
}

std::unique_ptr<records::RecordStore> open(const std::string& path, std::unique_ptr<records::SigningKey> key = nullptr) {
    records::StoreFault fault = records::StoreFault::None;
    std::string why;
    std::unique_ptr<records::RecordStore> store = records::RecordStore::openForWriting(path, std::move(key), fault, why);
    if (!store) std::fprintf(stderr, "bench_records: %s %s\n", path.c_str(), why.c_str());
    return store;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Appends of one page-sized write and an fdatasync each: what the disk allows one commit.
double fsyncsPerSecond(const std::string& dir, int n) {
    const std::string path = dir + "/fsync.probe";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const std::string page(4096, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (::write(fd, page.data(), page.size()) < 0 || ::fdatasync(fd) != 0) break;
    }
    const double s = msSince(start) / 1000.0;
    ::close(fd);
    ::unlink(path.c_str());
    return n / s;
}

// A store of `n` records written in one transaction straight into the file (the store's own
// append commits each one, which would take hours for a million), hashed and chained as the store
// does, signed with `key` when given.
bool bulkStore(const std::string& path, std::int64_t n, const records::SigningKey* key) {
    { open(path); }  // the schema
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO records (number, time, gateway, scale, serial, gross, tare, net, unit, decimals, "
                       "tare_kind, seq, software, prev_hash, hash, signature) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    records::Hasher hasher;
    std::string prev = records::kNoHash;
    for (std::int64_t i = 1; i <= n; ++i) {
        const records::Weighing w = weighing(i);
        records::Record r;
        r.number = i;
        r.time = w.time;
        r.gateway = w.gateway;
        r.scale = w.scale;
        r.serial = w.serial;
        r.gross = records::amountText(w.gross, w.decimals);
        r.tare = records::amountText(w.tare, w.decimals);
        r.net = records::amountText(w.net, w.decimals);
        r.unit = w.unit;
        r.decimals = w.decimals;
        r.tareKind = w.tareKind;
        r.seq = w.seq;
        r.software = w.software;
        r.prevHash = prev;
        r.hash = hasher.hex(records::canonical(r));
        if (key) {
            std::string raw;
            records::hexBytes(r.hash, raw);
            r.signature = records::base64(key->sign(raw));
        }
        const std::string texts[] = {r.time, r.gateway, r.scale, r.serial, r.gross, r.tare, r.net, r.unit};
        sqlite3_bind_int64(insert, 1, r.number);
        for (int c = 0; c < 8; ++c) sqlite3_bind_text(insert, 2 + c, texts[c].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 10, r.decimals);
        sqlite3_bind_text(insert, 11, r.tareKind.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 12, static_cast<sqlite3_int64>(r.seq));
        sqlite3_bind_text(insert, 13, r.software.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 14, r.prevHash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 15, r.hash.c_str(), -1, SQLITE_TRANSIENT);
        if (key)
            sqlite3_bind_text(insert, 16, r.signature.c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(insert, 16);
        if (sqlite3_step(insert) != SQLITE_DONE) return false;
        sqlite3_reset(insert);
        prev = r.hash;
    }
    sqlite3_finalize(insert);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const int registrations = static_cast<int>(args.number("--registrations", args.quick ? 100 : 2000));
    const std::int64_t verifyCount = static_cast<std::int64_t>(args.number("--verify", args.quick ? 20000 : 1000000));
    const std::int64_t signedCount = verifyCount / 10;
    // The disk the store would be on: --dir, or the temporary folder (a tmpfs there measures memory).
    const char* tmp = std::getenv("TMPDIR");
    const std::string parent = args.word("--dir", tmp && *tmp ? tmp : "/tmp");
    const Folder dir(parent);
    if (dir.path.empty()) {
        std::fprintf(stderr, "bench_records: cannot make a folder in %s\n", parent.c_str());
        return 1;
    }
    std::printf("store in %s; %d registrations one by one, %lld records verified (%lld signed)\n", dir.path.c_str(),
                registrations, static_cast<long long>(verifyCount), static_cast<long long>(signedCount));

    // Registrations as the gateway makes them: one commit and read-back each.
    std::vector<double> latency;
    double perSecond = 0;
    std::string canonicalExample;
    {
        std::unique_ptr<records::RecordStore> store = open(dir.file("registrations.db"));
        if (!store) return 1;
        const auto start = Clock::now();
        for (int i = 1; i <= registrations; ++i) {
            records::Record r;
            std::string why;
            const auto t = Clock::now();
            if (!store->append(weighing(i), r, why)) {
                std::fprintf(stderr, "bench_records: %s\n", why.c_str());
                return 1;
            }
            latency.push_back(msSince(t));
            if (i == 1) canonicalExample = records::canonical(r);
        }
        perSecond = registrations / (msSince(start) / 1000.0);
    }
    const double fsyncs = fsyncsPerSecond(dir.path, registrations);
    // Closed, the file holds everything (the last connection folds the WAL into it).
    const double bytes = static_cast<double>(fileSize(dir.file("registrations.db"))) / registrations;
    const double raw = static_cast<double>(canonicalExample.size() + 64);  // the encoding and its hash

    // Verification of a large store, chain only and with signatures.
    std::string why;
    if (!bulkStore(dir.file("verify.db"), verifyCount, nullptr)) {
        std::fprintf(stderr, "bench_records: cannot build the store to verify\n");
        return 1;
    }
    auto start = Clock::now();
    const records::VerifyReport report = records::verifyStoreFile(dir.file("verify.db"), nullptr);
    const double verifySeconds = msSince(start) / 1000.0;
    if (report.outcome != records::VerifyReport::Sound || report.records != verifyCount) {
        std::fprintf(stderr, "bench_records: the store does not verify: %s\n", report.why.c_str());
        return 1;
    }
    // SHA-256 alone over the same encodings: what verifying cannot beat.
    records::Hasher hasher;
    start = Clock::now();
    std::size_t sink = 0;
    for (std::int64_t i = 0; i < verifyCount; ++i) sink += hasher.hex(canonicalExample)[static_cast<std::size_t>(i % 64)];
    const double hashSeconds = msSince(start) / 1000.0;
    const std::string keyPath = dir.file("bench.key");
    int status = std::system(("openssl genpkey -algorithm ed25519 -out " + keyPath + " 2>/dev/null && chmod 600 " + keyPath).c_str());
    std::unique_ptr<records::SigningKey> key = status == 0 ? records::SigningKey::load(keyPath, why) : nullptr;
    double signedSeconds = 0;
    if (key && bulkStore(dir.file("signed.db"), signedCount, key.get())) {
        std::unique_ptr<records::VerifyingKey> pub = records::VerifyingKey::fromRaw(key->publicKey());
        start = Clock::now();
        const records::VerifyReport signedReport = records::verifyStoreFile(dir.file("signed.db"), pub.get());
        signedSeconds = msSince(start) / 1000.0;
        if (signedReport.outcome != records::VerifyReport::Sound) signedSeconds = 0;
    }

    Table table("The records store");
    table.row("registrations per second, synchronous=FULL", fmt("%.0f /s", perSecond), fmt("%.0f fsyncs/s", fsyncs),
              fmt("%.0f %%", 100.0 * perSecond / fsyncs));
    table.row("time in the store per registration, p50", fmt("%.2f ms", percentile(latency, 0.5)),
              fmt("%.2f ms (one fsync)", 1000.0 / fsyncs), fmt("%.0f %%", 100.0 * (1000.0 / fsyncs) / percentile(latency, 0.5)));
    table.row("time in the store per registration, p99", fmt("%.2f ms", percentile(latency, 0.99)), "10 ms (goal)",
              fmt("%.0f %%", 100.0 * 10.0 / percentile(latency, 0.99)), "<= 10 ms");
    table.row("bytes per record in the file", fmt("%.0f B", bytes), fmt("%.0f B (encoding and hash)", raw),
              fmt("%.0f %%", 100.0 * raw / bytes));
    table.row(fmt("verify %lld records, chain", static_cast<long long>(verifyCount)),
              fmt("%.2f s, %.0f records/s", verifySeconds, verifyCount / verifySeconds),
              fmt("%.2f s (SHA-256 alone)", hashSeconds), fmt("%.0f %%", 100.0 * hashSeconds / verifySeconds),
              ">= 200000 /s");
    if (signedSeconds > 0)
        table.row(fmt("verify %lld signed records, chain and Ed25519", static_cast<long long>(signedCount)),
                  fmt("%.2f s, %.0f records/s", signedSeconds, signedCount / signedSeconds),
                  fmt("%.2f s (chain only, as many)", verifySeconds * signedCount / verifyCount),
                  fmt("%.0f %%", 100.0 * verifySeconds * signedCount / verifyCount / signedSeconds));
    table.print();
    std::printf("ratio: measured against the ceiling (for times: ceiling / measured)%s\n", sink == 1 ? " " : "");
    return 0;
}
