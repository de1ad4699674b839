// A stand-in for the HART channel class, registered in the test process
// under the channel's CLSID: it answers the channel interfaces that the DTM's
// channel container drives, records every call, and goes online through a
// worker thread of its own as the channel does (event 9986 sets the owning
// DTM's state 12; event 9989 ends its connections and sets the event).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace fdtframe {

struct ChannelScript {
    LONG connections = 0;        // GetConnectionCount
    bool refuseRelease = false;  // PrepareToRelease answers FALSE
    bool workerEnded = false;    // the worker ends before a posted event reaches it
};
ChannelScript& TheChannelScript();

// "SetChannelId qx VKT - HART Channel", "PostChannelEvent 9986", "worker SetDtmState 12", ...
std::vector<std::wstring> ChannelCalls();
bool ChannelCalled(const std::wstring& part);
size_t ChannelCallCount(const std::wstring& part);
void ClearChannelCalls();
void EchoChannelCallsTo(FILE* out);
// Stand-in channel objects alive in this process.
LONG LiveChannels();

// Pumps this thread's messages until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& condition, DWORD limitMs);

// Registers the stand-in class for this thread's apartment while it lives.
class ChannelClass {
public:
    ChannelClass();
    ~ChannelClass();
    ChannelClass(const ChannelClass&) = delete;
    ChannelClass& operator=(const ChannelClass&) = delete;
    HRESULT hr() const { return hr_; }

private:
    DWORD cookie_ = 0;
    HRESULT hr_ = E_FAIL;
};

}  // namespace fdtframe
