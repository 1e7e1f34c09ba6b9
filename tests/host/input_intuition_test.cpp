// input.device events and the intuition requester with its answerers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/device_base.h"
#include "host/input_device.h"
#include "host/requester.h"
#include "host/system.h"
#include "platform/devices.h"
#include "platform/intuition.h"

namespace {

using ::testing::HasSubstr;

// Opens input.device through exec afresh for each test, with one port and one request that Write
// refills and sends. The host keeps the recorded event classes outside the fixture, so they are
// cleared on both sides of a test; otherwise one test's events would show up in the next one's
// expectations.
class InputDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ClearInputEvents();
        exec_ = host::Exec();
        port_ = exec_->CreateMsgPort();
        ASSERT_NE(port_, nullptr);
        req_ = reinterpret_cast<IOStdReq*>(exec_->CreateIORequest(port_, sizeof(IOStdReq)));
        ASSERT_NE(req_, nullptr);
        ASSERT_EQ(exec_->OpenDevice("input.device", 0, Io(), 0), 0);
    }

    void TearDown() override {
        // Undoes SetUp in reverse: the device is closed while its request still exists, and the
        // port goes last because the request was created on it.
        exec_->CloseDevice(Io());
        exec_->DeleteIORequest(Io());
        exec_->DeleteMsgPort(port_);
        host::ClearInputEvents();
    }

    IORequest* Io() { return reinterpret_cast<IORequest*>(req_); }

    // Sends the shared request synchronously and returns the error from DoIO. The defaults make a
    // well-formed write, so a test can spoil one argument at a time and know which one was
    // refused.
    BYTE Write(InputEvent* events, ULONG length = sizeof(InputEvent), UWORD command = IND_WRITEEVENT) {
        req_->io_Command = command;
        req_->io_Data = events;
        req_->io_Length = length;
        return exec_->DoIO(Io());
    }

    ExecIFace* exec_ = nullptr;
    MsgPort* port_ = nullptr;
    IOStdReq* req_ = nullptr;
};

TEST_F(InputDeviceTest, RecordsTheClassOfEveryEventInTheChain) {
    InputEvent removed{};
    removed.ie_Class = IECLASS_DISKREMOVED;
    InputEvent inserted{};
    inserted.ie_Class = IECLASS_DISKINSERTED;
    ASSERT_EQ(Write(&inserted), 0);
    // The first write recorded 16 alone. This one sends a chain of two, inserted then removed, and
    // adds 16 and 15 in link order.
    inserted.ie_NextEvent = &removed;
    ASSERT_EQ(Write(&inserted), 0);
    EXPECT_EQ(host::InputEventClasses(), (std::vector<UBYTE>{16, 16, 15}));
    host::ClearInputEvents();
    EXPECT_TRUE(host::InputEventClasses().empty());
}

TEST_F(InputDeviceTest, RefusesBadRequests) {
    InputEvent event{};
    event.ie_Class = IECLASS_DISKINSERTED;
    EXPECT_EQ(Write(&event, 4), IOERR_BADLENGTH);
    EXPECT_EQ(Write(nullptr), IOERR_BADADDRESS);
    EXPECT_EQ(Write(&event, sizeof(InputEvent), CMD_READ), IOERR_NOCMD);
    event.ie_NextEvent = &event;  // a loop in the links
    EXPECT_EQ(Write(&event), IOERR_BADADDRESS);
    // Even the looped chain, whose first event is well formed, must leave no record: a refused
    // write records nothing.
    EXPECT_TRUE(host::InputEventClasses().empty());

    // A separate request, since req_ is already open on unit 0. The open fails, so it is deleted
    // without a CloseDevice.
    IORequest* other = exec_->CreateIORequest(port_, sizeof(IOStdReq));
    EXPECT_NE(exec_->OpenDevice("input.device", 1, other, 0), 0);
    exec_->DeleteIORequest(other);
}

// The requester the handler shows for a block it cannot read.
const EasyStruct kErrorStruct{
    sizeof(EasyStruct), 0, "Ombrel Error", "Volume %s has a\nread/write error on\ntrack %ld, sector %ld.",
    "Retry|Ignore|Ignore All|Abort All", nullptr, nullptr,
};

// Sends requests through a new intuition interface in each test. The answerer and the list of
// requests shown belong to the host and outlive the test, so TearDown puts back the fixed answer 0
// and empties the list.
class RequesterTest : public ::testing::Test {
protected:
    void SetUp() override { host::ClearRequestsShown(); }
    void TearDown() override {
        delete intuition_;
        host::SetAnswerer(host::FixedAnswerer(0));
        host::ClearRequestsShown();
    }

    // The slots must follow the order of the format in kErrorStruct: %s takes the pointer, cast to
    // fit a RAWARG, then the two %ld take track and sector.
    LONG Ask(const char* volume, LONG track, LONG sector) {
        RAWARG args[] = {reinterpret_cast<RAWARG>(volume), track, sector};
        return intuition_->EasyRequestArgs(nullptr, &kErrorStruct, nullptr, args);
    }

    IntuitionIFace* intuition_ = host::NewIntuitionInterface();
};

