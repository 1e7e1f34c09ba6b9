// One image in drive 0 of the hosted disk device, a handler process serving
// it, and the DOS client the commands talk through.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "host/client.h"
#include "host/mount.h"

namespace cli {

class Session {
public:
    Session();
    ~Session();  // shuts the handler down, ejects the image
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Puts the image into the drive and starts a handler for it. Returns ""
    // or a message (a refused image, a handler that did not start). An
    // image another program holds is waited for up to waitSeconds, saying
    // so once on standard error.
    std::string Open(const std::string& image, bool readOnly, double waitSeconds = 0);
    // Shuts the handler down (it writes pending directory and BAM changes
    // back as it goes) and starts a fresh one on what is in the drive.
    std::string Restart();
    // When a change may still wait for its write-back, has the handler
    // write it now and makes it durable, so that the listing and the BAM on
    // the disk show it; "" or why not (the disk refused it, an fsync
    // failed). A handler that cannot tell is restarted instead.
    std::string Flush();
    // Shuts the handler down and makes what it wrote durable; "" or a
    // message (a failed fsync among them).
    std::string Stop();
    // Makes every block written to the image so far durable (fsync) before
    // anything later is written; "" or why not.
    std::string MakeDurable();

    // Drive changes, each with the handler stopped around it so that no
    // change is lost: eject, insert, write protection.
    std::string Eject();
    std::string Insert(const std::string& image, bool readOnly, double waitSeconds = 0);
    std::string Protect(bool on);

    bool Running() const { return mount_ != nullptr; }
    // The image file in the drive ("" when none went in).
    const std::string& ImagePath() const { return imagePath_; }
    // Starts a handler when none runs (after a start that failed); "" or a
    // message.
    std::string EnsureRunning() { return Running() ? "" : Start(); }
    host::DosClient& Dos() { return *client_; }
    // Commands that change the directory or the BAM mark the session.
    void MarkChanged() {
        if (!changed_) changedAt_ = std::chrono::steady_clock::now();
        changed_ = true;
    }
    // Whether a change may still wait for its write-back.
    bool Owed() const { return changed_; }
    // A file a command was told it put, whose entry waits for the
    // write-back: a write-back that fails names it, since no command did
    // so when it was told done.
    void OweFile(const std::string& shown) { owedFiles_.push_back(shown); }
    // Whether a change has waited for its flush for at least `wait`.
    bool OwedFor(std::chrono::milliseconds wait) const {
        return changed_ && std::chrono::steady_clock::now() - changedAt_ >= wait;
    }
    // Whether the disk now in the drive was found safe to write to. Our own
    // writes keep a safe disk safe, so one look serves until another disk
    // goes in or the disk is replaced whole (ForgetSafety).
    // Whether another program wrote the image since this one last looked:
    // when it did, the safety found before holds no more and the handler
    // is started afresh, so that it serves the disk as it is now rather
    // than what it read before. "" or a message (a restart that failed).
    std::string NoticeChangesElsewhere();
    bool KnownSafe() const { return knownSafe_; }
    void MarkSafe() { knownSafe_ = true; }
    void ForgetSafety() { knownSafe_ = false; }

private:
    std::string Start();
    std::unique_ptr<host::Mount> mount_;
    std::unique_ptr<host::DosClient> client_;
    bool changed_ = false;
    std::chrono::steady_clock::time_point changedAt_;  // when changed_ was last set from false
    std::vector<std::string> owedFiles_;  // see OweFile; emptied by a write-back that is durable or told failed
    // A write-back's failure, with the files it may have lost (see OweFile);
    // settled: the write-back is over (durable or failed for good), so they
    // are owed no more.
    std::string NamingOwedFiles(const std::string& failure, bool settled = true);
    bool knownSafe_ = false;  // see KnownSafe
    std::string imagePath_;   // see ImagePath
};

// How read errors that reach the handler's requester are answered, from
// the options: a fixed answer for scripts, the person at the terminal, or
// Abort All. --no-requesters makes the client ask the handler for none.
void ConfigureRequesters(const Options& options);
// The same, told whether a person is there to ask (OnTerminal), for a
// caller that configures again and again while that cannot change.
void ConfigureRequesters(const Options& options, bool onTerminal);
// Whether standard input or standard error is a terminal.
bool OnTerminal();

// Reads given up on: blocks (track, sector) whose failure was answered
// "Ignore" or "Ignore All", in order. After "Ignore All" (all) the handler
// asks about no later block, so more may read as zeros unnamed.
struct IgnoredReads {
    std::vector<std::pair<int, int>> blocks;
    bool all = false;
};
// The ones since the last call; they are also kept in EverIgnored().
IgnoredReads TakeIgnoredReads();
// Every block given up on in this run, as track * 256 + sector.
std::vector<int> EverIgnored();
// Whether "Ignore All" or "Abort All" was answered since the last call. The
// handler answers every later failing block so without asking until it is
// started afresh.
bool TakeAnswerForAll();

}  // namespace cli
