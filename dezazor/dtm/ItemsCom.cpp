// Item lists and instance data access over the DTM's own parameters.
#include <optional>

#include "HART_DezaZOR.h"
#include "DtmStates.h"
#include "FdtRecords.h"
#include "ItemDocuments.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "com/VariantChange.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

constexpr ULONG kInstanceItem = 0x2000;
constexpr ULONG kReadable = 0x10, kWritableItem = 0x20, kWritable = 0x01, kInvalid = 0x04;

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The current UTC time as an item time stamp.
std::wstring Now() {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    return dtm::FormatTimeStamp({t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond});
}

// The value element of a range bound; nullopt for a type without one.
std::optional<std::wstring> DataElement(const VARIANT& v) {
    switch (v.vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_DATE: {
        Variant text;
        if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&v), VARIANT_NOVALUEPROP, VT_BSTR))) return std::nullopt;
        return v.vt == VT_DATE ? dtm::TimeDataElement(Text(text.bstrVal)) : dtm::NumberDataElement(Text(text.bstrVal));
    }
    case VT_BSTR:
        return dtm::StringDataElement(Text(v.bstrVal));
    case VT_ARRAY | VT_UI1: {
        Bstr hex;
        if (FAILED(ByteArrayToHexString(const_cast<VARIANT*>(&v), hex.Out(), true))) return std::nullopt;
        return dtm::StringDataElement(Text(hex.get()));
    }
    default:
        return std::nullopt;
    }
}

