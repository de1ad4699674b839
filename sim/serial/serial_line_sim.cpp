/*
 * Models a serial line by giving each outgoing byte its own due time. Run reads the port, measures
 * the master's burst and preamble, and feeds rx_; a complete frame goes to OnFrame, which logs it,
 * asks the responder for segments and schedules their bytes. Transmit schedules bytes from other
 * threads. Both start no earlier than lineFree_ and then move it to their own end, which keeps
 * out_ in time order. The lock covers the log, queue, responder and line times; the burst counters
 * and rx_ belong to the worker.
 */
#include "serial_line_sim.h"

#include <chrono>

namespace sim {

using std::chrono::duration;
using std::chrono::duration_cast;

namespace {
// Keeps fractions of a millisecond, so a 9.17 ms character is not cut to 9.
SimClock::duration Ms(double ms) { return duration_cast<SimClock::duration>(duration<double, std::milli>(ms)); }
}  // namespace

SerialLineSim::SerialLineSim(ByteWire& wire, SimLoop& loop) : wire_(wire), loop_(loop) {
    responder_ = [this](const Request& r) { return LoopAnswer(r); };
}

SerialLineSim::~SerialLineSim() { Stop(); }

void SerialLineSim::Start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void SerialLineSim::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void SerialLineSim::SetResponder(Responder r) {
    std::lock_guard<std::mutex> hold(lock_);
    // Applies from the next frame on, because OnFrame works with its own copy of the responder.
    responder_ = std::move(r);
}

SerialLineSim::Segment SerialLineSim::Framed(const std::vector<uint8_t>& frame, int preambles, double pauseMs) {
    Segment s{pauseMs, std::vector<uint8_t>(static_cast<std::size_t>(preambles), 0xFF)};
    s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
    return s;
}

std::vector<SerialLineSim::Segment> SerialLineSim::LoopAnswer(const Request& r) {
    std::vector<Segment> out;
    for (auto& answer : loop_.Transact(r.frame)) {
        if (corruptAnswers > 0) {
            --corruptAnswers;
            // XOR with a non-zero value changes the last byte whatever it was, so a correct
            // checksum becomes a wrong one.
            answer.back() ^= 0x5A;
        }
        // Only the first answer waits for the turnaround; further ones follow it without a gap.
        out.push_back(Framed(answer, answerPreambles, out.empty() ? turnaroundMs.load() : 0));
    }
    return out;
}

void SerialLineSim::Transmit(std::vector<Segment> segments) {
    std::lock_guard<std::mutex> hold(lock_);
    // On a free line, a 20 ms pause and 10 bytes end about 111.7 ms from now; on a busy one,
    // counting starts at lineFree_.
    SimClock::time_point t = std::max(SimClock::now(), lineFree_);
    for (const auto& s : segments) {
        t += Ms(s.pauseMs);
        for (uint8_t b : s.bytes) {
            t += Ms(kByteMs);  // a byte is received after its stop bit
            out_.push_back({t, b});
        }
    }
    lineFree_ = t;
}

std::vector<SerialLineSim::Request> SerialLineSim::Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void SerialLineSim::ClearRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
}

bool SerialLineSim::WaitRequests(std::size_t count, int timeoutMs) {
    const auto until = SimClock::now() + Ms(timeoutMs);
    while (SimClock::now() < until) {
        if (Requests().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One more look, for a request that came in during the last sleep.
    return Requests().size() >= count;
}

bool SerialLineSim::Idle() {
    std::lock_guard<std::mutex> hold(lock_);
    // Run takes a byte off the queue just before writing it, so this can turn true slightly ahead
    // of the last write.
    return out_.empty();
}

void SerialLineSim::OnFrame(const uint8_t* frame, std::size_t length) {
    Request r;
    r.frame.assign(frame, frame + length);
    r.preambles = static_cast<uint8_t>(preambleRun_);
    // The master wrote the whole burst at once; on the line its last byte
    // leaves burstBytes_ character times after the first.
    r.firstByte = burstStart_;
    // The count includes preambles and ends with the frame's last byte: 14 bytes put the end about
    // 128.3 ms after the start.
    r.wireEnd = burstStart_ + Ms(kByteMs * burstBytes_);
    Responder responder;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Taken before this request's answer is scheduled, so it marks the end of earlier traffic.
        r.lineFreeBefore = lineFree_;
        r.lastWritten = lastWritten_;
        requests_.push_back(r);
        responder = responder_;
    }
    // Requests only (answers and bursts of other masters are not answered).
    if (frame[0] != hart::kShortRequest && frame[0] != hart::kLongRequest) return;
    // Called without the lock, so a responder may itself use Transmit or Requests, which take it.
    auto segments = responder(r);
    std::lock_guard<std::mutex> hold(lock_);
    // The request was read faster than the line could carry it, so the answer is timed from its
    // modelled end, or from the end of traffic already scheduled if that is later.
    SimClock::time_point t = std::max(r.wireEnd, lineFree_);
    for (const auto& s : segments) {
        t += Ms(s.pauseMs);
        for (uint8_t b : s.bytes) {
            t += Ms(kByteMs);  // a byte is received after its stop bit
            out_.push_back({t, b});
        }
    }
    lineFree_ = t;
}

void SerialLineSim::Run() {
    uint8_t buf[512];
    int ff = 0, run = 0;  // 0xFF bytes in a row; the last such run before a frame byte
    while (!stop_) {
        const int n = wire_.ReadSome(buf, sizeof buf);
        if (n < 0) break;
        const auto now = SimClock::now();
        for (int i = 0; i < n; ++i) {
            // More than 30 ms without a byte, about three character times, starts a new burst.
            // Bytes of one read share a time stamp and stay together.
            if (burstBytes_ == 0 || now - lastRead_ > Ms(30)) {
                burstStart_ = now;
                burstBytes_ = 0;
            }
            lastRead_ = now;
            ++burstBytes_;
            if (buf[i] == 0xFF) {
                ++ff;
            } else {
                // Saved when the run ends, because OnFrame is called only once the frame is
                // complete.
                if (ff) run = ff;
                ff = 0;
            }
            if (const std::size_t len = rx_.Feed(buf[i])) {
                preambleRun_ = run;
                OnFrame(rx_.frame(), len);
            }
        }
        // Due bytes go out one at a time, at their line time.
        for (;;) {
            uint8_t b;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (out_.empty() || out_.front().at > SimClock::now()) break;
                b = out_.front().byte;
                out_.pop_front();
            }
            if (!wire_.Write(&b, 1)) return;
            std::lock_guard<std::mutex> hold(lock_);
            // Stamped after the write returned, so a later Request can tell when the port took the
            // byte.
            lastWritten_ = SimClock::now();
        }
        if (precise)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace sim
