// "timer.device": TR_ADDREQUEST requests wait in a queue ordered by when
// they fall due. With the real clock one timer thread sleeps on a condition
// variable until the earliest is due, unless the cooperative scheduler runs:
// then the scheduler thread is told the earliest deadline and replies what
// falls due itself, and no thread is started. With the test clock time
// stands still and AdvanceClock completes what falls due.
//
// Both clocks are views of one timeline in microseconds, so switching keeps
// every pending request's remaining time.
#include "host/timer_device.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/device_base.h"
#include "host/exec_internal.h"
#include "platform/devices.h"

namespace host {

namespace {

constexpr const char* kTimerDeviceName = "timer.device";

TimeRequest* Timed(IORequest* request) { return reinterpret_cast<TimeRequest*>(request); }

class TimerDevice : public HostDevice {
public:
    TimerDevice() : HostDevice(kTimerDeviceName) {}

    BYTE Open(IORequest* request, ULONG unit, ULONG flags) override {
        if (request->io_Message.mn_Length < sizeof(TimeRequest)) return IOERR_BADLENGTH;
        if (unit != UNIT_MICROHZ && unit != UNIT_VBLANK) return IOERR_OPENFAIL;
        request->io_Device = this;
        request->io_Unit = &unit_;
        request->io_Error = 0;
        return 0;
    }

    void Close(IORequest* request) override {}

    void BeginIO(IORequest* request) override {
        switch (request->io_Command) {
        case TR_ADDREQUEST:
            Add(request);
            return;
        case TR_GETSYSTIME: {
            uint64_t now;
            {
                std::lock_guard<std::mutex> guard(lock_);
                now = NowLocked();
            }
            Timed(request)->tr_time = TimeVal{ULONG(now / 1000000), ULONG(now % 1000000)};
            Finish(request, 0);
            return;
        }
        default:
            Finish(request, IOERR_NOCMD);
            return;
        }
    }

    LONG Abort(IORequest* request) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = Find(request);
            if (it == queue_.end()) return -1;
            bool earliest = it == queue_.begin();
            queue_.erase(it);
            // The scheduler would wake for nothing; the thread is left alone.
            if (earliest && !testClock_) HandOverLocked();
        }
        // The timer thread may wake for a deadline that is gone; it then
        // finds nothing due and sleeps until the next one.
        Finish(request, IOERR_ABORTED);
        return 0;
    }

    void UseTestClock() {
        std::lock_guard<std::mutex> guard(lock_);
        if (testClock_) return;
        testNow_ = NowLocked();
        testClock_ = true;
        HandTimerDeadline(kNoDeadline);
        wake_.notify_all();
    }

    void UseRealClock() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!testClock_) return;
            offset_ = int64_t(testNow_) - int64_t(SteadyMicros());
            testClock_ = false;
            if (!HandOverLocked()) StartThreadLocked();
        }
        wake_.notify_all();
    }

    // From the scheduler thread once the deadline it was given has passed,
    // and when the cooperative scheduler is left.
    void ServeDue() {
        std::vector<IORequest*> due;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (testClock_) return;
            TakeDueLocked(due);
            if (!HandOverLocked() && !queue_.empty()) {
                StartThreadLocked();
                wake_.notify_all();
            }
        }
        for (IORequest* request : due) Finish(request, 0);
    }

    void Advance(uint64_t micros) {
        std::vector<IORequest*> due;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!testClock_) return;
            testNow_ += micros;
            TakeDueLocked(due);
        }
        for (IORequest* request : due) Finish(request, 0);
    }

    long Pending() {
        std::lock_guard<std::mutex> guard(lock_);
        return long(queue_.size());
    }

private:
    // Due time, then arrival order: equal times complete first come first.
    using Key = std::pair<uint64_t, uint64_t>;

    static void Finish(IORequest* request, BYTE error) {
        request->io_Error = error;
        CompleteRequest(request);
    }

    uint64_t NowLocked() const {
        return testClock_ ? testNow_ : uint64_t(int64_t(SteadyMicros()) + offset_);
    }

    std::map<Key, IORequest*>::iterator Find(IORequest* request) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->second == request) return it;
        }
        return queue_.end();
    }

    void Add(IORequest* request) {
        const TimeVal& t = Timed(request)->tr_time;
        uint64_t delay = uint64_t(t.tv_secs) * 1000000 + t.tv_micro;
        request->io_Flags &= ~IOF_QUICK;
        request->io_Error = 0;
        bool wakeThread;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto added = queue_.emplace(Key{NowLocked() + delay, nextSequence_++}, request).first;
            bool earliest = added == queue_.begin();
            // Whoever serves the clock sleeps until the earliest deadline;
            // only a new earliest one changes when it must wake.
            wakeThread = !testClock_ && earliest && !HandOverLocked();
            if (wakeThread) StartThreadLocked();
        }
        if (wakeThread) wake_.notify_all();
    }

    // Tells the cooperative scheduler when the earliest request falls due,
    // under lock_ so that handovers from two threads cannot cross. False
    // when no cooperative scheduler runs.
    bool HandOverLocked() {
        uint64_t due = kNoDeadline;
        if (!queue_.empty()) due = uint64_t(int64_t(queue_.begin()->first.first) - offset_);
        return HandTimerDeadline(due);
    }

    void TakeDueLocked(std::vector<IORequest*>& due) {
        uint64_t now = NowLocked();
        while (!queue_.empty() && queue_.begin()->first.first <= now) {
            due.push_back(queue_.begin()->second);
            queue_.erase(queue_.begin());
        }
    }

    void StartThreadLocked() {
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }

    // The real clock's thread: sleeps until the earliest request is due (or
    // the queue or clock changes), completes what is due, outside the lock.
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        while (true) {
            std::vector<IORequest*> due;
            uint64_t now = NowLocked();
            if (!testClock_) TakeDueLocked(due);
            if (!due.empty()) {
                guard.unlock();
                for (IORequest* request : due) Finish(request, 0);
                guard.lock();
                continue;
            }
            if (testClock_ || queue_.empty()) {
                wake_.wait(guard);
            } else {
                uint64_t next = queue_.begin()->first.first;
                wake_.wait_for(guard, std::chrono::microseconds(next > now ? next - now : 0));
            }
        }
    }

    Unit unit_{};
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<Key, IORequest*> queue_;
    uint64_t nextSequence_ = 0;
    bool testClock_ = false;
    uint64_t testNow_ = 0;
    int64_t offset_ = 0;
    std::thread thread_;
};

// Never destroyed, and its thread never stopped: handler threads may still
// use the timer while the program exits, and the thread only sleeps.
TimerDevice& Timer() {
    static auto* device = new TimerDevice;
    return *device;
}

}  // namespace

void UseTestClock() { Timer().UseTestClock(); }
void UseRealClock() { Timer().UseRealClock(); }
void AdvanceClock(uint64_t micros) { Timer().Advance(micros); }
void ServeDueTimerRequests() { Timer().ServeDue(); }
long PendingTimerRequests() { return Timer().Pending(); }

void RegisterTimerDevice() { RegisterDevice(kTimerDeviceName, &Timer()); }

}  // namespace host
