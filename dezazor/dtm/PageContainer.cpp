/*
 * Keeps the list of open pages and ties it to the host's running functions and data-set lock.
 * Adding a page reads its function call, lists it, tells it state and properties in a fixed order
 * and then counts it towards the lock; removing runs the other way, with the lock count given back
 * last. Calls to pages and host can come back into this object and change the list, so positions
 * are looked up again or copies are used after such calls. Broadcasts and state changes go on past
 * a failing page and return the last failure.
 */
#include "PageContainer.h"

namespace dtm {

namespace {
bool Failed(long hr) { return hr < 0; }
}  // namespace

// Returns the position of the first entry with this id, or -1. The position is good only until the
// list next changes.
int PageContainer::Find(const std::wstring& id) const {
    for (size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i].id == id) return static_cast<int>(i);
    return -1;
}

std::vector<std::wstring> PageContainer::Ids() const {
    std::vector<std::wstring> ids;
    for (const Entry& e : pages_) ids.push_back(e.id);
    return ids;
}

std::vector<std::shared_ptr<Page>> PageContainer::Pages() const {
    std::vector<std::shared_ptr<Page>> pages;
    for (const Entry& e : pages_) pages.push_back(e.page);
    return pages;
}

std::shared_ptr<Page> PageContainer::PageById(const std::wstring& id) const {
    const int index = Find(id);
    return index < 0 ? nullptr : pages_[static_cast<size_t>(index)].page;
}

long PageContainer::AddActiveX(const std::wstring& id, std::shared_ptr<Page> page, long flags) {
    if (!page) return kPointer;
    // The bit is negative: flags 0 means a function page, flags 1 a page that takes no part in
    // function tracking or lock counting.
    const bool functionPage = (flags & kNotFunctionPage) == 0;
    const bool info = page->HasInfo();
    Entry entry{id, std::nullopt, 0, page, flags};
    if (info) {
        if (host_.HasFrame()) page->TakeFrame();
        if (functionPage) {
            entry.call = page->FunctionCall();
            if (entry.call && !entry.call->empty()) {
                const auto functionId = host_.FunctionIdFromCall(*entry.call);
                // A call that cannot be read ends the registration before the page is listed, so
                // there is nothing to take back.
                if (!functionId) return kFalse;
                entry.functionId = *functionId;
                host_.FunctionStarted(entry.functionId);
            }
        }
    }
    // An id already listed keeps its first entry. The new page is still told its properties, and
    // if that fails the older entry stays, because failed() erases only what this call added.
    const bool added = Find(id) < 0;
    if (added) pages_.push_back(entry);
    // A page that fails while it is told its properties is not kept.
    auto failed = [&](long hr) {
        // Searched again because the page's own calls may have moved or removed entries since the
        // push_back.
        const int index = added ? Find(id) : -1;
        if (index >= 0) pages_.erase(pages_.begin() + index);
        return hr;
    };

    if (page->HasControl()) {
        long hr = page->OnDtmStateChanged(state_);
        if (Failed(hr)) return failed(hr);
        // Pages with the information interface are not sent the schema folder.
        if (!info && host_.HasFrame()) {
            hr = page->SetProperty(pageprop::SchemaFolder, host_.FrameSchemaFolder());
            if (Failed(hr)) return failed(hr);
        }
        hr = page->SetProperty(pageprop::DeviceType, host_.DeviceTypeDocument());
        if (Failed(hr)) return failed(hr);
        page->SetProperty(pageprop::UserLevel, host_.UserLevel());  // failure ignored
        const auto folder = host_.TranslationFolder();
        // A missing translation folder counts as a failure of the page, unlike the user level
        // above, whose result is dropped.
        if (!folder) return failed(kFail);
        hr = page->SetProperty(pageprop::TranslationFolder, *folder);
        if (Failed(hr)) return failed(hr);
        hr = page->SetProperty(pageprop::Language, host_.LanguageId());
        if (Failed(hr)) return failed(hr);
        hr = page->SetProperty(pageprop::PrivateDialogs, host_.PrivateDialogs());
        if (Failed(hr)) return failed(hr);
        host_.SendDtmEvent(1, id);
    }
    // Reached only when the page accepted its setup, so a rejected page takes no lock count.
    if (functionPage) OnOpened(entry.functionId);
    return kOk;
}

