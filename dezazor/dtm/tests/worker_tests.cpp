/*
 * Runs jobs that start on a thread of their own with two COM interface pointers, and checks the
 * gate that lets one progress report through at a time. A worker writes what it saw into a
 * WorkerRecord owned by the test, which reads it back after the join. The tests compare reference
 * counts before and after, so a pointer left unreleased on the success or the failure path shows
 * up as a count other than 1.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "DtmWorkers.h"
#include "MessagePump.h"
#include "test_object.h"

using namespace dtm;

namespace {

// Written by the worker's thread and read by the test's, hence the atomics; it must outlive the
// worker, whose destructor still writes to it.
struct WorkerRecord {
    std::atomic<DWORD> thread{0};
    std::atomic<bool> sta{false};
    std::atomic<bool> bothArrived{false};
    std::atomic<int> deleted{0};
    win::Event ran{true, false};
};

class RecordingWorker : public Worker {
public:
    explicit RecordingWorker(WorkerRecord& r) : r_(r) {}
    ~RecordingWorker() override { ++r_.deleted; }
    HRESULT Execute(IUnknown* frame, IUnknown* dtm) override {
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        // Stays false when the thread has no apartment, as the call then fails; a main STA has
        // another type and would not pass either.
        r_.sta = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_STA;
        r_.thread = GetCurrentThreadId();
        r_.bothArrived = frame != nullptr && dtm != nullptr;
        // Set last, so a test woken by it finds the fields above filled in.
        r_.ran.set();
        return S_OK;
    }

private:
    WorkerRecord& r_;
};

TEST(DtmWorkers, OneJobOnItsOwnSingleThreadedApartment) {
    ComApartment com;
    CountedObject frame, dtm;
    frame.AddRef();
    dtm.AddRef();
    WorkerRecord record;
    WorkerSet workers;
    std::unique_ptr<Worker> worker = std::make_unique<RecordingWorker>(record);
    ASSERT_EQ(workers.Start(worker, IID_IUnknown, &frame, IID_IUnknown, &dtm), S_OK);
    EXPECT_FALSE(worker);
    ASSERT_TRUE(WaitPumpingMessagesTimeout(record.ran.get(), 5000));
    // The event fires inside Execute, before the worker is deleted and the pointers released, so
    // the counts below hold only after the join.
    ASSERT_TRUE(workers.JoinAll(5000));
    EXPECT_EQ(workers.Running(), 0u);
    EXPECT_TRUE(record.sta);
    EXPECT_TRUE(record.bothArrived);
    EXPECT_NE(record.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(record.deleted.load(), 1);
    EXPECT_EQ(frame.refs(), 1u);
    EXPECT_EQ(dtm.refs(), 1u);
}

TEST(DtmWorkers, FailedStartKeepsTheWorkerWithTheCallerAndReleasesTheData) {
    ComApartment com;
    CountedObject frame, dtm;
    frame.AddRef();
    dtm.AddRef();
    WorkerRecord record;
    WorkerSet workers;
    std::unique_ptr<Worker> worker = std::make_unique<RecordingWorker>(record);
    EXPECT_EQ(workers.Start(worker, IID_IUnknown, nullptr, IID_IUnknown, &dtm), E_FAIL);
    EXPECT_TRUE(worker);
    // The frame side is marshalled first; the DTM side lacks the interface asked for.
    EXPECT_EQ(workers.Start(worker, IID_IUnknown, &frame, IID_IDispatch, &dtm), E_FAIL);
    EXPECT_TRUE(worker);
    // Back at 1 although the frame was already marshalled when the second start failed.
    EXPECT_EQ(frame.refs(), 1u);
    EXPECT_EQ(dtm.refs(), 1u);
    EXPECT_EQ(record.deleted.load(), 0);
    EXPECT_FALSE(record.ran.wait(0));
}

TEST(ProgressGate, SkippableDroppedNonSkippableWaitsAtMostTheLimit) {
    ComApartment com;
    ProgressGate gate;
    ASSERT_TRUE(gate.valid());
    EXPECT_TRUE(gate.IsOpen());
    EXPECT_EQ(gate.Enter(false, kProgressWaitMs), ProgressGate::Entry::Entered);
    EXPECT_FALSE(gate.IsOpen());
    EXPECT_EQ(gate.Enter(true, kProgressWaitMs), ProgressGate::Entry::Dropped);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(gate.Enter(false, kProgressWaitMs), ProgressGate::Entry::Busy);
    EXPECT_GE(GetTickCount64() - start + 20, kProgressWaitMs);  // tick granularity
    gate.Leave();
    EXPECT_EQ(gate.Enter(true, kProgressWaitMs), ProgressGate::Entry::Entered);
}

// A report whose frame call fails still opens the gate for the next one.
class FailingReport : public Worker {
public:
    explicit FailingReport(std::shared_ptr<ProgressGate> gate) : gate_(std::move(gate)) {}
    HRESULT Execute(IUnknown*, IUnknown*) override {
        struct Open {
            ProgressGate& g;
            // A destructor opens the gate on every way out of Execute.
            ~Open() { g.Leave(); }
        } open{*gate_};
        return E_FAIL;
    }

private:
    std::shared_ptr<ProgressGate> gate_;
};

TEST(ProgressGate, OpensAgainAfterAFailedReport) {
    ComApartment com;
    CountedObject frame, dtm;
    frame.AddRef();
    dtm.AddRef();
    auto gate = std::make_shared<ProgressGate>();
    WorkerSet workers;
    for (int i = 0; i < 3; ++i) {
        // From the second round on, this succeeds only because the failed report before it left
        // the gate.
        ASSERT_EQ(gate->Enter(false, kProgressWaitMs), ProgressGate::Entry::Entered) << i;
        std::unique_ptr<Worker> report = std::make_unique<FailingReport>(gate);
        ASSERT_EQ(workers.Start(report, IID_IUnknown, &frame, IID_IUnknown, &dtm), S_OK);
    }
    ASSERT_TRUE(workers.JoinAll(5000));
    EXPECT_TRUE(gate->IsOpen());
}

}  // namespace
