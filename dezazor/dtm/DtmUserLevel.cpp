/*
 * Turns the user information given to Config into a user level and lets that level decide which
 * parameters may be written. NoteDefined records the writable bits as defined, and SetLevel
 * combines that record with the level, so the record has to be taken before SetLevel first changes
 * the bits. Config runs ConfigBase for the level, the state change and the validation, then
 * applies model, picture and tag from the kept device-type element.
 */
#include "DtmUserLevel.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CqxFDT_ParameterHandlerImplCore.h"
#include "DtmDocuments.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"

namespace dtm {

// Bit 0 of the flags is the writable bit that SetLevel rewrites; a call after SetLevel would
// record the level's result as if it were the definition.
void DtmUserLevel::NoteDefined() {
    definedWritable_.clear();
    for (const auto& entry : host_.Parameters().m_map)
        definedWritable_[entry.first] = (entry.second.flags & 0x1) != 0;
}

// The user-information call with the device-type model of this DTM.
HRESULT DtmUserLevel::Config(BSTR userInformation, VARIANT_BOOL* result) {
    // The kept element may lack the declaration of its prefix (an
    // element's XML text need not repeat its ancestors' declarations).
    com::ComPtr<IXMLDOMDocument2> deviceType;
    // A text that does not parse only leaves deviceType null: ApplyDeviceTypeModel then does
    // nothing, and Config can still succeed.
    if (storage_.DeviceType()) {
        const std::wstring wrapped = L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                                     std::wstring(storage_.DeviceType(), SysStringLen(storage_.DeviceType())) +
                                     L"</FDT>";
        VARIANT_BOOL parsed = VARIANT_FALSE;
        if (FAILED(LoadPlainXMLDocument(wrapped.c_str(), deviceType.Out(), &parsed)) || parsed != VARIANT_TRUE)
            deviceType = nullptr;
    }
    HRESULT hr = ConfigBase(userInformation, result);
    // ConfigBase refuses with S_FALSE, which a SUCCEEDED test would let through, so the comparison
    // is with S_OK itself.
    if (hr != S_OK) return hr;
    ApplyDeviceTypeModel(deviceType.get());
    return S_OK;
}

HRESULT DtmUserLevel::ConfigBase(BSTR userInformation, VARIANT_BOOL* result) {
    *result = VARIANT_FALSE;
    // Config is taken only in state 7, and a successful run asks the host for state 8 below.
    if (userInformation == nullptr || life_.State() != 7) return S_FALSE;
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (host_.ParseDocument(userInformation, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
    life_.SetUserInformation(com::Bstr::CopyOf(userInformation));
    com::Variant level;
    if (GetXMLNodeValue(doc.get(), L"*/FDTUserInformation/@userLevel", &level, VT_BSTR) != S_OK) return S_FALSE;
    if (FAILED(SetLevel(level))) return S_FALSE;
    host_.SetDtmState(8);
    host_.EvaluateRelations();
    // Each parameter's invalid flag follows a validation of its value.
    for (const auto& [id, info] : host_.Parameters().m_map) {
        LONG status = 0;
        com::Variant value(info.value);
        // A parameter whose validation fails keeps the flag it has; the others are written only
        // when the flag really changes.
        if (FAILED(host_.ValidateParameter(id, value, &status))) continue;
        const bool invalid = (status & paramhandler::kFlagInvalid) != 0;
        if (invalid != ((info.flags & paramhandler::kFlagInvalid) != 0)) {
            host_.SetParameterFlags(id, invalid ? (info.flags | paramhandler::kFlagInvalid)
                                                : (info.flags & ~paramhandler::kFlagInvalid));
        }
    }
    // The channels of a loaded DTM refresh their child lists.
    if (storage_.LoadedFromStorage()) host_.BroadcastChannelEvent(9991, com::Variant());
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmUserLevel::SetLevel(const VARIANT& text) {
    if (text.vt != VT_BSTR) return E_INVALIDARG;
    static constexpr std::pair<const wchar_t*, ULONG> kLevels[] = {
        {L"observer", 1}, {L"operator", 2}, {L"maintenance", 4}, {L"planningEngineer", 8}};
    const std::wstring_view name(text.bstrVal ? text.bstrVal : L"");
    // An unknown level gives the lowest rights, whatever an earlier session set.
    ULONG level = 1;
    for (const auto& [levelName, value] : kLevels) {
        // The match is exact and case-sensitive: "operator" gives 2, while "Operator" stays at 1.
        if (name == levelName) level = value;
    }
    life_.SetUserLevel(level);
    // The writable bit follows the level both ways, from what the
    // parameter's definition allows: a level of an earlier session, saved
    // with the data set, never sticks.
    std::vector<ULONG> ids;
    // The ids are copied first so that no iterator into the parameter map is held while
    // SetParameterFields writes.
    for (const auto& entry : host_.Parameters().m_map) ids.push_back(entry.first);
    for (ULONG id : ids) {
        ParInfo info;
        HRESULT hr = host_.GetParameterFields(id, 0x4000 | 0x400, &info);
        if (FAILED(hr)) return hr;
        auto defined = definedWritable_.find(id);
        // A parameter without a record counts as writable by definition. With flags 0x71 and
        // access level 2, an observer (1) gets 0x70 and an operator (2) gets 0x71.
        const bool writable =
            (defined == definedWritable_.end() || defined->second) && life_.UserLevel() >= info.accessLevel;
        info.flags = writable ? (info.flags | 1ul) : (info.flags & ~1ul);
        hr = host_.SetParameterFields(id, 0x4000, info);
        // Parameters handled before a failure keep their new bit, event 9988 is not sent, and
        // ConfigBase answers S_FALSE.
        if (FAILED(hr)) return hr;
    }
    host_.BroadcastChannelEvent(9988, com::Variant(static_cast<unsigned long>(life_.UserLevel())));
    return S_OK;
}

void DtmUserLevel::ApplyDeviceTypeModel(IXMLDOMDocument2* deviceType) {
    IXMLDOMDocument2* translation = host_.TranslationDocument();
    if (deviceType == nullptr || translation == nullptr) return;
    com::Bstr name;
    if (GetXMLNodeString(name.Out(), deviceType, L"FDT/fdt:DtmDeviceType/fdt:VersionInformation/@name") != S_OK ||
        !name)
        return;
    const wchar_t* picture = nullptr;
    for (const DeviceType& type : AllDeviceTypes()) {
        if (name.View() == type.name) {
            host_.SetDeviceModel(type.model);
            picture = type.picture;
        }
    }
    // Without a matching device type the translation document stays as it is; with one, only
    // locale nodes that already exist get the picture.
    if (picture != nullptr) {
        for (const wchar_t* code : {L"en", L"de"}) {
            std::wstring path =
                std::wstring(L"localization/StringList/IdentCtrl_DeviceImage/locale[@code='") + code + L"']";
            com::ComPtr<IXMLDOMNode> node;
            if (translation->selectSingleNode(com::Bstr(path.c_str()), node.Out()) == S_OK && node)
                node->put_text(com::Bstr(picture));
        }
    }
    // A loaded data set keeps its own tag. Otherwise the device name becomes the tag even when no
    // entry of AllDeviceTypes matched it.
    if (!name.View().empty() && !storage_.LoadedFromStorage()) {
        com::Variant tag;
        tag.vt = VT_BSTR;
        tag.bstrVal = com::Bstr::Copy(name);
        host_.SetTagQuietly(tag);
    }
}

}  // namespace dtm
