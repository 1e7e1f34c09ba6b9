// intuition.library as far as the handler uses it: EasyRequestArgs puts its
// question to the current answerer (a person at the terminal, a fixed or
// scripted answer) and records what was asked.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "host/device_base.h"
#include "host/requester.h"
#include "host/text_format.h"

namespace host {

namespace {

struct RequesterState {
    std::mutex lock;
    // Shared, not copied per question: an answerer with state of its own
    // (the next answer of a script) must see every question.
    std::shared_ptr<Answerer> answerer = std::make_shared<Answerer>(FixedAnswerer(0));
    std::vector<Request> shown;
};

RequesterState& Requesters() {
    static auto* state = new RequesterState;  // outlives every user at exit
    return *state;
}

std::vector<std::string> SplitGadgets(const std::string& gadgets) {
    std::vector<std::string> labels;
    size_t start = 0;
    while (true) {
        size_t bar = gadgets.find('|', start);
        labels.push_back(gadgets.substr(start, bar - start));
        if (bar == std::string::npos) return labels;
        start = bar + 1;
    }
}

// The k-th gadget from the left (1..count) as EasyRequestArgs numbers it:
// 1, 2, ... from the left and the rightmost 0.
LONG GadgetNumber(long k, long count) { return k == count ? 0 : LONG(k); }

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += size_t(put);
    }
    return true;
}

// How often a wait for typing looks at the interruption flag.
constexpr int kInterruptPollMs = 50;

// Waits until fd has something to read; false as soon as interrupted()
// holds. A signal handler only sets a flag, and the signal may well be
// taken by another thread than this one, so the flag is looked at rather
// than waited for.
bool WaitForTyping(int fd, const std::function<bool()>& interrupted) {
    for (;;) {
        if (interrupted && interrupted()) return false;
        pollfd wanted{fd, POLLIN, 0};
        int ready = poll(&wanted, 1, interrupted ? kInterruptPollMs : -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read reports it
    }
}

// One line from fd without its newline; false at end of input, on error or
// when interrupted (*stopped then set).
bool ReadLine(int fd, std::string& line, const std::function<bool()>& interrupted, bool* stopped) {
    line.clear();
    char c;
    while (true) {
        if (!WaitForTyping(fd, interrupted)) {
            *stopped = true;
            return false;
        }
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

LONG AskOnTerminal(const std::string& ttyPath, const Request& request, const std::function<bool()>& interrupted) {
    int fd = open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::vector<std::string> labels = SplitGadgets(request.gadgets);
    long count = long(labels.size());
    std::string prompt = "\n" + request.title + "\n" + request.text + "\n";
    for (long k = 1; k <= count; ++k) prompt += "  " + std::to_string(k) + ") " + labels[k - 1];
    prompt += "\nChoice [1-" + std::to_string(count) + "]: ";
    LONG answer = -1;
    std::string line;
    bool stopped = false;
    while (WriteAll(fd, prompt) && ReadLine(fd, line, interrupted, &stopped)) {
        char* end = nullptr;
        long k = std::strtol(line.c_str(), &end, 10);
        if (end != line.c_str() && *end == '\0' && k >= 1 && k <= count) {
            answer = GadgetNumber(k, count);
            break;
        }
    }
    if (stopped) {
        // Ctrl-C: nothing more is to be asked of this run.
        WriteAll(fd, "\n" + labels.back() + "\n");
        answer = GadgetNumber(count, count);
    }
    close(fd);
    return answer;
}

class Intuition : public IntuitionIFace {
public:
    LONG EasyRequestArgs(Window* window, const EasyStruct* easyStruct, ULONG* idcmp,
                         const RAWARG* args) override {
        if (!easyStruct) return -1;
        long next = 0;
        std::vector<LONG> numbers;
        FormatArgs format{
            [&]() -> LONG {
                LONG number = args ? LONG(args[next++]) : 0;
                numbers.push_back(number);
                return number;
            },
            [&]() -> const char* {
                const char* s = args ? reinterpret_cast<const char*>(args[next++]) : nullptr;
                return s ? s : "";
            },
        };
        Request request{
            easyStruct->es_Title ? easyStruct->es_Title : "",
            easyStruct->es_TextFormat ? FormatText(easyStruct->es_TextFormat, format) : "",
            easyStruct->es_GadgetFormat ? easyStruct->es_GadgetFormat : "",
            std::move(numbers),
        };
        std::shared_ptr<Answerer> answerer;
        {
            RequesterState& state = Requesters();
            std::lock_guard<std::mutex> guard(state.lock);
            state.shown.push_back(request);
            answerer = state.answerer;
        }
        // The answer may take a person's time: ask outside the lock.
        return *answerer ? (*answerer)(request) : -1;
    }
};

}  // namespace

IntuitionIFace* NewIntuitionInterface() { return new Intuition; }

void SetAnswerer(Answerer answerer) {
    RequesterState& state = Requesters();
    std::lock_guard<std::mutex> guard(state.lock);
    state.answerer = std::make_shared<Answerer>(std::move(answerer));
}

Answerer TerminalAnswerer() { return TerminalAnswerer("/dev/tty"); }

Answerer TerminalAnswerer(std::function<bool()> interrupted) {
    return TerminalAnswerer("/dev/tty", std::move(interrupted));
}

Answerer TerminalAnswerer(const std::string& ttyPath, std::function<bool()> interrupted) {
    return [ttyPath, interrupted](const Request& request) { return AskOnTerminal(ttyPath, request, interrupted); };
}

Answerer FixedAnswerer(LONG answer) {
    return [answer](const Request&) { return answer; };
}

Answerer ScriptedAnswerer(std::vector<LONG> answers) {
    struct Script {
        std::mutex lock;
        std::vector<LONG> answers;
        size_t next = 0;
    };
    auto script = std::make_shared<Script>();
    script->answers = std::move(answers);
    return [script](const Request&) -> LONG {
        std::lock_guard<std::mutex> guard(script->lock);
        return script->next < script->answers.size() ? script->answers[script->next++] : -1;
    };
}

std::vector<Request> RequestsShown() {
    RequesterState& state = Requesters();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.shown;
}

void ClearRequestsShown() {
    RequesterState& state = Requesters();
    std::lock_guard<std::mutex> guard(state.lock);
    state.shown.clear();
}

}  // namespace host
