// The cyclic parameter refresh: the entries that pages share, the diff of
// each page's list into add, change and remove requests, and the DTM timers
// of the process in one map under one lock.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace dtm {

struct CyclicEntry {
    ULONG id = 0;
    ULONG period = 0;     // the shortest period asked for, ms
    ULONG remaining = 0;  // ms until the next read
    bool busy = false;    // a read has started and not ended
    ULONG count = 0;      // client entries sharing this one
};

class CyclicSchedule {
public:
    // A new id gets an entry; a known one takes the shorter period and remaining time.
    void Add(ULONG id, ULONG period);
    // E_FAIL for an unknown id; otherwise the two minimums of Add.
    HRESULT Change(ULONG id, ULONG period);
    // E_FAIL for an unknown id; the entry goes when its last client does.
    HRESULT Remove(ULONG id);
    // The read of the id has ended (or could not start).
    void EndRead(ULONG id);
    // Counts every entry down by the elapsed time; returns the ids that fell
    // due in id order, each now busy. A due entry that is still busy waits
    // with no time left until its read ends.
    std::vector<ULONG> Tick(ULONG elapsedMs);

    const CyclicEntry* Find(ULONG id) const;
    size_t size() const { return entries_.size(); }

private:
    std::map<ULONG, CyclicEntry> entries_;
};

struct PeriodRequest {
    ULONG id = 0;
    ULONG period = 0;
    bool operator==(const PeriodRequest&) const = default;
};

// What a client's new list asks of the shared schedule (thread messages 6, 7, 8).
struct CyclicChange {
    enum Kind : ULONG { Add = 6, Remove = 7, Change = 8 };
    Kind kind;
    PeriodRequest entry;
    bool operator==(const CyclicChange&) const = default;
};

// What each client (a page, by its key) has asked for.
class CyclicClients {
public:
    // The client's new list against its previous one; an empty list forgets the client.
    std::vector<CyclicChange> Set(const std::wstring& key, const std::vector<PeriodRequest>& list);
    size_t size() const { return clients_.size(); }
    const std::vector<PeriodRequest>* Find(const std::wstring& key) const;

private:
    std::map<std::wstring, std::vector<PeriodRequest>> clients_;
};

class TimerTarget {
public:
    virtual ~TimerTarget() = default;
    // On the thread that set the interval, outside the timers' lock.
    virtual void OnTimer(ULONG elapsedMs) = 0;
};

// A thread timer of one DTM, entered in the process-wide map while it runs.
// Intervals are set on the thread whose message loop delivers the timer.
class DtmTimer {
public:
    explicit DtmTimer(TimerTarget& target) : target_(target) {}
    DtmTimer(const DtmTimer&) = delete;
    DtmTimer& operator=(const DtmTimer&) = delete;
    ~DtmTimer() { SetInterval(0); }

    // The same interval changes nothing; 0 stops the timer. A timer that
    // cannot be created never fires.
    void SetInterval(ULONG ms);
    ULONG Interval() const;
    bool Active() const;
    UINT_PTR TimerId() const;

    // Timers of the process that are entered in the map.
    static size_t ActiveTimers();

private:
    static void CALLBACK TimerProc(HWND, UINT, UINT_PTR id, DWORD);

    TimerTarget& target_;
    // Guarded by the process-wide lock.
    UINT_PTR id_ = 0;
    DWORD thread_ = 0;
    ULONG interval_ = 0;
    DWORD lastTick_ = 0;
};

}  // namespace dtm
