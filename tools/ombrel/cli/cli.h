// The ombrel tool: command line, options, the command table and the
// pieces every command shares. Every command works on the image only
// through a handler process and DOS packets (session.h).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace cli {

// Exit statuses.
enum Status : int {
    kOk = 0,
    kRefused = 1,  // the handler refused, or an image or host file error
    kUsage = 2,
};

inline Status Worse(Status a, Status b) { return a > b ? a : b; }

// Options that may stand anywhere on the line.
enum OptionBit : unsigned {
    kOptForce = 1u << 0,
    kOptPlain = 1u << 1,
    kOptLong = 1u << 2,
    kOptReadOnly = 1u << 3,
    kOptDryRun = 1u << 4,
    kOptJson = 1u << 5,
    kOptEntry = 1u << 6,
    kOptType = 1u << 7,
    kOptId = 1u << 8,
    kOptColor = 1u << 9,
    kOptRaw = 1u << 10,
    kOptLocked = 1u << 11,
    kOptBare = 1u << 12,
    kOptPc64 = 1u << 13,
    kOptNoClobber = 1u << 14,
    kOptEach = 1u << 15,
};

struct Options {
    bool help = false;
    bool version = false;
    bool force = false;
    bool plain = false;
    bool longList = false;
    bool readOnly = false;
    bool dryRun = false;
    bool noRequesters = false;
    std::string onError;  // "", "retry", "ignore", "ignore-all", "abort"
    double wait = -1;     // --wait=SECONDS for an image in use; -1: not given
    bool json = false;    // ls, info, check: one JSON document for scripts
    int entry = -1;       // get --entry N: the directory slot, -1 when not given
    std::string type;     // put --type: "", "prg", "seq" or "usr"
    std::string id;       // new, format --id: the two-character disk ID, "" when not given
    std::string color;    // dir: "", "auto", "always", "never"
    bool raw = false;     // dir: the listing exactly as "$" reads
    bool locked = false;  // put --locked: the new file is locked
    bool bare = false;    // extract --bare: host names without the kind
    bool pc64 = false;    // extract --pc64: PC64 files (.p00, ...)
    bool noClobber = false;  // put, mv --no-clobber: an existing name is kept
    bool each = false;    // put --each: every word is a SRC named from its host name
    unsigned given = 0;   // OptionBits of the command-specific options seen
};

struct Invocation {
    std::string command;            // empty when only options were given
    std::vector<std::string> args;  // the words after the command
    Options options;
};

// Splits words into options and positional words; the first positional word
// is the command. "--" ends the options; "-" alone is a positional word.
// Returns "" or a usage message.
std::string ParseWords(const std::vector<std::string>& words, Invocation* out);

// How long a command waits for an image another program holds.
constexpr double kDefaultWaitSeconds = 5;
inline double WaitSeconds(const Options& options) {
    return options.wait >= 0 ? options.wait : kDefaultWaitSeconds;
}

// Later options win over earlier ones; flags add up.
Options MergeOptions(const Options& base, const Options& line);

// Messages to standard error in the tool's one format.
void ReportDosError(const std::string& command, const std::string& name, LONG error);
void Report(const std::string& command, const std::string& name, const std::string& message);
void ReportUsage(const std::string& command, const std::string& message);

// Disk file names longer than this do not fit a directory entry.
constexpr size_t kMaxDiskName = 16;

// Set by SIGINT and SIGTERM: long operations stop at the next step, and the
// handler is still shut down so that its changes reach the image.
bool Interrupted();
// The signal that interrupted (0: none): an interrupted run exits with 128
// plus its number, as the shells that ran it expect.
int InterruptingSignal();
void ClearInterrupted();
void InstallSignalHandlers();

}  // namespace cli
