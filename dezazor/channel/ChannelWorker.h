// The channel's worker: which thread runs a channel event.
#pragma once

#include <windows.h>

// Where a channel event runs.
enum class EventThread {
    // On the thread that hands it in.
    kCaller,
    // On the worker (it touches the connections' callbacks); without a
    // worker there is no connection and the event is over at once.
    kWorkerIfRunning,
    // On the worker (it uses the modem link); refused without a worker.
    kWorkerOnly,
};

// The one decision of which thread runs a channel event.
EventThread ChannelEventThread(ULONG id);
