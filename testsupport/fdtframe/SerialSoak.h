// One life of the registered DTM through the real channel and modemlink.dll
// on the serial loop, as a frame and a device DTM drive it: create, online,
// connect to address 0, commands 0, 1 and 3, the communication released
// while the connection is open (the channel aborts it), offline, release;
// the DTM dropped and unused libraries freed. Shared by the soak test and
// its benchmark.
#pragma once

#include <windows.h>

#include <string>

#include "../handle_census.h"
#include "FdtFrame.h"

namespace fdtframe {

struct SoakCycle {
    double onlineMs = 0;   // SetCommunication until state 12
    double releaseMs = 0;  // PrepareToReleaseCommunication to the end of PrepareToRelease
    int transactions = 0;  // answered with the device's data
    int aborts = 0;        // OnAbort callbacks the open connection got
    bool released = false; // the frame heard the DTM prepared for release
    // After the DTM has gone and CoFreeUnusedLibrariesEx ran.
    census::Handles handles;
    size_t threads = 0;
    bool dtmLoaded = false;   // modemdtm.dll still in the process
    bool linkLoaded = false;  // modemlink.dll still in the process
};

// One cycle in the frame (its journal is cleared first); false with the
// failed step in error.
bool RunSoakCycle(Frame* frame, SoakCycle& figures, std::wstring& error);

}  // namespace fdtframe
