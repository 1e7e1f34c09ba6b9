// Waiting for a host file descriptor without holding up the other processes.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "host/exec_internal.h"
#include "host/system.h"

namespace host {

namespace {

// How long one look at the descriptor lasts before cancelled is asked
// again: a Ctrl-C is seen within this.
constexpr int kLookMillis = 100;

// poll's answer for fd, waiting up to millis; EINTR counts as "not yet".
bool Ready(int fd, short events, int millis) {
    pollfd look{fd, events, 0};
    int got = ::poll(&look, 1, millis);
    // A descriptor poll cannot look at (an error, a closed one) is the
    // read's or write's to report.
    return got > 0 || (got < 0 && errno != EINTR);
}

// Looks until fd is ready or the wait is cancelled, on the calling thread.
bool LookUntilReady(int fd, short events, const std::function<bool()>& cancelled) {
    for (;;) {
        if (cancelled && cancelled()) return false;
        if (Ready(fd, events, kLookMillis)) return true;
    }
}

}  // namespace

bool WaitForHostFile(int fd, short events, const std::function<bool()>& cancelled) {
    if (Ready(fd, events, 0)) return true;
    // A thread of its own holds up nobody while it waits.
    if (!RunningFiberProcess()) return LookUntilReady(fd, events, cancelled);
    ExecIFace* exec = Exec();
    BYTE bit = exec->AllocSignal(-1);
    if (bit < 0) return LookUntilReady(fd, events, cancelled);
    Task* self = exec->FindTask(nullptr);
    bool ready = false;
    // A watcher thread looks at the descriptor while this process waits in
    // exec; the signals the program handles (Ctrl-C) stay with the main
    // thread, whose cancelled flag the watcher reads.
    std::thread watcher([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ready = LookUntilReady(fd, events, cancelled);
        exec->Signal(self, ULONG(1) << bit);
    });
    exec->Wait(ULONG(1) << bit);
    watcher.join();
    exec->FreeSignal(bit);
    return ready;
}

}  // namespace host
