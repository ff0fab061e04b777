// scalectl and a records store end to end: the real program, the real driver module and the
// simulated scale built into scalectl; every store it writes is read back by
// independent_check.py (Python's sqlite3 and hashlib), not by the store's own code.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "process.h"
#include "independent_check.h"
#include "test_platform.h"

namespace {

using scalectltest::Args;
using scalectltest::operator+;
using scalectltest::describe;
using scalectltest::fast;
using kxtest::Result;
using kxtest::run;
using Json = nlohmann::json;
using recordstest::independentCheck;

// Changes a store behind scalectl's back, through Python's sqlite3. Both arguments are pasted into
// the script's source, so the path must hold no single quote and the statements must start
// unindented. A failed ASSERT leaves just this helper; the calling test runs on.
void python(const std::string& db, const std::string& statements) {
    const Result r = run({"/usr/bin/python3", "-c",
                          "import sqlite3\ndb = sqlite3.connect('" + db + "')\n" + statements + "\ndb.commit()\n"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
}

// Each run is a process of its own with a fresh simulated scale, so the store file is what carries
// the numbering and the hash chain from the first registration to the second.
TEST(ScalectlRecords, RegisterStoresTheStableWeightAsTheIndependentReaderFindsIt) {
    kxtest::TempDir dir("records-scalectl-");
    const std::string db = dir.file("records.db");
    const Result first = run(fast({"load 1.25 kg"}) + Args{"--json", "register", "--store", db});
    ASSERT_EQ(first.exitCode, 0) << describe(first);
    const Json answered = Json::parse(first.out);
    const Result second = run(fast({"load 2.5 kg"}) + Args{"--json", "register", "--store", db});
    ASSERT_EQ(second.exitCode, 0) << describe(second);

    const Json check = independentCheck(db);
    ASSERT_TRUE(check.is_object());
    EXPECT_TRUE(check["ok"].get<bool>()) << check.dump(1);
    ASSERT_EQ(check["records"].size(), 2u);
    const Json& row = check["records"][0];
    EXPECT_EQ(row["number"], 1);
    // The file keeps weights as text with the scale's decimals: 1.25 kg at 3 decimals is "1.250".
    // The JSON answer below gives the same weight as the number 1.25.
    EXPECT_EQ(row["gross"], "1.250");
    EXPECT_EQ(row["tare"], "0.000");
    EXPECT_EQ(row["net"], "1.250");
    EXPECT_EQ(row["unit"], "kg");
    EXPECT_EQ(row["decimals"], 3);
    EXPECT_EQ(row["serial"], "123456");
    EXPECT_EQ(row["scale"], "simulated");
    EXPECT_EQ(row["computed"], row["hash"]);
    EXPECT_EQ(check["records"][1]["gross"], "2.500");
    // The link of the chain: record 2 carries the hash of record 1, so a change to record 1 shows
    // in its successor as well.
    EXPECT_EQ(check["records"][1]["prev_hash"], row["hash"]);
    // The answer is the record in the file.
    EXPECT_EQ(answered["number"], 1);
    EXPECT_EQ(answered["hash"], row["hash"]);
    EXPECT_EQ(answered["gross"], 1.25);
    EXPECT_EQ(answered["software"], row["software"]);
    // No --key was given, so the record is unsigned and the member is null rather than absent.
    EXPECT_TRUE(answered["signature"].is_null());
    EXPECT_NE(answered["software"].get<std::string>().find("scalectl sha256:"), std::string::npos);

    // The text form carries what a ticket prints: the number and the hash's first 16 digits.
    const Result shown = run({SCALECTL_PROGRAM, "records", "show", db, "1"});
    ASSERT_EQ(shown.exitCode, 0) << describe(shown);
    EXPECT_NE(shown.out.find("record 1 "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("hash " + row["hash"].get<std::string>().substr(0, 16)), std::string::npos) << shown.out;
    // Both bounds are inclusive: 2 to 2 prints exactly one record, which is why the whole output
    // parses as a single JSON value.
    const Result range = run({SCALECTL_PROGRAM, "--json", "records", "show", db, "--from", "2", "--to", "2"});
    ASSERT_EQ(range.exitCode, 0) << describe(range);
    EXPECT_EQ(Json::parse(range.out)["gross"], 2.5);
}

// Each case gets a directory of its own, so the count of 0 at the end cannot be blurred by another
// case's store.
TEST(ScalectlRecords, RefusedRegistrationsLeaveNoRecord) {
    struct Case {
        const char* legend;
        Args args;
        const char* part;
    };
    // In the second case the noise of 0.5 kg is 500 times the stability threshold of 0.001 kg, so
    // the weight does not settle before the short timeout runs out.
    const Case cases[] = {
        {"error state", fast({"error 1"}) + Args{"register"}, "error state 1"},
        {"never stable", fast({"noise 0.5 kg", "threshold 0.001 kg"}) + Args{"--timeout", "0.5", "register"},
         "no stable weight"},
        {"no scale on the line", Args{SCALECTL_PROGRAM, "--device", "/dev/null/none", "register"}, ""},
    };
    for (const Case& c : cases) {
        kxtest::TempDir dir("records-scalectl-");
        const std::string db = dir.file("records.db");
        const Result r = run(c.args + Args{"--store", db});
        EXPECT_NE(r.exitCode, 0) << c.legend << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.part), std::string::npos) << c.legend << "\n" << describe(r);
        // A refusal may come before the store is created or after, and both count as 0 records.
        // The existence check has to come first: sqlite3.connect would create the absent file, and
        // the SELECT would then fail for want of a table.
        const Result check = run({"/usr/bin/python3", "-c",
                                  "import sqlite3, os, sys\n"
                                  "p = sys.argv[1]\n"
                                  "print(sqlite3.connect(p).execute('SELECT count(*) FROM records').fetchone()[0] if os.path.exists(p) else 0)",
                                  db});
        EXPECT_EQ(check.out, "0\n") << c.legend << "\n" << describe(check);
    }
}

// The exit codes tell the outcomes apart: 0 for a sound store, 1 for one that does not verify, 2
// for a file that is no store. Record n holds n kg here, which makes the altered record easy to
// follow.
TEST(ScalectlRecords, VerifyNamesTheFirstWrongRecordWithItsExitCode) {
    kxtest::TempDir dir("records-scalectl-");
    const std::string db = dir.file("records.db");
    for (const char* load : {"load 1 kg", "load 2 kg", "load 3 kg"}) {
        const Result r = run(fast({load}) + Args{"register", "--store", db});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
    }
    const Result sound = run({SCALECTL_PROGRAM, "records", "verify", db});
    EXPECT_EQ(sound.exitCode, 0) << describe(sound);
    EXPECT_NE(sound.out.find("sound: 3 records"), std::string::npos) << sound.out;

    dir.write("notes.txt", "no store\n");
    const Result notStore = run({SCALECTL_PROGRAM, "records", "verify", dir.file("notes.txt")});
    EXPECT_EQ(notStore.exitCode, 2) << describe(notStore);

    // DROP TRIGGER fails if there is no such trigger, so this step also proves that the store has
    // it. Record 2 goes from 2 kg to 2.500 in net and gross alike; with a tare of zero the weights
    // still add up, and it is the hash that gives the change away.
    python(db, "db.execute('DROP TRIGGER records_never_changed')\n"
               "db.execute(\"UPDATE records SET net = '2.500', gross = '2.500' WHERE number = 2\")");
    const Result broken = run({SCALECTL_PROGRAM, "--json", "records", "verify", db});
    EXPECT_EQ(broken.exitCode, 1) << describe(broken);
    const Json report = Json::parse(broken.out, nullptr, false);
    EXPECT_EQ(report["first_wrong"], 2) << broken.out;
    EXPECT_NE(report["why"].get<std::string>().find("record 2: its hash does not match"), std::string::npos);
    // A writer refuses the broken store and leaves it as it is.
    const Result refused = run(fast({"load 4 kg"}) + Args{"register", "--store", db});
    EXPECT_EQ(refused.exitCode, 1) << describe(refused);
    EXPECT_NE(refused.err.find("does not verify"), std::string::npos) << refused.err;
    // Still three: the 4 kg were not appended. The independent reader lists a broken store too,
    // and reports the damage in its output rather than by its exit code.
    EXPECT_EQ(independentCheck(db)["records"].size(), 3u);
}

// Two key pairs of the same algorithm are made, so the failure with the second one comes from the
// signature and not from an unsuitable kind of key.
TEST(ScalectlRecords, SignedRecordsVerifyOnlyWithTheirKey) {
    kxtest::TempDir dir("records-scalectl-");
    const std::string db = dir.file("records.db"), key = dir.file("k.pem"), pub = dir.file("k.pub");
    // The umask leaves the private key files readable by their owner alone, and the && chain turns
    // a failure of any step into a non-zero exit code.
    const Result made = run({"/bin/sh", "-c", "umask 077 && openssl genpkey -algorithm ed25519 -out " + key +
                                             " && openssl pkey -in " + key + " -pubout -out " + pub +
                                             " && openssl genpkey -algorithm ed25519 -out " + dir.file("other.pem") +
                                             " && openssl pkey -in " + dir.file("other.pem") + " -pubout -out " +
                                             dir.file("other.pub")});
    ASSERT_EQ(made.exitCode, 0) << describe(made);
    const Result r = run(fast({"load 1 kg"}) + Args{"--json", "register", "--store", db, "--key", key});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_TRUE(Json::parse(r.out)["signature"].is_string());
    EXPECT_EQ(run({SCALECTL_PROGRAM, "records", "verify", db, "--public-key", pub}).exitCode, 0);
    const Result other = run({SCALECTL_PROGRAM, "records", "verify", db, "--public-key", dir.file("other.pub")});
    EXPECT_EQ(other.exitCode, 1) << describe(other);
    EXPECT_NE(other.out.find("signature is not one of this key"), std::string::npos) << other.out;
    // "PRIVATE" stands in the header line of a PEM private key, so this catches key text leaking
    // into the error output.
    EXPECT_EQ(r.err.find("PRIVATE"), std::string::npos);
}

// A different serial number is reported and logged but does not stop the registration: the second
// run exits with 0 and its record carries 4711. The later runs keep serial 4711, since going back
// to the default 123456 would count as another swap and add an event.
TEST(ScalectlRecords, SwappedScaleCalibrationAndKeyLockAreEvents) {
    kxtest::TempDir dir("records-scalectl-");
    const std::string db = dir.file("records.db");
    ASSERT_EQ(run(fast({"load 1 kg"}) + Args{"register", "--store", db}).exitCode, 0);
    const Result swapped = run(fast({"load 1 kg", "serial 4711"}) + Args{"register", "--store", db});
    ASSERT_EQ(swapped.exitCode, 0) << describe(swapped);
    EXPECT_NE(swapped.err.find("serial number is 4711, it was 123456"), std::string::npos) << swapped.err;
    ASSERT_EQ(run(fast({"serial 4711"}) + Args{"keys", "off", "--store", db}).exitCode, 0);
    ASSERT_EQ(run(fast({"serial 4711"}) + Args{"calibrate", "--mode", "0", "--store", db}).exitCode, 0);

    const Result events = run({SCALECTL_PROGRAM, "--json", "records", "events", db});
    ASSERT_EQ(events.exitCode, 0) << describe(events);
    std::vector<std::string> kinds;
    std::string swappedTo;
    for (const Json& e : scalectltest::jsonLines(events.out)) {
        kinds.push_back(e["kind"]);
        // The last serial event wins: the first one records 123456 for the new store, the second
        // the swap to 4711.
        if (e["kind"] == "scale-serial") swappedTo = e["value"];
    }
    // The first registration accounts for "software" and the first "scale-serial". The same
    // program runs each time, so "software" does not appear again.
    EXPECT_EQ(kinds, (std::vector<std::string>{"software", "scale-serial", "scale-serial", "keys", "calibration"}));
    EXPECT_EQ(swappedTo, "4711");
    const Json check = independentCheck(db);
    EXPECT_TRUE(check["ok"].get<bool>());
    EXPECT_EQ(check["records"][1]["serial"], "4711");
    // Index 4 is the calibration, the last of the five events listed above.
    EXPECT_EQ(check["events"][4]["value"], "mode 0, measured only");
}

}  // namespace
