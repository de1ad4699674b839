/*
 * Serves the frame's item requests, on the DTM's own parameters (ItemList, Read, Write) and on the
 * connected device (SdaItemList, SdaAnswer). A request document is parsed by ForEachNode, which
 * hands over one node at a time, and each lambda appends its answer element to a text between a
 * fixed head and tail. The instance methods return that text, while the device methods send it to
 * the frame's SDA callback. Write takes the DTM lock for its whole run; the device methods take
 * none here.
 */
#include "DtmItems.h"

#include <optional>

#include "Enumeration.h"
#include "ItemDocuments.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "com/VariantChange.h"

namespace dtm {

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

// These two are tested on a parameter's optionWord and decide which item list it appears in.
constexpr ULONG kInstanceItem = 0x2000, kDeviceItem = 0x1000;
// These are tested on a parameter's flags, kInvalid also on the status of a validation. Write goes
// by kWritable, whereas SdaAnswer goes by kWritableItem, so a parameter can be writable in one and
// not in the other.
constexpr ULONG kReadable = 0x10, kWritableItem = 0x20, kWritable = 0x01, kInvalid = 0x04;

// Takes the length from the BSTR, so embedded nulls are kept; a null BSTR gives an empty text.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The current UTC time as an item time stamp.
std::wstring Now() {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    return FormatTimeStamp({t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond});
}

// The value element of a range bound; nullopt for a type without one.
std::optional<std::wstring> DataElement(const VARIANT& v) {
    switch (v.vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_DATE: {
        Variant text;
        // The API takes a non-const source but does not change it when the destination is another
        // variant, hence the cast.
        if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&v), VARIANT_NOVALUEPROP, VT_BSTR))) return std::nullopt;
        return v.vt == VT_DATE ? TimeDataElement(Text(text.bstrVal)) : NumberDataElement(Text(text.bstrVal));
    }
    case VT_BSTR:
        return StringDataElement(Text(v.bstrVal));
    case VT_ARRAY | VT_UI1: {
        Bstr hex;
        if (FAILED(ByteArrayToHexString(const_cast<VARIANT*>(&v), hex.Out(), true))) return std::nullopt;
        return StringDataElement(Text(hex.get()));
    }
    default:
        return std::nullopt;
    }
}

// Bounds of different types differ even at equal value: VT_I4 5 is not the same as VT_R8 5.0. Two
// VT_NULL bounds are handled first because VarCmp answers VARCMP_NULL for them, not VARCMP_EQ.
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

// Tells an item without an id from one whose id is not a number. Read and Write skip the first and
// answer the second under the id -1.
bool HasIdText(IXMLDOMNode* node) {
    Bstr text;
    return GetXMLNodeString(text.Out(), node, L"@fdt:id") == S_OK && text;
}

