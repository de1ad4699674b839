// The far end of a serial HART line at real line time (1200 baud, 11 bits a
// character): field devices of a SimLoop answer the master's requests after
// a turnaround; tests add the other master's traffic, burst frames, damaged
// answers and gaps.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../../driver/device/protocol/serial_datalink.h"
#include "../hart/field_device.h"
#include "wire.h"

namespace sim {

class SerialLineSim {
public:
    static constexpr double kByteMs = 11.0 * 1000.0 / 1200.0;  // 9.17 ms

    // A request seen on the line: the frame and when its last byte left the
    // wire (by line time).
    struct Request {
        std::vector<uint8_t> frame;
        uint8_t preambles = 0;
        SimClock::time_point firstByte;  // when the master's burst began
        SimClock::time_point wireEnd;
        SimClock::time_point lineFreeBefore;  // end of what this side sent before
        SimClock::time_point lastWritten;     // when the last byte before was handed to the port
    };
    // What the line carries back: bytes and a pause before them.
    struct Segment {
        double pauseMs = 0;
        std::vector<uint8_t> bytes;
    };
    using Responder = std::function<std::vector<Segment>(const Request&)>;

    SerialLineSim(ByteWire& wire, SimLoop& loop);
    ~SerialLineSim();
    void Start();
    void Stop();

    // The loop's answer with answerPreambles in front (default responder).
    std::vector<Segment> LoopAnswer(const Request& r);
    void SetResponder(Responder r);

    // Puts bytes on the line at line time, after the line is free.
    void Transmit(std::vector<Segment> segments);
    // A preamble'd frame as one segment.
    static Segment Framed(const std::vector<uint8_t>& frame, int preambles = 5, double pauseMs = 0);

    std::vector<Request> Requests();
    // Forgets the requests seen so far (a soak keeps nothing of a cycle).
    void ClearRequests();
    // Waits until count requests were seen; false on time-out.
    bool WaitRequests(std::size_t count, int timeoutMs);
    bool Idle();  // nothing left to transmit

    std::atomic<double> turnaroundMs{20.0};
    std::atomic<int> answerPreambles{5};
    std::atomic<int> corruptAnswers{0};  // this many next answers get a bad checksum
    // Looks at the port without sleeping between looks, so that the times of
    // requests and answers are taken to a few microseconds (for benchmarks;
    // it keeps a core busy).
    std::atomic<bool> precise{false};

private:
    void Run();
    void OnFrame(const uint8_t* frame, std::size_t length);

    ByteWire& wire_;
    SimLoop& loop_;
    std::mutex lock_;
    std::vector<Request> requests_;
    Responder responder_;
    struct Timed {
        SimClock::time_point at;
        uint8_t byte;
    };
    std::deque<Timed> out_;
    SimClock::time_point lineFree_{};
    SimClock::time_point lastWritten_{};
    hart::SerialFrameReceiver rx_;
    SimClock::time_point burstStart_{};
    SimClock::time_point lastRead_{};
    int burstBytes_ = 0;
    int preambleRun_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace sim
