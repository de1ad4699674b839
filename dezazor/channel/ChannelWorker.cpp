#include "ChannelWorker.h"

#include "../contract/DtmChannelContract.h"

EventThread ChannelEventThread(ULONG id) {
    namespace e = contract::channel_event;
    switch (id) {
        case e::kModemLost:
        case e::kBurstFrame:
        case e::kAbortAll:
        case e::kRemoveConnection:
            return EventThread::kWorkerIfRunning;
        case e::kStartScan:
        case e::kChannelScan:
        case e::kChildren:
            return EventThread::kWorkerOnly;
        default:
            return EventThread::kCaller;
    }
}
