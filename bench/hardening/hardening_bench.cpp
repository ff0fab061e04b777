// Soak with faults, unplugging and hammering, run long, with their figures as tables.
//
//   bench_hardening [--quick] [--only soak|unplug|hammer] [--exchanges N] [--cycles N]
//                   [--seconds N] [--seed N]
//
// Full run: 100,000 soak exchanges, 1,000 unplug cycles, 30 s of hammering (about half an hour
// in all, most of it the soak: an unpaced exchange still waits one 10 ms read time-out per pass).
// --quick runs each for a few seconds only to show that it works; its figures mean nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxlog.h"
#include "scenarios.h"

using namespace xbpihard;

namespace {

// Gives only the word for the goal column. No caller keeps the outcome, so a missed goal shows in
// the printed table and nowhere else.
const char* verdict(bool ok) { return ok ? "met" : "NOT MET"; }

// Takes the options beside the result because the heading and the exchange goal show what was
// asked for, while the measured column shows what happened. A faultProbability of 0.02 prints as
// 2%.
void printSoak(const SoakResult& r, const SoakOptions& o) {
    std::printf("\nSoak with faults (%.0f%% of each of 5 faults, seed %u, unpaced), %.1f s\n",
                o.faultProbability * 100, o.seed, r.seconds);
    std::printf("| figure | measured | goal |\n|---|---|---|\n");
    std::printf("| exchanges | %llu | >= %llu |\n", (unsigned long long)r.exchanges, (unsigned long long)o.exchanges);
    std::printf("| faults injected | %llu | |\n", (unsigned long long)r.faultsInjected);
    std::printf("| damaged frames sent (bad check byte, garbage) | %llu | |\n", (unsigned long long)r.damagedFrames);
    std::printf("| intact weight frames sent (unsolicited among them) | %llu (%llu) | |\n",
                (unsigned long long)r.goodWeightFrames, (unsigned long long)r.unsolicited);
    std::printf("| weights posted | %llu | |\n", (unsigned long long)r.weightsPosted);
    // Both stay signed to match the %lld below. The bound is inclusive: with an allowance of 40,
    // 40 lost weights meet the goal and 41 do not.
    const long long lost = r.weightsLost();
    const long long allowance = r.lossAllowance();
    std::printf("| weights lost (intact frames not posted) | %lld | <= %lld (one per damaged or unsolicited frame) %s |\n",
                lost, allowance, verdict(lost <= allowance));
    std::printf("| weights the host saw / of them stale but fresh | %llu / %llu | 0 stale %s |\n",
                (unsigned long long)r.weightsSeen, (unsigned long long)r.staleSeen, verdict(r.staleSeen == 0));
    // The 0 is literal text, not a counter: this row can be printed only once runSoak has returned
    // its result.
    std::printf("| crashes | 0 (the run ended) | 0 |\n");
    std::printf("| thread ended when stopped | %s | yes |\n", r.threadEnded ? "yes" : "NO");
    // Flat means growth below 1024 kB: from 5000 to 6023 kB is met, to 6024 is not. A shrinking
    // process gives a negative difference and also passes.
    std::printf("| VmRSS start / end | %ld / %ld kB | flat %s |\n", r.rssStartKb, r.rssEndKb,
                verdict(r.rssEndKb - r.rssStartKb < 1024));
}

void printUnplug(const UnplugResult& r, const UnplugOptions& o) {
    std::printf("\nUnplug (%s line), %d cycles, %.1f s\n", o.pace ? "paced 9600 8O1" : "unpaced", r.cycles, r.seconds);
    std::printf("| figure | measured | goal |\n|---|---|---|\n");
    std::printf("| cycles where weigh failed while gone | %d of %d | all %s |\n", r.weighFailedWhileGone, r.cycles,
                verdict(r.weighFailedWhileGone == r.cycles));
    std::printf("| unplug to weigh failing, max | %.0f ms | |\n", r.failMsMax);
    // The verdict looks at the worst window, not the mean, so a single window at 2.0% fails the
    // row however idle the others were.
    std::printf("| process CPU while gone, mean / worst %lld ms window | %.2f%% / %.2f%% of a core | idle %s |\n",
                (long long)o.cpuWindow.count(), r.goneCpuPercentMean, r.goneCpuPercentMax,
                verdict(r.goneCpuPercentMax < 2.0));
    std::printf("| cycles where weights resumed | %d of %d | all %s |\n", r.resumed, r.cycles, verdict(r.resumed == r.cycles));
    // Both conditions are needed: a maximum of 400 ms with only 2 of 3 cycles resumed is still NOT
    // MET.
    std::printf("| return to first new weight, p50 / max | %.0f / %.0f ms | <= 1000 ms %s |\n", r.resumeMsP50,
                r.resumeMsMax, verdict(r.resumed == r.cycles && r.resumeMsMax <= 1000));
    // The counts must match exactly, so ending with fewer descriptors than at the start fails as
    // well as ending with more.
    std::printf("| open descriptors start / end | %d / %d | equal %s |\n", r.fdsStart, r.fdsEnd, verdict(r.fdsStart == r.fdsEnd));
    // Unlike the soak's memory row, this one has no verdict: the reader judges the two figures.
    std::printf("| VmRSS start / end | %ld / %ld kB | flat |\n", r.rssStartKb, r.rssEndKb);
    std::printf("| thread ended when stopped | %s | yes |\n", r.threadEnded ? "yes" : "NO");
}

void printHammer(const HammerResult& r, const HammerOptions& o) {
    std::printf("\nHammer: %d host threads, every kind of request, %.1f s\n", o.threads, r.seconds);
    std::printf("| figure | measured | goal |\n|---|---|---|\n");
    std::printf("| requests issued | %llu | |\n", (unsigned long long)r.requests);
    // Refusals get no verdict, since a full stack is expected under this load. Exceptions of other
    // kinds are counted apart in the next row, where a single one fails the goal.
    std::printf("| refused (full stack, VTADTException) | %llu | reach the caller |\n", (unsigned long long)r.refusals);
    std::printf("| other exceptions at callers | %llu %s | 0 %s |\n", (unsigned long long)r.otherExceptions,
                r.firstOtherException.c_str(), verdict(r.otherExceptions == 0));
    std::printf("| exchanges / weights posted | %llu / %llu | |\n", (unsigned long long)r.exchanges,
                (unsigned long long)r.weightsPosted);
    std::printf("| deleting the driver (full stack, command running) | %.1f ms | <= 1000 ms %s |\n", r.deleteMs,
                verdict(r.deleteMs <= 1000));
    std::printf("| VmRSS start / end | %ld / %ld kB | flat |\n", r.rssStartKb, r.rssEndKb);
    std::printf("| thread ended (no deadlock) | %s | yes |\n", r.threadEnded ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only;
    SoakOptions soak;
    UnplugOptions unplug;
    HammerOptions hammer;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it: for "--cycles 5"
        // at i = 1 it returns argv[2], and the loop goes on at 3. A missing value ends the program
        // with status 2, as an unknown option does.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // Numbers are read leniently: text without leading digits becomes 0, and "--seconds 2.5"
        // is read as 2, giving 2000 ms.
        if (a == "--quick") quick = true;
        else if (a == "--only") only = next();
        else if (a == "--exchanges") soak.exchanges = std::strtoull(next(), nullptr, 10);
        else if (a == "--cycles") unplug.cycles = std::atoi(next());
        else if (a == "--seconds") hammer.duration = Ms(std::atol(next()) * 1000);
        else if (a == "--seed") soak.seed = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--only soak|unplug|hammer] [--exchanges N] [--cycles N] "
                                 "[--seconds N] [--seed N]\n", argv[0]);
            return 2;
        }
    }
    // Applied after the whole command line is read, so --quick overrides --exchanges, --cycles and
    // --seconds wherever they stand. --seed and --only keep their effect.
    if (quick) {
        soak.exchanges = 150;
        unplug.cycles = 3;
        unplug.cpuWindow = Ms(50);
        hammer.duration = Ms(2000);
    }
    // The driver's error lines (every injected fault logs some) would bury the tables.
    kxHostLog = nullptr;

    // The runs follow one another, each table printed when its run returns. The same options go to
    // the run and to its printer, so that headings and goals describe what really ran.
    if (only.empty() || only == "soak") printSoak(runSoak(soak), soak);
    if (only.empty() || only == "unplug") printUnplug(runUnplug(unplug), unplug);
    if (only.empty() || only == "hammer") printHammer(runHammer(hammer), hammer);
    std::fflush(stdout);
    // The status is 0 even when a table says NOT MET; a script that needs the verdicts has to read
    // the output.
    return 0;
}
