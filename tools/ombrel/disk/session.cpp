#include "disk/session.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "host/disk_device.h"
#include "host/dos_errors.h"
#include "host/requester.h"
#include "host/system.h"
#include "packets/packets.h"

namespace cli {

namespace {

constexpr ULONG kUnit = 0;

std::string StartFailure(const host::Mount& mount) {
    LONG error = static_cast<LONG>(mount.StartRes2());
    return "the handler did not start: " + host::DosErrorText(error) + " (" +
           std::to_string(error) + ")";
}

// Inserts the image, waiting for another holder as long as waitSeconds.
std::string InsertImage(const std::string& image, bool readOnly, double waitSeconds) {
    host::LockWait wait;
    wait.seconds = waitSeconds;
    wait.onWait = [waitSeconds](const std::string& what) {
        std::fprintf(stderr, "ombrel: %s; waiting up to %g s\n", what.c_str(), waitSeconds);
    };
    wait.cancelled = Interrupted;
    return host::Drive(kUnit).InsertFile(image, readOnly, wait);
}

}  // namespace

Session::Session() = default;

Session::~Session() {
    Stop();
    if (host::Drive(kUnit).HasDisk()) host::Drive(kUnit).Eject();
}

std::string Session::Open(const std::string& image, bool readOnly, double waitSeconds) {
    std::string refused = InsertImage(image, readOnly, waitSeconds);
    if (!refused.empty()) return refused;
    imagePath_ = image;
    return Start();
}

std::string Session::Start() {
    auto mount = std::make_unique<host::Mount>();
    if (!mount->Start(ombrel::_start)) return StartFailure(*mount);
    client_ = std::make_unique<host::DosClient>(mount->Port());
    mount_ = std::move(mount);
    changed_ = false;
    return "";
}

std::string Session::Stop() {
    client_.reset();
    if (!mount_) return "";
    SIPTR res2 = 0;
    SIPTR res1 = mount_->Shutdown(&res2);
    // A refused shutdown leaves the handler running; the Mount's destructor
    // asks once more before the process ends.
    mount_.reset();
    if (res1 == 0) {
        return NamingOwedFiles("the handler did not shut down: " + host::DosErrorText(static_cast<LONG>(res2)) +
                               " (" + std::to_string(res2) + ")");
    }
    // The handler asked for this already; a failure it was told of is
    // reported here, where someone reads it.
    return NamingOwedFiles(host::Drive(kUnit).Flush());
}

std::string Session::NamingOwedFiles(const std::string& failure, bool settled) {
    std::vector<std::string> owed = owedFiles_;
    if (settled) owedFiles_.clear();
    if (failure.empty() || owed.empty()) return failure;
    constexpr size_t kMostNamed = 10;
    std::string names;
    for (size_t i = 0; i < owed.size() && i < kMostNamed; ++i) names += (i == 0 ? "\"" : ", \"") + owed[i] + "\"";
    if (owed.size() > kMostNamed) names += " and " + std::to_string(owed.size() - kMostNamed) + " more";
    return failure + "; so " + (owed.size() == 1 ? "the file " : "the files ") + names +
           " put earlier may not be on the disk at all";
}

std::string Session::MakeDurable() { return host::Drive(kUnit).Flush(); }

std::string Session::Restart() {
    std::string stopped = Stop();
    std::string started = Start();
    return stopped.empty() ? started : stopped;
}

std::string Session::NoticeChangesElsewhere() {
    if (!host::Drive(kUnit).ChangedElsewhere()) return "";
    ForgetSafety();
    return Running() ? Restart() : "";
}

std::string Session::Flush() {
    if (!changed_) return "";
    if (!Running()) return Restart();
    // The handler writes back what it owes and asks the drive to make it
    // durable; the drive then reports any write to the file that failed
    // underneath, as after a shutdown. The handler keeps serving the disk
    // as written, so no fresh one needs to read it again.
    host::PacketResult flushed = client_->Send(ACTION_FLUSH);
    if (flushed.res1 == DOSFALSE && flushed.res2 != ERROR_BLOCK_UNAVAILABLE) {
        // A handler that cannot say whether all is written (inhibited,
        // say): shutting it down writes back what it owes.
        return Restart();
    }
    std::string synced = host::Drive(kUnit).Flush();
    if (flushed.res1 == DOSFALSE) {
        // The changes stay owed, and the handler tries again; commands
        // that read the disk now would not find them there.
        std::string refused = "the disk did not take the changes already made: " +
                              host::DosErrorText(static_cast<LONG>(flushed.res2)) + " (" +
                              std::to_string(flushed.res2) + ")";
        return synced.empty() ? NamingOwedFiles(refused, false) : NamingOwedFiles(synced);
    }
    if (synced.empty()) changed_ = false;
    return NamingOwedFiles(synced);
}

std::string Session::Eject() {
    ForgetSafety();
    std::string stopped = Stop();
    if (host::Drive(kUnit).HasDisk()) host::Drive(kUnit).Eject();
    imagePath_.clear();
    std::string started = Start();
    return stopped.empty() ? started : stopped;
}

std::string Session::Insert(const std::string& image, bool readOnly, double waitSeconds) {
    ForgetSafety();
    std::string stopped = Stop();
    if (host::Drive(kUnit).HasDisk()) host::Drive(kUnit).Eject();
    imagePath_.clear();
    std::string refused = InsertImage(image, readOnly, waitSeconds);
    if (refused.empty()) imagePath_ = image;
    std::string started = Start();
    if (!stopped.empty()) return stopped;
    return refused.empty() ? started : refused;
}

std::string Session::Protect(bool on) {
    std::string stopped = Stop();
    host::Drive(kUnit).SetProtected(on);
    std::string started = Start();
    return stopped.empty() ? started : stopped;
}

// ---- Requester answers -----------------------------------------------------------

namespace {

// Gadget numbers of "Retry|Ignore|Ignore All|Abort All".
constexpr LONG kRetry = 1;
constexpr LONG kIgnore = 2;
constexpr LONG kIgnoreAll = 3;
constexpr LONG kAbortAll = 0;

// How often --on-error=retry retries one block before it gives up.
constexpr int kMaxRetries = 3;

const char* AnswerName(LONG answer) {
    switch (answer) {
        case kRetry: return "Retry";
        case kIgnore: return "Ignore";
        case kIgnoreAll: return "Ignore All";
        default: return "Abort All";
    }
}

// The request's text on one line, for the note a scripted answer leaves.
std::string OneLine(const std::string& text) {
    std::string line;
    for (char c : text) line += (c == '\n') ? ' ' : c;
    while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.pop_back();
    return line;
}

void NoteAnswer(const host::Request& request, LONG answer) {
    std::fprintf(stderr, "ombrel: %s: answered %s\n", OneLine(request.text).c_str(),
                 AnswerName(answer));
}

host::Answerer ScriptedAnswerer(LONG answer) {
    return [answer](const host::Request& request) {
        NoteAnswer(request, answer);
        return answer;
    };
}

// Retries each failing block (told apart by the request's text) a bounded
// number of times, then gives up with Abort All.
host::Answerer RetryingAnswerer() {
    auto mutex = std::make_shared<std::mutex>();
    auto retries = std::make_shared<std::map<std::string, int>>();
    return [mutex, retries](const host::Request& request) {
        LONG answer = kAbortAll;
        {
            std::lock_guard<std::mutex> guard(*mutex);
            int& count = (*retries)[request.text];
            if (count < kMaxRetries) {
                ++count;
                answer = kRetry;
            }
        }
        NoteAnswer(request, answer);
        return answer;
    };
}

// Blocks the answers gave up on; the requester runs on the handler's
// process, the commands read them on theirs.
std::mutex ignoredMutex;
IgnoredReads ignoredSinceTaken;
std::vector<int> ignoredEver;
// Whether an answer for every later block ("Ignore All", "Abort All") was
// given since the last TakeAnswerForAll: the handler keeps to it, unasked,
// until it takes the disk in afresh.
bool answeredForAll = false;

// The block of a request: its numbers, track then sector ("... track T,
// sector S."). Not from its text, which holds the volume name: a disk may
// be named like a block.
bool RequestBlock(const host::Request& request, int* track, int* sector) {
    if (request.numbers.size() != 2) return false;
    *track = static_cast<int>(request.numbers[0]);
    *sector = static_cast<int>(request.numbers[1]);
    return true;
}

// Notes the blocks whose failure an answer gives up on.
host::Answerer Recording(host::Answerer answerer) {
    return [answerer](const host::Request& request) {
        LONG answer = answerer(request);
        int track = 0, sector = 0;
        if (answer == kIgnoreAll || answer == kAbortAll) {
            std::lock_guard<std::mutex> guard(ignoredMutex);
            answeredForAll = true;
        }
        if ((answer == kIgnore || answer == kIgnoreAll) && RequestBlock(request, &track, &sector)) {
            std::lock_guard<std::mutex> guard(ignoredMutex);
            ignoredSinceTaken.blocks.emplace_back(track, sector);
            if (answer == kIgnoreAll) ignoredSinceTaken.all = true;
            ignoredEver.push_back(track * 256 + sector);
        }
        return answer;
    };
}

}  // namespace

bool OnTerminal() { return isatty(STDIN_FILENO) || isatty(STDERR_FILENO); }

void ConfigureRequesters(const Options& options) { ConfigureRequesters(options, OnTerminal()); }

void ConfigureRequesters(const Options& options, bool onTerminal) {
    if (options.onError == "retry") {
        host::SetAnswerer(Recording(RetryingAnswerer()));
    } else if (options.onError == "ignore") {
        host::SetAnswerer(Recording(ScriptedAnswerer(kIgnore)));
    } else if (options.onError == "ignore-all") {
        host::SetAnswerer(Recording(ScriptedAnswerer(kIgnoreAll)));
    } else if (options.onError == "abort" || !onTerminal) {
        host::SetAnswerer(Recording(ScriptedAnswerer(kAbortAll)));
    } else {
        // Ctrl-C at the question answers "Abort All"; the command then
        // stops as on any Ctrl-C.
        host::SetAnswerer(Recording(host::TerminalAnswerer(Interrupted)));
    }
    // The handler asks no question for a sender whose window pointer is -1.
    auto* self = reinterpret_cast<Process*>(host::Exec()->FindTask(nullptr));
    self->pr_WindowPtr = options.noRequesters ? reinterpret_cast<APTR>(-1) : nullptr;
}

IgnoredReads TakeIgnoredReads() {
    std::lock_guard<std::mutex> guard(ignoredMutex);
    IgnoredReads taken = ignoredSinceTaken;
    ignoredSinceTaken = IgnoredReads{};
    return taken;
}

bool TakeAnswerForAll() {
    std::lock_guard<std::mutex> guard(ignoredMutex);
    return std::exchange(answeredForAll, false);
}

std::vector<int> EverIgnored() {
    std::lock_guard<std::mutex> guard(ignoredMutex);
    return ignoredEver;
}

}  // namespace cli
