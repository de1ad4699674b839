// The channel container's texts: channel class texts, the ChannelCollection
// document that carries channel changes between DTM instances, and the FDT
// channel references.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace dtm {

// HART_Channel, the one channel class the container creates.
inline constexpr GUID kChannelClsid = {0x20BCAFD1, 0x1A79, 0x421F, {0xAB, 0x3F, 0x98, 0xEC, 0xF9, 0x17, 0x52, 0x5B}};
inline constexpr wchar_t kDefaultChannelId[] = L"qx VKT - HART Channel";
extern const wchar_t kDefaultChannelInformation[];

// Upper-case groups of 8, 4, 4, 4 and 12 hexadecimal digits, no braces.
std::wstring FormatChannelClsid(const GUID& clsid);
// The same form back (either case); HRESULT_FROM_WIN32(RPC_S_INVALID_STRING_UUID)
// for anything else.
HRESULT ParseChannelClsid(const wchar_t* text, GUID* clsid);
// S_OK for the system's channel class; CLASS_E_CLASSNOTAVAILABLE for any
// other class, which is never created.
HRESULT CheckChannelClass(const GUID& clsid);

struct ChannelCollectionItem {
    std::wstring id;
    std::wstring clsid;       // text form
    std::wstring parameters;  // the channel's exported PARAMETERS element, may be empty
};
// "<ChannelCollection> ... </ChannelCollection> " with each id escaped.
HRESULT WriteChannelCollection(const std::vector<ChannelCollectionItem>& items, std::wstring& document);

struct ChannelCollectionNode {
    std::wstring name;
    std::wstring clsid;
    bool hasParameters = false;
    std::wstring parameters;  // the PARAMETERS child's XML
};
// The Channel elements of the document in document order; elements without
// a name or clsid attribute are left out. E_FAIL for a document that does not
// parse or declares a document type.
HRESULT ReadChannelCollection(const wchar_t* document, std::vector<ChannelCollectionNode>& nodes);

// The channels the DTM serves: the one HART channel.
inline constexpr std::size_t kMaxChannels = 1;
// S_OK when the DTM can serve the collection the document names: 1 to
// kMaxChannels distinct names, each of the system's channel class (class texts
// compared as GUIDs); E_INVALIDARG otherwise.
HRESULT CheckChannelCollection(const std::vector<ChannelCollectionNode>& nodes);

struct ChannelKey {
    std::wstring id;
    std::wstring clsid;  // text form
};
// The present channels that no Channel element names with the same id and
// class (the class texts compared as GUIDs), in list order (compared in code, never through a query built
// from the ids).
std::vector<std::wstring> ChannelsMissingFrom(const std::vector<ChannelKey>& present,
                                              const std::vector<ChannelCollectionNode>& nodes);

struct ChannelReferenceItem {
    std::wstring id;
    std::wstring information;  // fdt:ChannelInformation, used with an FDT 1.2.1 frame
};
// "<fdt:ChannelReferences> ... </fdt:ChannelReferences>"; empty for no channels.
HRESULT WriteChannelReferences(const std::vector<ChannelReferenceItem>& items, bool fdt121Frame,
                               std::wstring& references);

struct ModuleChannelItem {
    ChannelReferenceItem reference;
    long module = -1;  // the channel's module; negative for none
};
// The references of the channels without a module (as WriteChannelReferences)
// and the internal topology with one block per module in module order; an
// empty topology when no channel belongs to a module.
HRESULT WriteChannelTopology(const std::vector<ModuleChannelItem>& items, bool fdt121Frame, std::wstring& references,
                             std::wstring& topology);

}  // namespace dtm