long PageContainer::RemoveActiveX(const std::wstring& id) {
    const int index = Find(id);
    // Removing an unknown id is a success, so a second removal does no harm.
    if (index < 0) return kOk;
    // A copy, not a reference: it also keeps the page alive while the host is called below.
    const Entry entry = pages_[static_cast<size_t>(index)];
    host_.SendDtmEvent(2, id);
    const bool functionPage = (entry.flags & kNotFunctionPage) == 0;
    if (functionPage) {
        if (entry.functionId > 0) host_.FunctionFinished(entry.functionId);
        host_.PageClosed(id);
    }
    // the host's calls may have changed the list: look again
    const int now = Find(id);
    if (now >= 0) pages_.erase(pages_.begin() + now);
    if (functionPage && entry.functionId > 0) OnClosed(entry.functionId);
    return kOk;
}

long PageContainer::RegisterActiveX(const std::wstring& id, std::shared_ptr<Page> page) {
    // A page registers with flags 0, an id alone removes, and only an empty id without a page
    // falls through to the lock request.
    if (!id.empty() || page) return page ? AddActiveX(id, std::move(page), 0) : RemoveActiveX(id);
    host_.LockDataSet();
    if (!host_.HoldsLock()) BroadcastProperty(pageprop::NoLock, false);
    return kOk;
}

long PageContainer::SetDtmState(uint32_t state) {
    state_ = state;
    long result = kOk;
    const std::vector<Entry> pages = pages_;  // pages may register or leave while told
    for (const Entry& e : pages) {
        // A page without a control stops the round at once; pages before it have already been
        // told.
        if (!e.page || !e.page->HasControl()) return kUnexpected;
        const long hr = e.page->OnDtmStateChanged(state);
        if (Failed(hr)) result = hr;
    }
    return result;
}

long PageContainer::BroadcastProperty(uint32_t id, const PropertyValue& value) {
    long result = kOk;
    for (size_t i = 0; i < pages_.size(); ++i) {
        // The shared_ptr copy and the index keep the loop valid if SetProperty changes the list.
        const std::shared_ptr<Page> page = pages_[i].page;
        if (!page || !page->HasControl()) return kUnexpected;
        const long hr = page->SetProperty(id, value);
        if (Failed(hr)) result = hr;
    }
    return result;
}

long PageContainer::CloseActiveX(const std::wstring& id, bool* closed) {
    if (closed == nullptr) return kPointer;
    const int index = Find(id);
    if (index < 0) return kFail;
    // Here *closed keeps the caller's value, as it does on the other paths that do not report a
    // close.
    if (pages_[static_cast<size_t>(index)].flags & kNotFunctionPage) return kFalse;
    if (!host_.HasFrame()) {
        *closed = true;
        return kOk;
    }
    const auto answer = host_.CloseInFrame(id);
    // Without the frame's UI service the page counts as closed.
    if (!answer || (!Failed(answer->result) && answer->closed)) {
        *closed = true;
        return kOk;
    }
    return answer->result;
}

bool PageContainer::Counted(int32_t functionId) {
    if (functionId <= 0) return false;
    const auto status = host_.FunctionStatus(functionId);
    // A function with status bit 0x10 set is not counted, nor is an unknown one.
    return status && (*status & 0x10) == 0;
}

void PageContainer::OnOpened(int32_t functionId) {
    if (!Counted(functionId)) return;
    // The counter rises only after the lock request succeeded, so a refused request leaves nothing
    // for OnClosed to give back.
    if (!host_.LockDataSet()) return;
    ++counter_;
    if (!host_.HoldsLock()) BroadcastProperty(pageprop::NoLock, false);
}

void PageContainer::OnClosed(int32_t functionId) {
    if (!Counted(functionId)) return;
    if (counter_ == 0) return;
    // If the release fails, the counter stays up. When the lock is not held there is nothing to
    // release and only the counter drops.
    if (host_.HoldsLock() && !host_.ReleaseDataSetLock()) return;
    --counter_;
}

}  // namespace dtm
