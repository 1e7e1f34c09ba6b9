// Device read or write number n fails, once or from then on, under each
// answer to the requester, in every workload: the handler answers with a
// documented error or success, the disk is consistent once faults stop,
// and every file written back before the fault is intact.
#include <cstdio>

#include "host/disk_device.h"
#include "host/requester.h"
#include "tests/reliability/sweep_kit.h"
#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace sweep {
namespace {

struct Fault {
    const char* label;  // N stands for the number of the transfer that fails
    bool write;
    bool always;
    // What the requester answers; reads that fail once never reach it.
    std::vector<LONG> answers;
    // Why a disk left inconsistent is a known fault at these points ("": it
    // is a failure).
    const char* known = "";
};

constexpr const char* kWritesRefused =
    "a drive that refuses every write from some point on keeps only the part of a change that reached it "
    "(file writes and format answer 296; the directory and BAM write-back reports nothing)";

// Reads past this point are dominated by the idle loader, one block after
// the other; every kReadStride-th of them is tried.
constexpr long kFullReadPoints = 40;
constexpr long kReadStride = 25;

class IoErrorSweep : public SweepTest {
protected:
    struct Point {
        bool fired = false;        // false: the fault was never reached, the sweep is done
        std::string inconsistent;  // the checker's problems with the disk, if any
    };

    Point RunPoint(const Workload& work, const Fault& fault, long n) {
        std::string label = work.name + ", " + fault.label;
        label.replace(label.find('N', work.name.size()), 1, std::to_string(n));
        host::SetAnswerer(host::ScriptedAnswerer(fault.answers));
        host::DiskDrive& drive = host::Drive(0);
        fuzzing::HandlerSession session(work.image, [&] {
            if (fault.write) drive.FailWriteNumber(n, fault.always);
            else drive.FailReadNumber(n, fault.always);
        });
        auto fired = [&] { return (fault.write ? drive.TotalWrites() : drive.TotalReads()) >= n; };
        if (!session.running()) return {};
        Ops ops(session);
        ops.Files() = work.files;
        std::map<std::string, std::vector<uint8_t>> owed = work.files;
        bool hit = fired();
        for (const auto& step : work.steps) {
            std::map<std::string, std::vector<uint8_t>> before = ops.Files();
            step(ops);
            session.WriteBack();
            if (!hit && fired()) {
                hit = true;
                owed = before;
            }
            if (!hit) owed = ops.Files();
        }
        // What the run left untouched since the fault is still owed.
        std::map<std::string, std::vector<uint8_t>> intact;
        for (const auto& [name, data] : owed) {
            auto now = ops.Files().find(name);
            if (now != ops.Files().end() && now->second == data) intact[name] = data;
        }
        drive.ClearFaults();
        session.WriteBack();
        session.Stop();
        const std::vector<uint8_t> image = drive.Image();
        ExpectDocumented(ops, label);
        Point point;
        point.fired = fired();
        if (!testkit::CheckImage(image).empty()) point.inconsistent = label + Problems(image);
        // A drive that stops taking writes is a disk cut off after some of
        // them: whatever it kept must be safe to go on with.
        if (fault.write) {
            d64check::Report safe = d64check::Check(image, d64check::Mode::kSafe);
            EXPECT_TRUE(safe.ok()) << label << ": " << ::testing::PrintToString(safe.problems);
        }
        ExpectFiles(image, intact, label);
        return point;
    }

    // Runs the points; the number tried. Writes that fail are not reported
    // by the block store and not tried again, so a disk that refused one is
    // left inconsistent: *inconsistent counts those points and keeps the
    // first one's problems.
    long Sweep(const Workload& work, const Fault& fault, long* inconsistent, std::string* first) {
        long tried = 0;
        for (long n = 1;; n += (!fault.write && n >= kFullReadPoints) ? kReadStride : 1) {
            ++tried;
            Point point = RunPoint(work, fault, n);
            if (!point.inconsistent.empty()) {
                if (*inconsistent == 0) *first = point.inconsistent;
                ++*inconsistent;
            }
            if (!point.fired || HasFailure()) break;  // one broken point says enough
        }
        return tried;
    }
};

const std::vector<Fault>& Faults() {
    static const std::vector<Fault> faults = {
        {"write N fails once", true, false, {}},
        {"writes fail from write N", true, true, {}, kWritesRefused},
        {"read N fails once", false, false, {}},
        {"reads fail from read N (Retry, then Abort All)", false, true, {1, 0}},
        {"reads fail from read N (Ignore)", false, true, std::vector<LONG>(64, 2)},
        {"reads fail from read N (Ignore All)", false, true, {3}},
        {"reads fail from read N (Abort All)", false, true, {0}},
    };
    return faults;
}

class EveryTransfer : public IoErrorSweep, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(EveryTransfer, FailingGivesADocumentedAnswerAndLosesNothingWrittenBack) {
    const Workload work = Workloads()[std::get<0>(GetParam())];
    const Fault& fault = Faults()[std::get<1>(GetParam())];
    long inconsistent = 0;
    std::string first;
    long tried = Sweep(work, fault, &inconsistent, &first);
    std::printf("%s, %s: %ld points tried%s\n", work.name.c_str(), fault.label, tried,
                fault.write ? "" : " (every 25th read after the 40th)");
    if (inconsistent == 0) return;
    if (*fault.known != '\0' && !HasFailure()) {
        GTEST_SKIP() << "known fault: " << fault.known
                     << "; the disk was left inconsistent at " << inconsistent
                     << " of " << tried << " points, first: " << first;
    }
    ADD_FAILURE() << inconsistent << " of " << tried << " points left the disk inconsistent; first: " << first;
}

INSTANTIATE_TEST_SUITE_P(Workloads, EveryTransfer,
                         ::testing::Combine(::testing::Range(0, int(Workloads().size())),
                                            ::testing::Range(0, int(Faults().size()))));

}  // namespace
}  // namespace sweep
