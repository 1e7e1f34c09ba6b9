// A packet's round trip through the handler against the cheapest exchange
// the same exec primitives allow: a second process that only replies.
#include <atomic>
#include <thread>

#include "bench/bench_kit.h"
#include "host/system.h"

namespace {

// The echo process: replies every message until one of type -1 comes.
struct Echo {
    std::atomic<MsgPort*> port{nullptr};
    host::ProcessHandle* process = nullptr;

    Echo() {
        process = host::StartProcess("echo", [this] {
            ExecIFace* exec = host::Exec();
            MsgPort* mine = exec->CreateMsgPort();
            port.store(mine);
            for (bool running = true; running;) {
                exec->WaitPort(mine);
                while (Message* message = exec->GetMsg(mine)) {
                    running = message->mn_Length != 0;
                    exec->ReplyMsg(message);
                }
            }
            exec->DeleteMsgPort(mine);
        });
        while (!port.load()) std::this_thread::yield();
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
