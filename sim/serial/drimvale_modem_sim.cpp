/*
 * Plays the modem's end of the link from one worker thread. Run collects bytes, cuts them into
 * requests by length and passes them to OnRequest, which puts the replies in a queue sorted by due
 * time; Run then writes whatever is due. SendUnsolicited and SendRaw feed the same queue from
 * other threads. The lock guards the queue and both logs, while in_ belongs to the worker and the
 * settings are atomics.
 */
#include "drimvale_modem_sim.h"

#include <algorithm>
#include <chrono>

#include "../../driver/device/protocol/drimvale_link.h"

namespace sim {

namespace {
SimClock::time_point After(int ms) { return SimClock::now() + std::chrono::milliseconds(ms); }

// Bytes the request starting at in[0] needs; 0 when in[0] starts none.
std::size_t RequestSize(const std::vector<uint8_t>& in) {
    // Reads in[0], so the buffer must not be empty.
    switch (in[0]) {
        case drimvale::kSetMasterMode:
        case drimvale::kSetRetryCount:
            return 2;
        case drimvale::kGetRetryCount:
            return 1;
        case drimvale::kSendFrame:
            // Until the length byte has arrived the answer is 3, which keeps Run waiting; with
            // in[2] equal to 5 it becomes 8.
            return in.size() < 3 ? 3 : 3 + static_cast<std::size_t>(in[2]);
        case drimvale::kHandshake:
            return 4;
        default:
            return 0;
    }
}
}  // namespace

DrimvaleModemSim::DrimvaleModemSim(ByteWire& wire, SimLoop& loop) : wire_(wire), loop_(loop) {}

DrimvaleModemSim::~DrimvaleModemSim() { Stop(); }

void DrimvaleModemSim::Start() {
    if (thread_.joinable()) return;
    // Cleared before the thread exists, or Run could leave at once. A worker that ended on a port
    // failure is still joinable, so Stop must come before another Start.
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void DrimvaleModemSim::Stop() {
    // Messages still queued are kept and go out after a later Start.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<std::vector<uint8_t>> DrimvaleModemSim::Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::vector<std::vector<uint8_t>> DrimvaleModemSim::Frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
}

std::vector<uint8_t> DrimvaleModemSim::Message(uint8_t code, uint8_t kindOrStatus, const std::vector<uint8_t>& data) {
    // The junk alternates two bytes, so a count of 3 gives 71 42 71 before the message. The count
    // must not be negative, as it becomes an unsigned size.
    std::vector<uint8_t> m(static_cast<std::size_t>(garbageBeforeReplies.load()), 0x71);  // 'q' junk
    for (std::size_t i = 1; i < m.size(); i += 2) m[i] = 0x42;
    auto body = drimvale::EncodeMessage(code, kindOrStatus, data);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

void DrimvaleModemSim::Queue(SimClock::time_point at, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // upper_bound places a message after those with the same due time, so equal times keep their
    // queueing order. Callers must not hold the lock, which is taken here and is not recursive.
    auto it = std::upper_bound(out_.begin(), out_.end(), at, [](auto t, const Timed& x) { return t < x.at; });
    out_.insert(it, Timed{at, std::move(bytes)});
}

void DrimvaleModemSim::SendUnsolicited(uint8_t kind, const std::vector<uint8_t>& data) {
    Queue(SimClock::now(), Message(drimvale::kUnsolicited, kind, data));
}

void DrimvaleModemSim::SendRaw(const std::vector<uint8_t>& bytes) { Queue(SimClock::now(), bytes); }

void DrimvaleModemSim::OnRequest(const std::vector<uint8_t>& req) {
    {
        // Logged before the ignoreRequests test, so Requests() also shows requests that get no
        // reply.
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(req);
    }
    if (ignoreRequests) return;
    const auto at = After(replyDelayMs);
    switch (req[0]) {
        case drimvale::kSetMasterMode:
            primary = req[1] != 0;
            Queue(at, Message(req[0], 0, {}));
            break;
        case drimvale::kSetRetryCount:
            retryCount = req[1];
            Queue(at, Message(req[0], 0, {}));
            break;
        case drimvale::kGetRetryCount: {
            // The retry count is repeated to fill the wanted length: length 3 with count 3 sends
            // 03 03 03, and zero or less sends no data.
            std::vector<uint8_t> data(static_cast<std::size_t>(std::max(0, retryLengthByte.load())), retryCount.load());
            Queue(at, Message(req[0], 0, data));
            break;
        }
        case drimvale::kHandshake:
            Queue(at, Message(req[0], 0, {}));
            break;
        case drimvale::kSendFrame: {
            // This only acknowledges the request; the HART result follows as a separate message.
            // The queue goes by time, so a replyDelayMs above hartDelayMs can put the result
            // first.
            Queue(at, Message(req[0], 0, {}));
            std::vector<uint8_t> frame(req.begin() + 3, req.end());
            // The modem's mode decides the master bit, whatever the host wrote: 0x26 becomes 0xA6
            // as primary.
            if (!frame.empty()) frame[1] = static_cast<uint8_t>(primary ? frame[1] | 0x80 : frame[1] & 0x7F);
            std::vector<std::vector<uint8_t>> answers;
            {
                std::lock_guard<std::mutex> hold(lock_);
                frames_.push_back(frame);
                // The devices act at once; only the report is delayed.
                answers = loop_.Transact(frame);
            }
            if (!answers.empty()) {
                Queue(After(hartDelayMs), Message(drimvale::kUnsolicited, 0x40, answers.front()));
            } else {
                // Retries exist only as time, as the loop was asked once: count 3 gives 4 * (400 +
                // 305) = 2820 ms with the default delays.
                const int tries = retryCount + 1;
                Queue(After(tries * (hartDelayMs + rt1Ms)), Message(drimvale::kUnsolicited, 0xC0, {16}));
            }
            break;
        }
        default:
            break;
    }
}

void DrimvaleModemSim::Run() {
    uint8_t buf[512];
    while (!stop_) {
        const int n = wire_.ReadSome(buf, sizeof buf);
        if (n < 0) break;
        // Bytes read while silent are dropped, so they are not answered later.
        if (!silent) {
            in_.insert(in_.end(), buf, buf + n);
            while (!in_.empty()) {
                const std::size_t need = RequestSize(in_);
                if (need == 0) {
                    // Dropping one byte at a time finds the next request code after junk.
                    in_.erase(in_.begin());
                    continue;
                }
                if (in_.size() < need || (in_[0] == drimvale::kSendFrame && in_.size() < 3)) break;
                std::vector<uint8_t> req(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(need));
                in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(need));
                OnRequest(req);
            }
        }
        for (;;) {
            std::vector<uint8_t> bytes;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (out_.empty() || out_.front().at > SimClock::now()) break;
                // Moved out so that the write happens without the lock. While silent, due messages
                // are removed here and lost.
                bytes = std::move(out_.front().bytes);
                out_.pop_front();
            }
            if (!silent && !wire_.Write(bytes.data(), bytes.size())) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace sim
