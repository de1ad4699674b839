/*
 * Callers queue jobs, and one transport thread takes them in order, runs frames through the
 * simulated loop and hands the outcome to DispatchRxEntry. queueLock_ guards queue_ and busy_;
 * loopLock_ guards the loop, so a test can change it between two transactions. work_ wakes the
 * thread, and idle_ is set when busy_, the count of waiting jobs and the running one, falls to
 * zero. Posted jobs are handled only once Open has started the thread.
 */
#include "sim_modem.h"

using win::CriticalSection;
using win::Hold;

SimModem::SimModem(uint8_t deviceIndex, sim::SimLoop& loop) : CDevice(deviceIndex, 0), loop_(loop) {}

SimModem::~SimModem() {
    // The thread uses members of this object, so it has to end before they are destroyed, even
    // when Close was not called.
    stop_.store(true);
    work_.set();
    transportThread_.join(INFINITE);
}

HartDrvStatus SimModem::SetMasterMode(uint8_t) { return HART_OK; }

HartDrvStatus SimModem::Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    if (stickyStatus() != 0) return stickyStatus();
    // Preambles and frame share 250 bytes: 5 preambles leave room for 245, 20 for 230.
    if (preambleCount < 5 || preambleCount > 20 || length > 250 - preambleCount) return HART_INVALID_PARAMETER;
    Job job{Job::Frame, std::vector<uint8_t>(frame, frame + length), preambleCount, {}};
    framesSent.fetch_add(1);
    Post(std::move(job));
    return HART_OK;
}

HartDrvStatus SimModem::SetParam(uint8_t retryCount) {
    if (stickyStatus() != 0) return stickyStatus();
    retryCount_.store(retryCount);
    return HART_OK;
}

HartDrvStatus SimModem::GetParam(uint8_t* retryCount) {
    if (stickyStatus() != 0) return stickyStatus();
    *retryCount = retryCount_.load();
    return HART_OK;
}

HartDrvStatus SimModem::StartMessageHandler(HartMessageCallback callback, void* user) {
    return StartMessageHandlerUnlessSticky(callback, user);
}

HartDrvStatus SimModem::Open() {
    if (openResult != HART_OK) return openResult;
    if (!transportThread_.start([this] { Run(); })) return HART_DRIVER_ERROR;
    return HART_OK;
}

HartDrvStatus SimModem::Close() {
    const HartDrvStatus r = BeginClose();
    if (r != HART_OK) return r;
    stop_.store(true);
    work_.set();
    transportThread_.join(INFINITE);
    return HART_OK;
}

void SimModem::Inject(const HartRxEntry& entry) { Post(Job{Job::Entry, {}, 0, entry}); }

void SimModem::InjectBurst(const std::vector<uint8_t>& frame) {
    Inject(HartRxEntry::Frame(HART_RX_UNSOLICITED, frame.data(), frame.size()));
}

void SimModem::EndTransport() { Post(Job{Job::End, {}, 0, {}}); }

void SimModem::WithLoop(const std::function<void(sim::SimLoop&)>& fn) {
    Hold<CriticalSection> hold(loopLock_);
    fn(loop_);
}

bool SimModem::Drain(DWORD timeoutMs) { return idle_.wait(timeoutMs); }

void SimModem::Post(Job job) {
    {
        Hold<CriticalSection> hold(queueLock_);
        queue_.push_back(std::move(job));
        ++busy_;
        // Reset under the lock that also covers the countdown in Run, so idle_ cannot be set while
        // a job waits.
        idle_.reset();
    }
    work_.set();
}

void SimModem::Transmit(const Job& job) {
    lastFrame = job.bytes;
    lastPreambles = job.preambles;
    if (const DWORD delay = answerDelayMs.load()) Sleep(delay);
    // Retries come on top of the first try: a retryCount_ of 2 gives up to 3 transmissions, and
    // the first one answered ends the loop.
    const int attempts = retryCount_.load() + 1;
    for (int i = 0; i < attempts; ++i) {
        transmissions.fetch_add(1);
        std::vector<std::vector<uint8_t>> answers;
        {
            Hold<CriticalSection> hold(loopLock_);
            answers = loop_.Transact(job.bytes);
        }
        if (!answers.empty()) {
            for (auto& a : answers) {
                if (rewriteAnswer && !a.empty()) {
                    rewriteAnswer(a);
                    a.back() = hart::HartChecksum(a.data(), a.size() - 1);
                }
                DispatchRxEntry(HartRxEntry::Frame(HART_RX_REPLY, a.data(), a.size()));
            }
            return;
        }
    }
    DispatchRxEntry(HartRxEntry::NoReply(16));
}

void SimModem::Run() {
    while (!stop_.load()) {
        work_.wait(50);
        // One wake can stand for several posts, so the queue is emptied before stop_ is looked at
        // again.
        for (;;) {
            Job job;
            {
                Hold<CriticalSection> hold(queueLock_);
                if (queue_.empty()) break;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            bool ended = false;
            switch (job.kind) {
                case Job::Frame:
                    Transmit(job);
                    break;
                case Job::Entry:
                    DispatchRxEntry(job.entry);
                    break;
                case Job::End:
                    TransportEnded();
                    ended = true;
                    break;
            }
            {
                // Counted down only after the handling, so Drain also waits for the job in
                // progress. Jobs queued behind an End job are not taken.
                Hold<CriticalSection> hold(queueLock_);
                if (--busy_ == 0) idle_.set();
            }
            if (ended) return;
        }
    }
}
