// The hosted intuition.library requester: the question is put to a
// pluggable answerer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace host {

struct Request {
    std::string title;
    std::string text;     // es_TextFormat formatted with its arguments
    std::string gadgets;  // es_GadgetFormat, e.g. "Retry|Ignore|Cancel"
    // The numeric arguments in the order the format took them: what the
    // request is about, apart from any text (a name) an argument brought.
    std::vector<LONG> numbers;
};

// Returns the gadget number: 1, 2, ... from the left, 0 for the rightmost,
// -1 for no answer.
using Answerer = std::function<LONG(const Request&)>;

void SetAnswerer(Answerer answerer);
// Answerers for people and scripts.
Answerer TerminalAnswerer();        // asks on the controlling terminal
// As above; while it waits, a true interrupted() (Ctrl-C seen by the
// program) ends the question with "Abort All" (0).
Answerer TerminalAnswerer(std::function<bool()> interrupted);
// Asks on the terminal device at ttyPath (a pseudo-terminal in tests).
Answerer TerminalAnswerer(const std::string& ttyPath, std::function<bool()> interrupted = {});
Answerer FixedAnswerer(LONG answer);
// Gives the answers in order, then -1 once they are used up.
Answerer ScriptedAnswerer(std::vector<LONG> answers);
// Every request shown so far (tests).
std::vector<Request> RequestsShown();
void ClearRequestsShown();

}  // namespace host