TEST_F(RequesterTest, FormatsTheTextAndRecordsTheRequest) {
    EXPECT_EQ(Ask("GAMES", 18, 0), 0) << "the default answer is the rightmost gadget";
    EXPECT_EQ(Ask("x", 35, -1), 0);
    std::vector<host::Request> shown = host::RequestsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Ombrel Error");
    EXPECT_EQ(shown[0].text, "Volume GAMES has a\nread/write error on\ntrack 18, sector 0.");
    EXPECT_EQ(shown[0].gadgets, "Retry|Ignore|Ignore All|Abort All");
    EXPECT_EQ(shown[1].text, "Volume x has a\nread/write error on\ntrack 35, sector -1.");
    // The numbers come as given, whatever text the name brought.
    EXPECT_EQ(Ask("track 9, sector 9", 17, 20), 0);
    // The name itself holds "track 9, sector 9", so numbers picked out of the finished text would
    // be wrong; 17 and 20 can only come from the arguments.
    EXPECT_EQ(host::RequestsShown().back().numbers, (std::vector<LONG>{17, 20}));
}

TEST_F(RequesterTest, ReturnsTheAnswerersGadgetNumbers) {
    host::SetAnswerer(host::ScriptedAnswerer({1, 2, 3, 0}));
    std::vector<LONG> answers;
    for (int i = 0; i < 5; ++i) answers.push_back(Ask("D", 1, 0));
    EXPECT_EQ(answers, (std::vector<LONG>{1, 2, 3, 0, -1})) << "-1 once the script is used up";

    host::SetAnswerer(host::FixedAnswerer(2));
    EXPECT_EQ(Ask("D", 1, 0), 2);

    // An answerer keeping its own state sees every question, not a copy each.
    host::SetAnswerer([n = 0](const host::Request&) mutable { return LONG(++n); });
    EXPECT_EQ(Ask("D", 1, 0), 1);
    EXPECT_EQ(Ask("D", 1, 0), 2);
}

TEST_F(RequesterTest, TerminalAnswerNumbersGadgetsFromTheLeftWithTheRightmostZero) {
    struct Case {
        const char* typed;
        LONG answer;
    };
    // With four gadgets, 1 to 3 answer as typed and 4 gives 0. In the fourth case 9 is out of
    // range and "Retry" and the empty line are no numbers, so the question goes on until 2. End of
    // input gives -1.
    for (Case c : {Case{"1\n", 1}, Case{"3\n", 3}, Case{"4\n", 0}, Case{"9\nRetry\n\n2\n", 2}, Case{"", -1}}) {
        SCOPED_TRACE(c.typed);
        // The test types and reads the screen through the master side, while the answerer opens
        // the slave by name. O_NOCTTY keeps the pair from becoming the test's controlling
        // terminal.
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string slave = ptsname(master);
        // Keep the slave open so the typed text waits in the line discipline.
        int hold = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(hold, 0);
        std::string typed = c.typed;
        // Writing zero bytes would type nothing and leave the answerer waiting. Ctrl-D on an empty
        // line makes its read return end of file.
        if (typed.empty()) typed = "\x04";  // end of input
        ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));

        host::Request request{"Ombrel Error", "Volume D has a\nread/write error on\ntrack 1, sector 0.",
                              "Retry|Ignore|Ignore All|Abort All", {1, 0}};
        EXPECT_EQ(host::TerminalAnswerer(slave)(request), c.answer);

        close(hold);
        std::string shown;
        char buffer[4096];
        // Without this the loop could block once the output is drained; now read fails instead and
        // ends it.
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, size_t(got));
        close(master);
        // Only pieces within one line are looked for, as the terminal may turn newlines into CR LF
        // and mix the echo of the typed text into the output.
        EXPECT_THAT(shown, HasSubstr("track 1, sector 0."));
        EXPECT_THAT(shown, HasSubstr("1) Retry"));
        EXPECT_THAT(shown, HasSubstr("4) Abort All"));
    }
}

// Ctrl-C reaches the program as a signal whose handler sets a flag; the
// question must end on it without waiting for something to be typed.
TEST_F(RequesterTest, CtrlCAtTheTerminalAnswersAbortAll) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int hold = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(hold, 0);
    std::atomic<bool> interrupted{false};
    host::Answerer ask = host::TerminalAnswerer(slave, [&] { return interrupted.load(); });
    host::Request request{"Ombrel Error", "Volume D has a\nread/write error on\ntrack 1, sector 0.",
                          "Retry|Ignore|Ignore All|Abort All", {1, 0}};
    // Declared after interrupted, ask and request, which the task uses by reference: the future is
    // destroyed first, and its destructor waits for the task. The async policy is needed because a
    // deferred task would not start until get().
    std::future<LONG> answer = std::async(std::launch::async, [&] { return ask(request); });
    // Half an answer typed, then Ctrl-C.
    ASSERT_EQ(write(master, "2", 1), 1);
    // With no newline the line discipline holds the "2" back, so the question must still be open.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    interrupted = true;
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the requester still waits after Ctrl-C";
        // Completes the line "2", so the answerer can return and get() below does not hang the
        // test run.
        ASSERT_EQ(write(master, "\n", 1), 1);  // let it end
    }
    // Abort All is the rightmost gadget, hence 0: neither the half-typed 2 nor the -1 of a missing
    // answer.
    EXPECT_EQ(answer.get(), 0);
    close(hold);
    close(master);
}

// A terminal that cannot be opened gives the same -1 as end of input, which no gadget number can
// be mistaken for.
TEST_F(RequesterTest, TerminalAnswerIsNoneWithoutATerminal) {
    host::Request request{"t", "x", "OK", {}};
    EXPECT_EQ(host::TerminalAnswerer("/nonexistent/tty")(request), -1);
}

}  // namespace