HRESULT PutText(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Runs each for every node at path in a document from the frame, parsed as
// the DTM parses documents; false when it does not parse or the path cannot
// be selected.
template <class Each>
bool ForEachNode(ItemsHost& host, BSTR document, const wchar_t* path, Each each) {
    ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (host.ParseDocument(document, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return false;
    ComPtr<IXMLDOMNodeList> nodes;
    if (doc->selectNodes(Bstr(path), nodes.Out()) != S_OK || !nodes) return false;
    LONG count = 0;
    nodes->get_length(&count);
    // An empty list still counts as success, so a request without items is answered with head and
    // tail alone.
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> node;
        if (nodes->get_item(i, node.Out()) == S_OK && node) each(node.get());
    }
    return true;
}

}  // namespace

namespace {

// The unit description of an item: the number word names the unit as a text,
// or as the id of the parameter that holds it: an instance item is referred
// to, a text parameter gives its value, an enumeration its current entry.
std::wstring UnitDescription(const CParamCollection& parameters, const ParInfo& p) {
    // A unit given as text, or not taken from an entry list, carries the index 0.
    if (p.numberWord.vt == VT_BSTR) return UnitEnumerator(0, Text(p.numberWord.bstrVal));
    if (p.numberWord.vt != VT_UI4) return {};
    const auto found = parameters.m_map.find(p.numberWord.ulVal);
    if (found == parameters.m_map.end()) return {};
    const ParInfo& unit = found->second;
    // This test comes first, so a text or enumeration parameter that is also an instance item is
    // referred to and its value is not copied.
    if (unit.optionWord & kInstanceItem) return UnitReference(static_cast<int>(found->first));
    if (unit.valueType == VT_BSTR)
        return UnitEnumerator(0, unit.value.vt == VT_BSTR ? Text(unit.value.bstrVal) : std::wstring());
    if (unit.checkKind != 1) return {};
    Variant number;
    // Entries are looked up by a long, so the value is converted first. A value that does not
    // convert or matches no entry leaves the item without a unit.
    if (FAILED(com::ChangeType(number.Out(), &unit.value, 0, VT_I4))) return {};
    ULONG index = 0;
    Bstr text;
    if (!FindEnumerationEntryByValue(unit.enumList, number.lVal, &index, text.Out())) return {};
    return UnitEnumerator(static_cast<int>(index), Text(text.get()));
}

// The item-info list of the parameters whose item flags hold itemBit; the
// second level word holds a parameter's item kinds.
std::wstring ItemInfoList(const CParamCollection& parameters, ULONG itemBit) {
    std::wstring text = kItemInfoListHead;
    for (const auto& [id, p] : parameters.m_map) {
        if ((p.optionWord & itemBit) == 0) continue;
        ItemInfo item;
        item.id = static_cast<int>(id);
        item.name = Text(p.name);
        item.type = p.valueType;
        item.descriptor = Text(p.description);
        item.flags = p.flags;
        item.itemKinds = p.secondLevel;
        item.unit = UnitDescription(parameters, p);
        // Equal limits mean no range: 0 and 0 or two nulls write nothing, while 0 and 100 go on to
        // be written. Check kinds 1 and 2 never get a range.
        if (p.checkKind != 1 && p.checkKind != 2 && !SameBound(p.lowerLimit, p.upperLimit)) {
            const auto lower = DataElement(p.lowerLimit), upper = DataElement(p.upperLimit);
            // Both bounds are written or neither, so one that has no element form removes the
            // other too.
            if (lower && upper) {
                item.lower = *lower;
                item.upper = *upper;
            }
        }
        if (const auto element = DtmItemInfoElement(item)) text += *element;
    }
    text += kItemInfoListTail;
    return text;
}

}  // namespace

HRESULT DtmItems::ItemList(BSTR* itemList) { return PutText(ItemInfoList(host_.Parameters(), kInstanceItem), itemList); }

// Answers each selected item from the parameter map without asking the device. An unknown or
// unreadable parameter gets the InvalidValue element in place of its value, so the frame still
// sees an answer for it. An unparsed selection returns S_FALSE and leaves the output untouched.
HRESULT DtmItems::Read(BSTR selection, BSTR* itemList) {
    std::wstring text = kItemListHead;
    const bool parsed = ForEachNode(host_, selection, L"//DtmItemSelection", [&](IXMLDOMNode* node) {
        if (!HasIdText(node)) return;
        const auto id = ItemId(node);
        auto found = id ? host_.Parameters().m_map.find(*id) : host_.Parameters().m_map.end();
        const bool readable = found != host_.Parameters().m_map.end() && (found->second.flags & kReadable) != 0;
        std::wstring value = ItemErrorElement(ItemError::InvalidValue);
        bool good = true;
        if (readable) {
            Bstr xml;
            value = SUCCEEDED(host_.ToFdtVariantXml(found->second.value, xml.Out())) ? Text(xml.get()) : std::wstring();
            // Flags of 0x14 hold 0x10 and 0x04: the value is given but marked as not good.
            good = (found->second.flags & kInvalid) == 0;
        }
        text += ItemElement(id ? static_cast<int>(*id) : -1, Now(), good, value);
    });
    if (!parsed) return S_FALSE;
    text += kItemListTail;
    return PutText(text, itemList);
}

// Collects facts about each item in an order where a later step runs only if the earlier ones
// allow it, then lets AnswerForWrite choose the answer. One refused item does not stop the ones
// after it.
HRESULT DtmItems::Write(BSTR itemList, BSTR* result) {
    // Comes before the guard below, so a failed lock is not released.
    if (FAILED(com::ComGuard([&] { return lock_.Lock(true); }))) return S_FALSE;
    // Every path gives the lock count back.
    struct Count {
        DtmLock& lock;
        ~Count() {
            com::ComGuard([&] { return lock.Release(); });
        }
    } count{lock_};
    ComPtr<IqxFdtParameterValidation> validation;
    validation.QueryFrom(host_.Own());
    std::wstring text = kItemListHead;
    const bool parsed = ForEachNode(host_, itemList, L"//DtmItem", [&](IXMLDOMNode* node) {
        if (!HasIdText(node)) return;
        WriteItemFacts facts;
        // Lock may return without failing and still not hold the lock, so this is asked for every
        // item and decides whether its value is read at all.
        facts.locked = lock_.Locked();
        const auto id = ItemId(node);
        facts.idValid = id.has_value();
        auto found = id ? host_.Parameters().m_map.find(*id) : host_.Parameters().m_map.end();
        facts.parameterFound = found != host_.Parameters().m_map.end();
        ComPtr<IXMLDOMNode> variant;
        facts.hasVariant = node->selectSingleNode(Bstr(L"./fdt:Variant"), variant.Out()) == S_OK && variant;
        Variant value;
        if (facts.locked && facts.parameterFound && facts.hasVariant)
            facts.variantRead = host_.FromFdtVariantXml(variant.get(), value.Out()) == S_OK;
        if (facts.locked && facts.idValid && facts.parameterFound && facts.variantRead) {
            facts.writable = (found->second.flags & kWritable) != 0;
            LONG status = 0;
            // Only a validation that succeeds and reports kInvalid refuses the value: a status of
            // 0x05 does, 0x01 does not. Without the interface, or when the call fails, the
            // writable flag alone decides.
            if (facts.writable && validation &&
                SUCCEEDED(validation->ValidateParameter(Variant(*id), value, &status)) && (status & kInvalid))
                facts.writable = false;
            if (facts.writable) facts.stored = SUCCEEDED(host_.SetParameterValue(*id, value));
        }
        const int itemId = id ? static_cast<int>(*id) : -1;
        Bstr requestTime;
        GetXMLNodeString(requestTime.Out(), node, L"./TimeStamp/@fdt:time");
        // The NoLock and InvalidRequest answers carry the time stamp of the request; the other
        // answers carry the current time.
        switch (AnswerForWrite(facts)) {
        case WriteAnswer::NoLock:
            text += ItemElement(itemId, Text(requestTime.get()), false,
                                     ItemErrorElement(ItemError::NoLock));
            break;
        case WriteAnswer::InvalidRequest:
            text += ItemElement(itemId, Text(requestTime.get()), false,
                                     ItemErrorElement(ItemError::InvalidValue));
            break;
        case WriteAnswer::NotWritable:
            text += ItemElement(itemId, Now(), true, ItemErrorElement(ItemError::InvalidValue));
            break;
        case WriteAnswer::StoredGood:
        case WriteAnswer::StoredBad: {
            // The answer holds the value read back from the parameter, not the one requested, so
            // the frame sees what is really kept even when storing failed. The id is used
            // unchecked here, so these two answers must be given only for a valid id.
            Variant back;
            Bstr xml;
            if (SUCCEEDED(host_.GetParameterValue(*id, back.Out()))) host_.ToFdtVariantXml(back, xml.Out());
            text += ItemElement(itemId, Now(), facts.stored, Text(xml.get()));
            break;
        }
        }
    });
    if (!parsed) return S_FALSE;
    text += kItemListTail;
    return PutText(text, result);
}

HRESULT DtmItems::SdaItemList(BSTR invokeId) {
    const std::wstring list = ItemInfoList(host_.Parameters(), kDeviceItem);
    auto callback = frame_.Service<IFdtSdaCallback>();
    // Without the callback there is nobody to answer; the list is dropped and the call still
    // succeeds.
    if (!callback) return S_OK;
    return callback->OnItemListResponse(invokeId, Bstr(std::wstring_view(list)));
}

// Handles device reads and writes in one loop. Both answer with a value freshly read from the
// device, a write only after it went through; otherwise the item gets the InvalidValue element.
// The result goes to the callback together with the invoke id, by which the frame matches it to
// its request.
HRESULT DtmItems::SdaAnswer(BSTR invokeId, BSTR document, bool write) {
    ComPtr<IqxFdtParameterValidation> validation;
    validation.QueryFrom(host_.Own());
    std::wstring text = kItemListHead;
    const wchar_t* path = write ? L"//DtmItem" : L"//DtmItemSelection";
    const bool parsed = ForEachNode(host_, document, path, [&](IXMLDOMNode* node) {
        const auto id = ItemId(node);
        // Unlike in Read and Write, an id that is not a number gets no answer element.
        if (!id) return;
        ParInfo info;
        const bool found = SUCCEEDED(host_.GetParameterFields(*id, 0x4000 | 0x200000, &info));
        // The device value after a successful device read.
        auto readBack = [&](std::wstring& value) {
            VARIANT_BOOL done = VARIANT_FALSE;
            // A call that succeeds without setting done has read nothing, so both are checked
            // here, and likewise after the device write.
            if (FAILED(host_.ReadFromDevice(*id, &done)) || done != VARIANT_TRUE) return false;
            ParInfo now;
            Bstr xml;
            if (FAILED(host_.GetParameterFields(*id, 0x4000 | 0x200000, &now)) ||
                FAILED(host_.ToFdtVariantXml(now.deviceValue, xml.Out())))
                return false;
            // The flags are renewed with the value, since the good mark below must describe the
            // state after the device read.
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
            unreadable = hasVariant && host_.FromFdtVariantXml(variant.get(), wanted.Out()) != S_OK;
            // A variant that is missing or unreadable keeps the device from being written.
            bool writable = (info.flags & kWritableItem) != 0 && hasVariant && !unreadable;
            LONG status = 0;
            if (writable && validation &&
                SUCCEEDED(validation->ValidateParameter(Variant(*id), wanted, &status)) && (status & kInvalid))
                writable = false;
            VARIANT_BOOL done = VARIANT_FALSE;
            if (writable && SUCCEEDED(host_.WriteToDevice(*id, wanted, &done)) &&
                done == VARIANT_TRUE)
                answered = readBack(value);
        }
        // Not good in two cases: the request's value could not be read, or the device answered and
        // the renewed flags hold kInvalid.
        const bool good = !unreadable && !(answered && (info.flags & kInvalid));
        text += ItemElement(static_cast<int>(*id), Now(), good,
                                 answered ? value : ItemErrorElement(ItemError::InvalidValue));
    });
    // The callback is not called for a document that does not parse; S_FALSE is the only sign of
    // it.
    if (!parsed) return S_FALSE;
    text += kItemListTail;
    auto callback = frame_.Service<IFdtSdaCallback>();
    if (!callback) return S_OK;
    const Bstr answer{std::wstring_view(text)};
    return write ? callback->OnWriteResponse(invokeId, answer) : callback->OnReadResponse(invokeId, answer);
}

}  // namespace dtm
