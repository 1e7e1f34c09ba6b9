// A packet's round trip through the handler against the cheapest exchange
// the same exec primitives allow: a second process that only replies. Both
// on the cooperative scheduler, as the tool runs them.
#include <atomic>

#include "bench/bench_kit.h"
#include "host/system.h"

namespace {

// The echo process: replies every message until one of length 0 comes.
// The starter waits in exec until the echo's port exists: with the
// cooperative scheduler the echo runs only then.
struct Echo {
    std::atomic<MsgPort*> port{nullptr};
    host::ProcessHandle* process = nullptr;

    Echo() {
        ExecIFace* exec = host::Exec();
        Task* starter = exec->FindTask(nullptr);
        BYTE ready = exec->AllocSignal(-1);
        if (ready < 0) benchkit::Die("no signal left to wait on");
        process = host::StartProcess("echo", [this, starter, ready] {
            ExecIFace* exec = host::Exec();
            MsgPort* mine = exec->CreateMsgPort();
            port.store(mine);
            exec->Signal(starter, 1UL << ready);
            for (bool running = true; running;) {
                exec->WaitPort(mine);
                while (Message* message = exec->GetMsg(mine)) {
                    running = message->mn_Length != 0;
                    exec->ReplyMsg(message);
                }
            }
            exec->DeleteMsgPort(mine);
        });
        exec->Wait(1UL << ready);
        exec->FreeSignal(ready);
        if (!port.load()) benchkit::Die("the echo process has no port");
    }

    ~Echo() {
        ExecIFace* exec = host::Exec();
        MsgPort* reply = exec->CreateMsgPort();
        Message stop{};
        stop.mn_ReplyPort = reply;
        stop.mn_Length = 0;
        exec->PutMsg(port.load(), &stop);
        exec->WaitPort(reply);
        exec->GetMsg(reply);
        exec->DeleteMsgPort(reply);
        host::JoinProcess(process);
    }
};

void BM_BarePingPong(benchmark::State& state) {
    benchkit::SchedulerScope scheduler(benchkit::Scheduling::kCooperative);
    Echo echo;
    ExecIFace* exec = host::Exec();
    MsgPort* reply = exec->CreateMsgPort();
    Message message{};
    message.mn_ReplyPort = reply;
    message.mn_Length = sizeof(Message);
    for (auto _ : state) {
        exec->PutMsg(echo.port.load(), &message);
        exec->WaitPort(reply);
        benchmark::DoNotOptimize(exec->GetMsg(reply));
    }
    exec->DeleteMsgPort(reply);
}
BENCHMARK(BM_BarePingPong)->UseRealTime();

// ACTION_IS_FILESYSTEM as every client sends it: a packet allocated, sent,
// answered and freed.
void BM_IsFileSystemRoundTrip(benchmark::State& state) {
    benchkit::Handler handler(benchkit::ImageWithFiles(8));
    handler.WaitLoaded();
    host::DosClient& dos = handler.client();
    for (auto _ : state) {
        if (dos.Send(ACTION_IS_FILESYSTEM).res1 != DOSTRUE) {
            state.SkipWithError("ACTION_IS_FILESYSTEM refused");
            break;
        }
    }
}
BENCHMARK(BM_IsFileSystemRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