bool SameBound(const VARIANT& a, const VARIANT& b) {
    if (a.vt == VT_NULL && b.vt == VT_NULL) return true;
    if (a.vt != b.vt) return false;
    return VarCmp(const_cast<VARIANT*>(&a), const_cast<VARIANT*>(&b), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

// The item's fdt:id as a 32-bit unsigned number.
std::optional<ULONG> ItemId(IXMLDOMNode* node) {
    Variant v;
    if (GetXMLNodeValue(node, L"@fdt:id", &v, VT_UI4) != S_OK || v.vt != VT_UI4) return std::nullopt;
    return v.ulVal;
}

bool HasIdText(IXMLDOMNode* node) {
    Bstr text;
    return GetXMLNodeString(text.Out(), node, L"@fdt:id") == S_OK && text;
}

HRESULT PutText(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

namespace {

// The item-info list of the parameters whose item flags hold itemBit.
std::wstring ItemInfoList(const CParamCollection& parameters, ULONG itemBit) {
        std::wstring text = dtm::kItemInfoListHead;
        for (const auto& [id, p] : parameters.m_map) {
            if ((p.optionWord & itemBit) == 0) continue;
            dtm::ItemInfo item;
            item.id = static_cast<int>(id);
            item.name = Text(p.name);
            item.type = p.valueType;
            item.descriptor = Text(p.description);
            item.flags = p.flags;
            if (p.unit && SysStringLen(p.unit) != 0) item.unit = dtm::UnitEnumerator(0, Text(p.unit));
            if (p.checkKind != 1 && p.checkKind != 2 && !SameBound(p.lowerLimit, p.upperLimit)) {
                const auto lower = DataElement(p.lowerLimit), upper = DataElement(p.upperLimit);
                if (lower && upper) {
                    item.lower = *lower;
                    item.upper = *upper;
                }
            }
            if (const auto element = dtm::DtmItemInfoElement(item)) text += *element;
        }
        text += dtm::kItemInfoListTail;
        return text;
}

}  // namespace

STDMETHODIMP CHART_DezaZOR::GetItemList(BSTR* itemList) {
    if (itemList == nullptr || life_.UserLevel() <= 1 || life_.State() < 8 || life_.State() > 12) return S_FALSE;
    *itemList = nullptr;
    return com::ComGuard([&]() -> HRESULT { return PutText(ItemInfoList(Parameters(), kInstanceItem), itemList); });
}

STDMETHODIMP CHART_DezaZOR::Read(BSTR selection, BSTR* itemList) {
    if (selection == nullptr || SysStringLen(selection) == 0 || itemList == nullptr || life_.UserLevel() <= 1) return S_FALSE;
    if (life_.State() < 8 || life_.State() > 12 || life_.State() == 11) return S_FALSE;
    *itemList = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (LoadXMLDocument(selection, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
        ComPtr<IXMLDOMNodeList> nodes;
        if (doc->selectNodes(Bstr(L"//DtmItemSelection"), nodes.Out()) != S_OK || !nodes) return S_FALSE;
        std::wstring text = dtm::kItemListHead;
        LONG count = 0;
        nodes->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IXMLDOMNode> node;
            if (nodes->get_item(i, node.Out()) != S_OK || !node || !HasIdText(node.get())) continue;
            const auto id = ItemId(node.get());
            auto found = id ? Parameters().m_map.find(*id) : Parameters().m_map.end();
            const bool readable = found != Parameters().m_map.end() && (found->second.flags & kReadable) != 0;
            std::wstring value = dtm::ItemErrorElement(dtm::ItemError::InvalidValue);
            bool good = true;
            if (readable) {
                Bstr xml;
                value = SUCCEEDED(ToFdtVariantXml(found->second.value, xml.Out())) ? Text(xml.get()) : std::wstring();
                good = (found->second.flags & kInvalid) == 0;
            }
            text += dtm::ItemElement(id ? static_cast<int>(*id) : -1, Now(), good, value);
        }
        text += dtm::kItemListTail;
        return PutText(text, itemList);
    });
}

STDMETHODIMP CHART_DezaZOR::Write(BSTR itemList, BSTR* result) {
    if (itemList == nullptr || SysStringLen(itemList) == 0 || result == nullptr || life_.UserLevel() <= 1) return S_FALSE;
    if (life_.State() < 8 || life_.State() > 12 || life_.State() == 11) return S_FALSE;
    *result = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        if (FAILED(LockDataSet(VARIANT_TRUE))) return S_FALSE;
        // Every path gives the lock count back.
        struct Count {
            CHART_DezaZOR& dtm;
            ~Count() { dtm.ReleaseDataSetLock(); }
        } count{*this};
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (LoadXMLDocument(itemList, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
        ComPtr<IXMLDOMNodeList> nodes;
        if (doc->selectNodes(Bstr(L"//DtmItem"), nodes.Out()) != S_OK || !nodes) return S_FALSE;
        ComPtr<IqxFdtParameterValidation> validation;
        validation.QueryFrom(ControllingUnknown());
        std::wstring text = dtm::kItemListHead;
        LONG n = 0;
        nodes->get_length(&n);
        for (LONG i = 0; i < n; ++i) {
            ComPtr<IXMLDOMNode> node;
            if (nodes->get_item(i, node.Out()) != S_OK || !node || !HasIdText(node.get())) continue;
            dtm::WriteItemFacts facts;
            facts.locked = lock_.Locked();
            const auto id = ItemId(node.get());
            facts.idValid = id.has_value();
            auto found = id ? Parameters().m_map.find(*id) : Parameters().m_map.end();
            facts.parameterFound = found != Parameters().m_map.end();
            ComPtr<IXMLDOMNode> variant;
            facts.hasVariant = node->selectSingleNode(Bstr(L"./fdt:Variant"), variant.Out()) == S_OK && variant;
            Variant value;
            if (facts.locked && facts.parameterFound && facts.hasVariant)
                facts.variantRead = FromFdtVariantXml(variant.get(), value.Out()) == S_OK;
            if (facts.locked && facts.idValid && facts.parameterFound && facts.variantRead) {
                facts.writable = (found->second.flags & kWritable) != 0;
                LONG status = 0;
                if (facts.writable && validation &&
                    SUCCEEDED(validation->ValidateParameter(Variant(*id), value, &status)) && (status & kInvalid))
                    facts.writable = false;
                if (facts.writable) facts.stored = SUCCEEDED(SetParameterValue(Variant(*id), value));
            }
            const int itemId = id ? static_cast<int>(*id) : -1;
            Bstr requestTime;
            GetXMLNodeString(requestTime.Out(), node.get(), L"./TimeStamp/@fdt:time");
            switch (dtm::AnswerForWrite(facts)) {
            case dtm::WriteAnswer::NoLock:
                text += dtm::ItemElement(itemId, Text(requestTime.get()), false,
                                         dtm::ItemErrorElement(dtm::ItemError::NoLock));
                break;
            case dtm::WriteAnswer::InvalidRequest:
                text += dtm::ItemElement(itemId, Text(requestTime.get()), false,
                                         dtm::ItemErrorElement(dtm::ItemError::InvalidValue));
                break;
            case dtm::WriteAnswer::NotWritable:
                text += dtm::ItemElement(itemId, Now(), true, dtm::ItemErrorElement(dtm::ItemError::InvalidValue));
                break;
            case dtm::WriteAnswer::StoredGood:
            case dtm::WriteAnswer::StoredBad: {
                Variant back;
                Bstr xml;
                if (SUCCEEDED(GetParameterValue(Variant(*id), back.Out()))) ToFdtVariantXml(back, xml.Out());
                text += dtm::ItemElement(itemId, Now(), facts.stored, Text(xml.get()));
                break;
            }
            }
        }
        text += dtm::kItemListTail;
        return PutText(text, result);
    });
}

// ------------------------------------------------------------ device items

namespace {

constexpr ULONG kDeviceItem = 0x1000;

}  // namespace

STDMETHODIMP CHART_DezaZOR::SdaItemListRequest(BSTR invokeId) {
    return com::ComGuard([&]() -> HRESULT {
        const std::wstring list = ItemInfoList(Parameters(), kDeviceItem);
        ComPtr<IFdtSdaCallback> callback;
        if (!frame_.Container() || FAILED(callback.QueryFrom(frame_.Container())) || !callback) return S_OK;
        return callback->OnItemListResponse(invokeId, Bstr(std::wstring_view(list)));
    });
}

STDMETHODIMP CHART_DezaZOR::SdaReadRequest(VARIANT request) { return SdaRequest(request, false); }
STDMETHODIMP CHART_DezaZOR::SdaWriteRequest(VARIANT request) { return SdaRequest(request, true); }

// A read or write of device items: online first, then every item through
// the device paths; the frame always gets an answer, a bad item answered
// "invalidValue".
HRESULT CHART_DezaZOR::SdaRequest(const VARIANT& request, bool write) {
    return com::ComGuard([&]() -> HRESULT {
        SqxFDT_InstanceDataRequest data;
        if (!data.FromVariant(request) || !data.document || SysStringLen(data.document) == 0) return S_FALSE;
        if (life_.UserLevel() < 1 || (write && life_.UserLevel() <= 1)) return S_FALSE;
        if (life_.State() != dtm::kStateCommunicationSet && life_.State() != dtm::kStateGoingOnline && life_.State() != dtm::kStateOnline) return S_FALSE;
        if (GoOnlineForRequest() != S_OK || life_.State() != dtm::kStateOnline) return S_FALSE;

        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (LoadXMLDocument(data.document, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
        ComPtr<IXMLDOMNodeList> nodes;
        if (doc->selectNodes(Bstr(write ? L"//DtmItem" : L"//DtmItemSelection"), nodes.Out()) != S_OK || !nodes)
            return S_FALSE;
        ComPtr<IqxFdtParameterValidation> validation;
        validation.QueryFrom(ControllingUnknown());
        IqxFdtParameterHandler4* handler = this;
        std::wstring text = dtm::kItemListHead;
        LONG count = 0;
        nodes->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IXMLDOMNode> node;
            if (nodes->get_item(i, node.Out()) != S_OK || !node) continue;
            const auto id = ItemId(node.get());
            if (!id) continue;
            ParInfo info;
            const bool found = SUCCEEDED(GetParameterFields(*id, 0x4000 | 0x200000, &info));
            // The device value after a successful device read.
            auto readBack = [&](std::wstring& value) {
                VARIANT_BOOL done = VARIANT_FALSE;
                if (FAILED(handler->ReadParameterFromDevice(Variant(*id), &done)) || done != VARIANT_TRUE) return false;
                ParInfo now;
                Bstr xml;
                if (FAILED(GetParameterFields(*id, 0x4000 | 0x200000, &now)) ||
                    FAILED(ToFdtVariantXml(now.deviceValue, xml.Out())))
                    return false;
                info.flags = now.flags;
                value = Text(xml.get());
                return true;
            };
            std::wstring value;
            bool answered = false;
            bool unreadable = false;  // a value of no known fdt:Variant type
            if (found && !write && (info.flags & kReadable)) {
                answered = readBack(value);
            } else if (found && write) {
                ComPtr<IXMLDOMNode> variant;
                Variant wanted;
                const bool hasVariant = node->selectSingleNode(Bstr(L"./fdt:Variant"), variant.Out()) == S_OK && variant;
                unreadable = hasVariant && FromFdtVariantXml(variant.get(), wanted.Out()) != S_OK;
                bool writable = (info.flags & kWritableItem) != 0 && hasVariant && !unreadable;
                LONG status = 0;
                if (writable && validation &&
                    SUCCEEDED(validation->ValidateParameter(Variant(*id), wanted, &status)) && (status & kInvalid))
                    writable = false;
                VARIANT_BOOL done = VARIANT_FALSE;
                if (writable && SUCCEEDED(handler->WriteParameterToDevice(Variant(*id), wanted, &done)) &&
                    done == VARIANT_TRUE)
                    answered = readBack(value);
            }
            const bool good = !unreadable && !(answered && (info.flags & kInvalid));
            text += dtm::ItemElement(static_cast<int>(*id), Now(), good,
                                     answered ? value : dtm::ItemErrorElement(dtm::ItemError::InvalidValue));
        }
        text += dtm::kItemListTail;
        ComPtr<IFdtSdaCallback> callback;
        if (!frame_.Container() || FAILED(callback.QueryFrom(frame_.Container())) || !callback) return S_OK;
        const Bstr answer{std::wstring_view(text)};
        return write ? callback->OnWriteResponse(data.invokeId, answer) : callback->OnReadResponse(data.invokeId, answer);
    });
}
