// A stand-in modemlink.dll for the channel's tests: every call is journalled,
// results are scripted, and an answering mode plays one field device (command
// 0 gives its identity, command 13 its tag, other commands echo their data)
// with no device time.
#define MODEMLINK_BUILD
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../../../driver/api/modemlink.h"

namespace {

// One message waiting for viDUDU_Receive, which hands out the kind and the bytes separately.
struct Entry {
    uint8_t kind = 0;
    std::vector<uint8_t> bytes;
};

// Guards the journal, the scripted results, the queue, the device lists and the answer settings.
// It is not recursive, so a function must call Log and Result, which take it themselves, before it
// takes it.
std::mutex lock;
std::string journal;
// Used up by the next call of that function, unlike stickyResults, which hold until cleared and
// take precedence.
std::map<std::string, int> results;      // function name -> result
std::map<std::string, int> stickyResults;
std::deque<Entry> entries;
std::vector<HartDeviceEntry> attached;
std::vector<HartDeviceEntry> configured;
std::size_t attachedNext = 0;
// 0 none, 1 answer, 2 error entry, 3 other entry, 4 long answer of answerLength bytes,
// 5 the answer comes from the next address, 6 it names the next command
int answerMode = 1;
int answerLength = 20;
// When not negative, the next viDUDU_Receive returns it once; until then it also makes the handler
// call back with an empty queue.
int receiveOverride = -1;
// The line time of one frame, in ms: Send takes that long.
std::atomic<unsigned long> sendDelayMs{0};
// Includes viDUDU_Receive, which is counted but not journalled.
std::atomic<long> calls{0};
// Stub_Reset leaves this running, so a test should wait for a number above the one it read before.
std::atomic<long> callbacks{0};

HANDLE handlerThread = nullptr;
HANDLE handlerStop = nullptr;
// Resets itself on each wait and is kept across handler restarts, while handlerStop is made anew
// for each start.
HANDLE handlerWake = nullptr;  // set when an entry is queued
HartMessageCallback handlerCallback = nullptr;
void* handlerUser = nullptr;
uint8_t handlerIndex = 0;
std::atomic<bool> handlerRunning{false};

std::condition_variable changed;  // a call was logged or the handler called back

// Each line ends in a newline, so a search can include it to match a whole line: "CloseDevice 1"
// alone would also be found in "CloseDevice 12".
void Log(const std::string& line) {
    ++calls;
    std::lock_guard<std::mutex> hold(lock);
    journal += line;
    journal += '\n';
    changed.notify_all();
}

// With 5 scripted once for "Send", the next Send gets 5 and the one after it 0. A sticky result
// leaves the single one waiting until the sticky one is cleared.
int Result(const char* name) {
    std::lock_guard<std::mutex> hold(lock);
    auto sticky = stickyResults.find(name);
    if (sticky != stickyResults.end()) return sticky->second;
    auto it = results.find(name);
    if (it == results.end()) return 0;
    const int r = it->second;
    results.erase(it);
    return r;
}

std::string Hex(const uint8_t* b, std::size_t n) {
    std::string s;
    char t[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// The check byte of a frame; taken over a frame that already ends in its check byte, the result is
// 0.
uint8_t Xor(const std::vector<uint8_t>& v) {
    uint8_t x = 0;
    for (uint8_t b : v) x ^= b;
    return x;
}

// The device's answer to a request frame.
std::vector<uint8_t> AnswerTo(const uint8_t* frame, uint8_t length) {
    const bool isLong = (frame[0] & 0x80) != 0;
    // Index of the byte count. A long frame has its command at 6 and its count at 7, after a
    // five-byte address; a short one has them at 2 and 3.
    const std::size_t header = isLong ? 7 : 3;
    const uint8_t command = frame[header - 1];
    const uint8_t count = frame[header];
    std::vector<uint8_t> data;
    if (command == 0) {
        data = {254, 0x26, 0x10, 7, 5, 1, 2, 0x0B, 0, 0x00, 0x00, 0x01};
    } else if (command == 13) {
        // Tag "STUB0001" packed, then a blank descriptor and a date.
        data = {0x4D, 0x45, 0x42, 0xC3, 0x0C, 0x31, 0x82, 0x08, 0x20, 0x82, 0x08, 0x20,
                0x82, 0x08, 0x20, 0x82, 0x08, 0x20, 1, 1, 117};
    } else if (header + 1u + count <= length) {
        // Reached only when the count fits the frame: a short frame with 2 data bytes needs a
        // length of at least 3 + 1 + 2 = 6. Otherwise the answer carries no data, and nothing is
        // read past the frame.
        data.assign(frame + header + 1, frame + header + 1 + count);
    }
    std::vector<uint8_t> answer;
    answer.push_back(isLong ? 0x86 : 0x06);
    // Address and command are repeated from the request, so that the caller can match the answer
    // to it.
    for (std::size_t i = 1; i < header; ++i) answer.push_back(frame[i]);
    // The count includes the two status bytes that follow: the 12 data bytes for command 0 give
    // 14.
    answer.push_back(static_cast<uint8_t>(data.size() + 2));
    answer.push_back(0);  // response code
    answer.push_back(0);  // device status
    answer.insert(answer.end(), data.begin(), data.end());
    answer.push_back(Xor(answer));
    return answer;
}

// Wakes on a queued entry, or after 1 ms at the latest, which is how a scripted receive result is
// noticed, as setting one signals nothing. The stop event comes first in the array, so it wins
// when both are set.
DWORD WINAPI HandlerThread(LPVOID) {
    const HANDLE waits[] = {handlerStop, handlerWake};
    while (WaitForMultipleObjects(2, waits, FALSE, 1) != WAIT_OBJECT_0) {
        bool waiting;
        {
            std::lock_guard<std::mutex> hold(lock);
            waiting = !entries.empty() || receiveOverride >= 0;
        }
        if (waiting) {
            // Called without the lock, because the callback may call viDUDU_Receive, which takes
            // it. An entry the callback leaves behind brings another call in the next round.
            handlerCallback(handlerIndex, handlerUser);
            std::lock_guard<std::mutex> hold(lock);
            // Changed under the lock, so that Stub_WaitCallbacks cannot miss the notification
            // between its check and its wait.
            ++callbacks;
            changed.notify_all();
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// ---- test control
void Stub_Reset() {
    // A running handler thread is not touched; it has to be ended with viDUDU_StopMessageHandler.
    std::lock_guard<std::mutex> hold(lock);
    journal.clear();
    results.clear();
    stickyResults.clear();
    entries.clear();
    attached.clear();
    configured.clear();
    attachedNext = 0;
    answerMode = 1;
    answerLength = 20;
    receiveOverride = -1;
    sendDelayMs = 0;
    calls = 0;
}
void Stub_SetResult(const char* function, int result) {
    std::lock_guard<std::mutex> hold(lock);
    results[function] = result;
}
void Stub_SetStickyResult(const char* function, int result) {
    std::lock_guard<std::mutex> hold(lock);
    // A negative result removes the script, so the function goes back to its single results or 0.
    if (result < 0) stickyResults.erase(function);
    else stickyResults[function] = result;
}
void Stub_SetAnswerMode(int mode, int length) {
    std::lock_guard<std::mutex> hold(lock);
    answerMode = mode;
    answerLength = length;
}
void Stub_QueueEntry(uint8_t kind, const uint8_t* bytes, int length) {
    std::lock_guard<std::mutex> hold(lock);
    entries.push_back(Entry{kind, std::vector<uint8_t>(bytes, bytes + length)});
    // There is no event before the first handler start; the entry then simply stays queued.
    if (handlerWake) SetEvent(handlerWake);
}
void Stub_SetSendDelay(unsigned long ms) { sendDelayMs = ms; }
void Stub_SetReceiveResult(int result) {
    std::lock_guard<std::mutex> hold(lock);
    receiveOverride = result;
}
void Stub_AddAttached(uint8_t kind, uint32_t id) {
    std::lock_guard<std::mutex> hold(lock);
    attached.push_back(HartDeviceEntry{kind, id, 1, 0});
}
void Stub_AddConfigured(uint8_t kind, uint32_t id) {
    std::lock_guard<std::mutex> hold(lock);
    configured.push_back(HartDeviceEntry{kind, id, 0, 0});
}
// Returns the full length whatever the buffer holds, so a call with a null buffer tells the size
// needed, less one for the terminator. A journal of 10 characters read into 8 bytes gives 7
// characters and a zero, and still returns 10.
int Stub_Journal(char* buffer, int size) {
    std::lock_guard<std::mutex> hold(lock);
    const int n = static_cast<int>(journal.size());
    if (buffer && size > 0) {
        const int c = n < size - 1 ? n : size - 1;
        std::memcpy(buffer, journal.data(), c);
        buffer[c] = 0;
    }
    return n;
}
long Stub_CallCount() { return calls.load(); }
long Stub_CallbackCount() { return callbacks.load(); }
// Waits until the journal holds the text, or until the handler has called
// back at least that often; 1 when it happened within ms.
int Stub_WaitJournal(const char* text, unsigned long ms) {
    std::unique_lock<std::mutex> hold(lock);
    // The condition is tested before waiting, so text journalled earlier counts at once.
    return changed.wait_for(hold, std::chrono::milliseconds(ms),
                            [&] { return journal.find(text) != std::string::npos; }) ? 1 : 0;
}
int Stub_WaitCallbacks(long count, unsigned long ms) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return callbacks.load() >= count; }) ? 1 : 0;
}
int Stub_HandlerRunning() { return handlerRunning.load() ? 1 : 0; }

// ---- the library
HartDrvStatus viDUDU_DeviceInit(uint8_t deviceIndex, uint8_t primaryMaster) {
    // The journal and the scripted results name functions without their prefix.
    Log("DeviceInit " + std::to_string(deviceIndex) + " " + std::to_string(primaryMaster));
    return static_cast<HartDrvStatus>(Result("DeviceInit"));
}
HartDrvStatus viDUDU_DynamicInit(const char* name, uint8_t* deviceIndex, uint8_t primaryMaster) {
    Log(std::string("DynamicInit ") + (name ? name : "(null)") + "|" + std::to_string(primaryMaster));
    // On a scripted failure the caller's index stays as it was.
    const int r = Result("DynamicInit");
    if (r == 0 && deviceIndex) *deviceIndex = 255;  // the library takes the highest free number first
    return static_cast<HartDrvStatus>(r);
}
HartDrvStatus viDUDU_SetParam(uint8_t deviceIndex, uint8_t retryCount) {
    Log("SetParam " + std::to_string(deviceIndex) + " " + std::to_string(retryCount));
    return static_cast<HartDrvStatus>(Result("SetParam"));
}
HartDrvStatus viDUDU_GetParam(uint8_t deviceIndex, uint8_t* retryCount) {
    Log("GetParam " + std::to_string(deviceIndex));
    // Always 3, whatever viDUDU_SetParam was given; a test sees the value set only in the journal.
    if (retryCount) *retryCount = 3;
    return 0;
}
HartDrvStatus viDUDU_StartMessageHandler(uint8_t deviceIndex, HartMessageCallback callback, void* user) {
    Log("StartMessageHandler " + std::to_string(deviceIndex));
    const int r = Result("StartMessageHandler");
    if (r != 0) return static_cast<HartDrvStatus>(r);
    // There is one handler for the whole module, so a second start is refused even for another
    // device index.
    if (handlerThread) return HART_THREAD_RUNNING;
    // Callback, user pointer and index must be in place before CreateThread, since the new thread
    // reads them without a lock.
    handlerCallback = callback;
    handlerUser = user;
    handlerIndex = deviceIndex;
    handlerStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!handlerWake) handlerWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    handlerThread = CreateThread(nullptr, 0, HandlerThread, nullptr, 0, nullptr);
    handlerRunning = true;
    return 0;
}
HartDrvStatus viDUDU_StopMessageHandler(uint8_t deviceIndex) {
    Log("StopMessageHandler " + std::to_string(deviceIndex));
    const int r = Result("StopMessageHandler");
    // Only this scripted result keeps the thread alive, so a later stop can still succeed. Other
    // scripted errors are returned after the thread has been stopped.
    if (r == HART_THREAD_BLOCKED) return static_cast<HartDrvStatus>(r);  // the thread goes on
    if (!handlerThread) return HART_THREAD_NOT_STARTED;
    SetEvent(handlerStop);
    // A callback under way gets up to 5 s to finish. Called from inside the callback, this would
    // wait for its own thread.
    WaitForSingleObject(handlerThread, 5000);
    CloseHandle(handlerThread);
    CloseHandle(handlerStop);
    handlerThread = nullptr;
    handlerStop = nullptr;
    handlerRunning = false;
    return static_cast<HartDrvStatus>(r);
}
HartDrvStatus viDUDU_CloseDevice(uint8_t deviceIndex) {
    Log("CloseDevice " + std::to_string(deviceIndex));
    return static_cast<HartDrvStatus>(Result("CloseDevice"));
}
HartDrvStatus viDUDU_Send(uint8_t deviceIndex, uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    Log("Send " + std::to_string(deviceIndex) + " " + std::to_string(preambleCount) + " " + Hex(frame, length));
    const int r = Result("Send");
    // A scripted failure takes no line time and queues no answer.
    if (r != 0) return static_cast<HartDrvStatus>(r);
    // Slept before taking the lock, so other calls go on meanwhile and the answer is queued only
    // when the frame's time is over.
    if (sendDelayMs != 0) Sleep(sendDelayMs);
    std::lock_guard<std::mutex> hold(lock);
    switch (answerMode) {
        case 1:
            entries.push_back(Entry{HART_RX_REPLY, AnswerTo(frame, length)});
            break;
        case 2:
            entries.push_back(Entry{HART_RX_NO_REPLY, {16}});
            break;
        case 3:
            entries.push_back(Entry{0x20, {1, 2, 3}});
            break;
        case 4:
            entries.push_back(Entry{HART_RX_REPLY, std::vector<uint8_t>(static_cast<std::size_t>(answerLength), 0x5A)});
            break;
        case 5:
        case 6: {
            std::vector<uint8_t> answer = AnswerTo(frame, length);
            const bool isLong = (answer[0] & 0x80) != 0;
            // Picks the command byte in mode 6 and the last address byte in mode 5. In mode 6 a
            // request with command 3 is answered as command 4.
            const std::size_t at = answerMode == 6 ? (isLong ? 6 : 2) : (isLong ? 5 : 1);
            ++answer[at];
            // The old check byte is cleared so that it does not count in the new one; the answer
            // is then wrong in its address or command alone, not in its checksum.
            answer.back() = 0;
            answer.back() = Xor(answer);
            entries.push_back(Entry{HART_RX_REPLY, answer});
            break;
        }
        default:
            break;
    }
    if (handlerWake) SetEvent(handlerWake);
    return 0;
}
HartDrvStatus viDUDU_Receive(uint8_t deviceIndex, uint8_t* kind, uint8_t* length, uint8_t* data) {
    (void)deviceIndex;
    ++calls;
    std::lock_guard<std::mutex> hold(lock);
    // The scripted result leaves the queue and the caller's output untouched, so a waiting entry
    // is still there for the next call.
    if (receiveOverride >= 0) {
        const int r = receiveOverride;
        receiveOverride = -1;
        return static_cast<HartDrvStatus>(r);
    }
    if (entries.empty()) return HART_RECEIVE_EMPTY;
    Entry e = std::move(entries.front());
    entries.pop_front();
    *kind = e.kind;
    *length = static_cast<uint8_t>(e.bytes.size());
    // Copies at most HART_RX_DATA_MAX bytes, so the caller's buffer needs room for that many.
    std::memcpy(data, e.bytes.data(), e.bytes.size() < HART_RX_DATA_MAX ? e.bytes.size() : HART_RX_DATA_MAX);
    return 0;
}
HartDrvStatus viDUDU_GetDriverConfiguration(uint8_t deviceNumber, HartDeviceEntry* entry) {
    Log("GetDriverConfiguration " + std::to_string(deviceNumber));
    std::lock_guard<std::mutex> hold(lock);
    *entry = deviceNumber < configured.size() ? configured[deviceNumber] : HartDeviceEntry{0, 0, 0, 0};
    return 0;
}
HartDrvStatus viDUDU_SetDriverConfiguration(uint8_t deviceNumber, const HartDeviceEntry*, const char*) {
    // The entry is not stored: viDUDU_GetDriverConfiguration goes on returning what
    // Stub_AddConfigured listed, and a zeroed entry with status 0 beyond that list.
    Log("SetDriverConfiguration " + std::to_string(deviceNumber));
    return 0;
}
HartDrvStatus viDUDU_AttachedDevices(uint8_t code, HartDeviceEntry* entry) {
    Log("AttachedDevices " + std::to_string(code));
    std::lock_guard<std::mutex> hold(lock);
    // Code 0x80 continues the listing and other codes restart it. With two devices, code 0 gives
    // the first, 0x80 the second, and another 0x80 returns 2 for the end.
    if (code != 0x80) attachedNext = 0;
    if (attachedNext >= attached.size()) return 2;
    *entry = attached[attachedNext++];
    return 0;
}
#ifndef STUB_WITHOUT_NOTIFYPNP
// Left out when STUB_WITHOUT_NOTIFYPNP is defined, which gives a library that lacks this function.
HartDrvStatus viDUDU_NotifyPnP(HartEventHandle, uint8_t mode) {
    Log("NotifyPnP " + std::to_string(mode));
    return 0;
}
#endif

}  // extern "C"
