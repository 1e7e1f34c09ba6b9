// The hosted intuition.library requester (being written).
#include "host/device_base.h"
#include "host/requester.h"

namespace host {

namespace {
struct StubIntuition : IntuitionIFace {
    LONG EasyRequestArgs(Window*, const EasyStruct*, ULONG*, const RAWARG*) override { return 0; }
};
}  // namespace

IntuitionIFace* NewIntuitionInterface() { return new StubIntuition; }
void SetAnswerer(Answerer) {}
Answerer TerminalAnswerer() { return [](const Request&) { return LONG(-1); }; }
Answerer FixedAnswerer(LONG answer) { return [answer](const Request&) { return answer; }; }
std::vector<Request> RequestsShown() { return {}; }
void ClearRequestsShown() {}

}  // namespace host
