// The DTM's open pages: the list in registration order, what a new page is
// told and in which order, close and remove rules, and the counting of
// pages that hold the data-set lock. The COM side adapts pages and the DTM
// to the two interfaces below; results are HRESULT values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dtm {

using PropertyValue = std::variant<int32_t, uint32_t, bool, std::wstring>;

namespace pageprop {
inline constexpr uint32_t Language = 9984, UserLevel = 9988, SchemaFolder = 9992, NoLock = 9993,
                          TranslationFolder = 9995, DeviceType = 9996, PrivateDialogs = 9998, ActiveXCode = 10003;
}

inline constexpr long kOk = 0, kFalse = 1;
inline constexpr long kFail = static_cast<long>(0x80004005L), kUnexpected = static_cast<long>(0x8000FFFFL),
                      kPointer = static_cast<long>(0x80004003L);

// What the container sees of a page.
class Page {
public:
    virtual ~Page() = default;
    virtual bool HasControl() = 0;  // answers the page interface
    virtual bool HasInfo() = 0;     // answers the information interface
    virtual void TakeFrame() = 0;   // information slot 9
    // Information 1: the function call the frame opened the page with.
    virtual std::optional<std::wstring> FunctionCall() = 0;
    virtual long OnDtmStateChanged(uint32_t state) = 0;
    virtual long SetProperty(uint32_t id, const PropertyValue& value) = 0;
};

// What the container needs of its DTM.
class PageHost {
public:
    virtual ~PageHost() = default;
    virtual bool HasFrame() = 0;
    virtual std::wstring FrameSchemaFolder() = 0;
    virtual std::wstring DeviceTypeDocument() = 0;
    virtual uint32_t UserLevel() = 0;
    virtual std::optional<std::wstring> TranslationFolder() = 0;
    virtual int32_t LanguageId() = 0;
    virtual bool PrivateDialogs() = 0;
    virtual void SendDtmEvent(uint32_t event, const std::wstring& pageId) = 0;
    // nullopt when the call cannot be read.
    virtual std::optional<int32_t> FunctionIdFromCall(const std::wstring& call) = 0;
    // Status flags of a function of the table; nullopt for an unknown id.
    virtual std::optional<uint8_t> FunctionStatus(int32_t functionId) = 0;
    virtual void FunctionStarted(int32_t functionId) = 0;
    virtual void FunctionFinished(int32_t functionId) = 0;
    virtual void PageClosed(const std::wstring& pageId) = 0;  // the frame is told
    virtual bool LockDataSet() = 0;                           // counted
    virtual bool HoldsLock() = 0;
    virtual bool ReleaseDataSetLock() = 0;
    struct CloseAnswer {
        long result;
        bool closed;
    };
    // The frame's UI service closes a page; nullopt without the service.
    virtual std::optional<CloseAnswer> CloseInFrame(const std::wstring& pageId) = 0;
};

class PageContainer {
public:
    static constexpr long kNotFunctionPage = 1;  // flags bit 0

    explicit PageContainer(PageHost& host) : host_(host) {}

    long AddActiveX(const std::wstring& id, std::shared_ptr<Page> page, long flags);
    long RemoveActiveX(const std::wstring& id);
    // A control registers (AddActiveX), no control unregisters; neither: a lock request.
    long RegisterActiveX(const std::wstring& id, std::shared_ptr<Page> page);
    long SetDtmState(uint32_t state);
    long BroadcastProperty(uint32_t id, const PropertyValue& value);
    long CloseActiveX(const std::wstring& id, bool* closed);

    size_t Count() const { return pages_.size(); }
    uint32_t OpenCounter() const { return counter_; }
    uint32_t State() const { return state_; }
    std::vector<std::wstring> Ids() const;

private:
    struct Entry {
        std::wstring id;
        std::optional<std::wstring> call;
        int32_t functionId = 0;
        std::shared_ptr<Page> page;
        long flags = 0;
    };
    bool Counted(int32_t functionId);
    // Every counted page takes one lock count when it opens and gives one back when it closes.
    void OnOpened(int32_t functionId);
    void OnClosed(int32_t functionId);
    int Find(const std::wstring& id) const;

    PageHost& host_;
    std::vector<Entry> pages_;
    uint32_t state_ = 0;
    uint32_t counter_ = 0;
};

}  // namespace dtm
