#include "cli/cli.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>

#include "host/dos_errors.h"

namespace cli {

namespace {

const char* const kOnErrorChoices[] = {"retry", "ignore", "ignore-all", "abort"};

bool ValidOnError(const std::string& value) {
    for (const char* choice : kOnErrorChoices) {
        if (value == choice) return true;
    }
    return false;
}

// The value of "--NAME VALUE" or "--NAME=VALUE" when word is that option:
// true with *value set (and *used when it took the next word), or false.
// *error gets a message when the value is missing.
bool ValueOption(const std::string& word, const char* name, const std::string* next, bool* used,
                 std::string* value, std::string* error) {
    std::string option = name;
    if (word == option) {
        if (next == nullptr) {
            *error = option + " needs a value";
            return true;
        }
        *value = *next;
        *used = true;
        return true;
    }
    if (word.rfind(option + "=", 0) != 0) return false;
    *value = word.substr(option.size() + 1);
    return true;
}

// --entry, --type, --id; "" or a usage message.
std::string ParseValueOption(const std::string& word, const std::string* next, bool* used,
                             Options* options, bool* matched) {
    std::string value, error;
    *matched = true;
    if (ValueOption(word, "--entry", next, used, &value, &error)) {
        if (!error.empty()) return error;
        char* end = nullptr;
        long number = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || number < 0 || number > 143) {
            return "--entry=" + value + ": an entry index is a number from 0 to 143 (ls -l shows them)";
        }
        options->entry = static_cast<int>(number);
        options->given |= kOptEntry;
    } else if (ValueOption(word, "--type", next, used, &value, &error)) {
        if (!error.empty()) return error;
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (value != "prg" && value != "seq" && value != "usr") {
            return "--type=" + value + ": the choices are prg, seq and usr";
        }
        options->type = value;
        options->given |= kOptType;
    } else if (ValueOption(word, "--id", next, used, &value, &error)) {
        if (!error.empty()) return error;
        if (value.empty()) return "--id needs the two characters of a disk ID";
        options->id = value;  // checked by the command, which knows the character set
        options->given |= kOptId;
    } else {
        *matched = false;
    }
    return "";
}

// One option word; "" or a usage message. `next` is the following word,
// consumed (*used = true) by "--on-error VALUE".
std::string ParseOption(const std::string& word, const std::string* next, bool* used,
                        Options* options) {
    *used = false;
    if (word == "--help" || word == "-h") {
        options->help = true;
    } else if (word == "--version") {
        options->version = true;
    } else if (word == "--force" || word == "-f") {
        options->force = true;
        options->given |= kOptForce;
    } else if (word == "--plain") {
        options->plain = true;
        options->given |= kOptPlain;
    } else if (word == "-l" || word == "--long") {
        options->longList = true;
        options->given |= kOptLong;
    } else if (word == "--read-only") {
        options->readOnly = true;
        options->given |= kOptReadOnly;
    } else if (word.rfind("--wait=", 0) == 0) {
        std::string value = word.substr(std::string("--wait=").size());
        char* end = nullptr;
        double seconds = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
            return "--wait=" + value + ": give the seconds to wait, 0 or more";
        }
        options->wait = seconds;
    } else if (word == "--dry-run") {
        options->dryRun = true;
        options->given |= kOptDryRun;
    } else if (word == "--json") {
        options->json = true;
        options->given |= kOptJson;
    } else if (word == "--raw") {
        options->raw = true;
        options->given |= kOptRaw;
    } else if (word == "--locked") {
        options->locked = true;
        options->given |= kOptLocked;
    } else if (word == "--bare") {
        options->bare = true;
        options->given |= kOptBare;
    } else if (word == "--no-clobber" || word == "-n") {
        options->noClobber = true;
        options->given |= kOptNoClobber;
    } else if (word == "--each") {
        options->each = true;
        options->given |= kOptEach;
    } else if (word == "--pc64") {
        options->pc64 = true;
        options->given |= kOptPc64;
    } else if (word.rfind("--color=", 0) == 0 || word.rfind("--colour=", 0) == 0) {
        std::string value = word.substr(word.find('=') + 1);
        if (value != "auto" && value != "always" && value != "never") {
            return word + ": the choices are auto, always and never";
        }
        options->color = value;
        options->given |= kOptColor;
    } else if (word == "--no-requesters") {
        options->noRequesters = true;
    } else if (word.rfind("--on-error=", 0) == 0 || word == "--on-error") {
        std::string value;
        if (word == "--on-error") {
            if (next == nullptr) return "--on-error needs a value: retry, ignore, ignore-all or abort";
            value = *next;
            *used = true;
        } else {
            value = word.substr(std::string("--on-error=").size());
        }
        if (!ValidOnError(value)) {
            return "--on-error=" + value + ": the choices are retry, ignore, ignore-all and abort";
        }
        options->onError = value;
    } else {
        bool matched = false;
        std::string error = ParseValueOption(word, next, used, options, &matched);
        if (!matched) return "unknown option " + word;
        return error;
    }
    return "";
}

}  // namespace

