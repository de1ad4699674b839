#include "DtmTimers.h"

#include <algorithm>
#include <utility>

#include "../../platform/win/handles.h"

namespace dtm {

void CyclicSchedule::Add(ULONG id, ULONG period) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        entries_.emplace(id, CyclicEntry{id, period, period, false, 1});
        return;
    }
    CyclicEntry& e = it->second;
    e.period = std::min(e.period, period);
    e.remaining = std::min(e.remaining, period);
    ++e.count;
}

HRESULT CyclicSchedule::Change(ULONG id, ULONG period) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return E_FAIL;
    it->second.period = std::min(it->second.period, period);
    it->second.remaining = std::min(it->second.remaining, period);
    return S_OK;
}

HRESULT CyclicSchedule::Remove(ULONG id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return E_FAIL;
    if (--it->second.count == 0) entries_.erase(it);
    return S_OK;
}

void CyclicSchedule::EndRead(ULONG id) {
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.busy = false;
}

std::vector<ULONG> CyclicSchedule::Tick(ULONG elapsedMs) {
    std::vector<ULONG> due;
    for (auto& [id, e] : entries_) {
        if (e.remaining > elapsedMs) {
            e.remaining -= elapsedMs;
        } else if (e.busy) {
            e.remaining = 0;
        } else {
            e.remaining = e.period;
            e.busy = true;
            due.push_back(id);
        }
    }
    return due;
}

const CyclicEntry* CyclicSchedule::Find(ULONG id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<CyclicChange> CyclicClients::Set(const std::wstring& key, const std::vector<PeriodRequest>& list) {
    std::vector<CyclicChange> changes;
    if (list.empty()) {
        auto it = clients_.find(key);
        if (it == clients_.end()) return changes;
        for (const PeriodRequest& r : it->second) changes.push_back({CyclicChange::Remove, r});
        clients_.erase(it);
        return changes;
    }
    std::vector<PeriodRequest>& held = clients_[key];
    for (const PeriodRequest& wanted : list) {
        auto it = std::find_if(held.begin(), held.end(), [&](const PeriodRequest& r) { return r.id == wanted.id; });
        if (it != held.end()) {
            if (it->period != wanted.period) {
                it->period = wanted.period;
                changes.push_back({CyclicChange::Change, *it});
            }
        } else {
            held.push_back(wanted);
            changes.push_back({CyclicChange::Add, wanted});
        }
    }
    for (auto it = held.begin(); it != held.end();) {
        bool listed = std::any_of(list.begin(), list.end(), [&](const PeriodRequest& r) { return r.id == it->id; });
        if (listed) {
            ++it;
        } else {
            changes.push_back({CyclicChange::Remove, *it});
            it = held.erase(it);
        }
    }
    return changes;
}

const std::vector<PeriodRequest>* CyclicClients::Find(const std::wstring& key) const {
    auto it = clients_.find(key);
    return it == clients_.end() ? nullptr : &it->second;
}

namespace {

// The timers of all DTMs of the process, by (thread, timer id): thread
// timers without a window are per thread.
struct TimerMap {
    win::CriticalSection lock;
    std::map<std::pair<DWORD, UINT_PTR>, DtmTimer*> timers;
};

// Made when the module is loaded and destroyed when it is unloaded (every
// timer has been killed by then: the module is only unloaded with no object
// left, and its timer procs go with it); not a function-local static, whose
// first use would leave the calling (host) thread a runtime record that
// outlives the module.
TimerMap gTimers;

TimerMap& Timers() { return gTimers; }

}  // namespace

void DtmTimer::SetInterval(ULONG ms) {
    TimerMap& map = Timers();
    win::Hold<win::CriticalSection> hold(map.lock);
    if (ms == interval_) return;
    if (id_ != 0) {
        map.timers.erase({thread_, id_});
        KillTimer(nullptr, id_);
        id_ = 0;
    }
    interval_ = ms;
    if (ms == 0) return;
    UINT_PTR id = SetTimer(nullptr, 0, ms, &DtmTimer::TimerProc);
    if (id == 0) return;
    try {
        map.timers[{GetCurrentThreadId(), id}] = this;
    } catch (...) {
        KillTimer(nullptr, id);
        return;
    }
    id_ = id;
    thread_ = GetCurrentThreadId();
    lastTick_ = GetTickCount();
}

ULONG DtmTimer::Interval() const {
    win::Hold<win::CriticalSection> hold(Timers().lock);
    return interval_;
}

bool DtmTimer::Active() const {
    win::Hold<win::CriticalSection> hold(Timers().lock);
    return id_ != 0;
}

UINT_PTR DtmTimer::TimerId() const {
    win::Hold<win::CriticalSection> hold(Timers().lock);
    return id_;
}

size_t DtmTimer::ActiveTimers() {
    win::Hold<win::CriticalSection> hold(Timers().lock);
    return Timers().timers.size();
}

void CALLBACK DtmTimer::TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
    TimerTarget* target = nullptr;
    ULONG elapsed = 0;
    {
        TimerMap& map = Timers();
        win::Hold<win::CriticalSection> hold(map.lock);
        auto it = map.timers.find({GetCurrentThreadId(), id});
        if (it == map.timers.end()) return;
        DtmTimer* timer = it->second;
        DWORD now = GetTickCount();
        elapsed = now - timer->lastTick_;  // unsigned: the wrap of the tick count is harmless
        timer->lastTick_ = now;
        target = &timer->target_;
    }
    // The timer and its target live on this thread, so they outlast the call.
    target->OnTimer(elapsed);
}

}  // namespace dtm
