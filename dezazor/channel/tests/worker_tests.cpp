// The channel's worker part: the thread each channel event runs on.
#include <gtest/gtest.h>

#include "../../contract/DtmChannelContract.h"
#include "ChannelWorker.h"

namespace {

namespace e = contract::channel_event;

struct EventCase {
    ULONG id;
    EventThread thread;
};

TEST(ChannelWorker, EachEventRunsOnItsThread) {
    const EventCase cases[] = {
        {e::kStartScan, EventThread::kWorkerOnly},       {e::kModemLost, EventThread::kWorkerIfRunning},
        {e::kChannelScan, EventThread::kWorkerOnly},     {e::kBurstFrame, EventThread::kWorkerIfRunning},
        {e::kLanguage, EventThread::kCaller},            {e::kStarted, EventThread::kCaller},
        {e::kOwnerDtm, EventThread::kCaller},            {e::kUserLevel, EventThread::kCaller},
        {e::kAbortAll, EventThread::kWorkerIfRunning},   {e::kRemoveConnection, EventThread::kWorkerIfRunning},
        {e::kChildren, EventThread::kWorkerOnly},        {e::kPrivateDialogs, EventThread::kCaller},
        {e::kFdt121Frame, EventThread::kCaller},         {4711, EventThread::kCaller},
        {0, EventThread::kCaller},
    };
    for (const EventCase& c : cases) EXPECT_EQ(ChannelEventThread(c.id), c.thread) << "event " << c.id;
}

}  // namespace