std::string ParseWords(const std::vector<std::string>& words, Invocation* out) {
    *out = Invocation{};
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool isOption = !optionsEnded && word.size() > 1 && word[0] == '-';
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        if (!isOption) {
            if (out->command.empty()) {
                out->command = word;
            } else {
                out->args.push_back(word);
            }
            continue;
        }
        const std::string* next = (i + 1 < words.size()) ? &words[i + 1] : nullptr;
        bool used = false;
        std::string error = ParseOption(word, next, &used, &out->options);
        if (!error.empty()) return error;
        if (used) ++i;
    }
    return "";
}

Options MergeOptions(const Options& base, const Options& line) {
    Options merged = base;
    merged.help = line.help;
    merged.version = line.version;
    merged.force = base.force || line.force;
    merged.plain = base.plain || line.plain;
    merged.longList = base.longList || line.longList;
    merged.readOnly = base.readOnly || line.readOnly;
    merged.dryRun = line.dryRun;
    merged.noRequesters = base.noRequesters || line.noRequesters;
    if (!line.onError.empty()) merged.onError = line.onError;
    if (line.wait >= 0) merged.wait = line.wait;
    merged.json = base.json || line.json;
    if (line.entry >= 0) merged.entry = line.entry;
    if (!line.type.empty()) merged.type = line.type;
    if (!line.id.empty()) merged.id = line.id;
    if (!line.color.empty()) merged.color = line.color;
    merged.raw = base.raw || line.raw;
    merged.locked = line.locked;
    merged.bare = line.bare;
    merged.pc64 = line.pc64;
    merged.noClobber = line.noClobber;
    merged.each = line.each;
    merged.given = line.given;
    return merged;
}

void ReportDosError(const std::string& command, const std::string& name, LONG error) {
    Report(command, name, host::DosErrorText(error) + " (" + std::to_string(error) + ")");
}

namespace {

// A message as the terminal is to get it: what a script or a command line
// typed may hold any byte, so control characters other than a line break
// or a tab (C0, DEL, C1 in UTF-8) become \xNN, a NUL among
// them, which would otherwise end the message there.
std::string ForTerminal(const std::string& text) {
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool utf8C1 = c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
        if (!control && !utf8C1) {
            shown += static_cast<char>(c);
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", utf8C1 ? static_cast<unsigned char>(text[++i]) : c);
        shown += escape;
    }
    return shown;
}

void WriteMessage(const std::string& line) {
    std::string shown = ForTerminal(line) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
}

}  // namespace

void Report(const std::string& command, const std::string& name, const std::string& message) {
    WriteMessage("ombrel: " + command + (name.empty() ? "" : " " + name) + ": " + message);
}

void ReportUsage(const std::string& command, const std::string& message) {
    WriteMessage("ombrel: " + (command.empty() ? "" : command + ": ") + message);
    std::fprintf(stderr, "Try 'ombrel %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
}

namespace {

// Set by the signal handler, read by the main thread and by the handler's
// process when its requester waits at the terminal: a lock-free atomic is
// safe in a signal handler and between threads alike.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The number of the signal, 0 while none came.
void OnSignal(int signal) { interrupted = signal; }

}  // namespace

bool Interrupted() { return interrupted != 0; }

int InterruptingSignal() { return interrupted; }

void ClearInterrupted() { interrupted = 0; }

void InstallSignalHandlers() {
    // No SA_RESTART: a read or write that waits for a slow host file
    // returns, so that the command can stop.
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed output pipe shows up as a failed write, not as sudden death
    // in the middle of a change to the disk.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace cli
