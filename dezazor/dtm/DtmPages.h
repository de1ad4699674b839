// The DTM's open pages over COM: the page container with the DTM side it
// needs (frame, session, device type, lock, function table), the calls of
// IqxFdtActiveXContainer and IqxFdtActiveXManagement, the user messages put
// through the frame and the functions opened in the frame. What only the
// DTM object can do is reached through PagesOwner.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DtmFrame.h"
#include "DtmFunctions.h"
#include "DtmLife.h"
#include "DtmLock.h"
#include "DtmStorage.h"
#include "DtmTimers.h"
#include "MsxmlClasses.h"
#include "PageContainer.h"

namespace dtm {

class PagesOwner {
public:
    virtual ~PagesOwner() = default;
    // The translation document's folder; nullopt when it cannot be told.
    virtual std::optional<std::wstring> TranslationFolder() = 0;
    // A DTM event about the page, as IqxFdtDtmEvents takes it.
    virtual void SendDtmEvent(uint32_t event, const std::wstring& pageId) = 0;
    // The function id of a function call document; nullopt when unreadable.
    virtual std::optional<int32_t> FunctionIdFromCall(BSTR call) = 0;
    // A function page opened or closed: its audit event.
    virtual void FunctionAudit(int32_t functionId, const wchar_t* text) = 0;
    // A document from the frame, parsed as the DTM parses documents.
    virtual HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) = 0;
};

class DtmPages {
public:
    DtmPages(PagesOwner& owner, DtmFrame& frame, DtmLife& life, DtmStorage& storage, DtmLock& lock,
             DtmFunctions& functions);
    ~DtmPages();
    DtmPages(const DtmPages&) = delete;
    DtmPages& operator=(const DtmPages&) = delete;

    // IqxFdtActiveXManagement
    HRESULT Add(BSTR id, IUnknown* control, LONG flags);
    HRESULT Remove(BSTR id);
    // IqxFdtActiveXContainer
    HRESULT Register(BSTR id, IUnknown* control);
    HRESULT SetDtmState(LONG state);
    HRESULT NotifyAll(const VARIANT& first, BSTR text, const VARIANT& last);
    HRESULT Broadcast(const VARIANT& id, const VARIANT& value);
    HRESULT Close(BSTR id, VARIANT_BOOL* closed);
    HRESULT OpenFunction(LONG functionId, VARIANT_BOOL* ok);
    HRESULT SetFunctionEnabled(LONG functionId, bool enabled);
    HRESULT ShowUserMessage(BSTR text, BSTR caption, const VARIANT& style, LONG* result);

    // The page's cyclic refresh list (none for a page not listed).
    HRESULT RefreshList(const std::wstring& pageId, std::vector<PeriodRequest>& list);
    // Asks the frame to close every listed page; false when it refuses one.
    // Then waits, pumping, until none is left or the limit is up.
    bool CloseAll(DWORD limitMs);
    size_t Count() const { return container_.Count(); }
    // The DTM state the pages were last told.
    uint32_t State() const { return container_.State(); }

private:
    class Host;

    PagesOwner& owner_;
    DtmFrame& frame_;
    DtmLife& life_;
    DtmStorage& storage_;
    DtmLock& lock_;
    DtmFunctions& functions_;
    std::unique_ptr<Host> host_;
    PageContainer container_;
};

}  // namespace dtm
