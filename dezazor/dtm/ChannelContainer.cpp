/*
 * Manages a DTM's channels: creating, attaching, starting, saving, loading and releasing them.
 * entries_ holds the descriptive data of each channel and collection_ holds the objects under the
 * same ids, so the two must change together. Creation runs through CreateChannel, AttachChannel
 * then ties an object to the DTM, and ChannelObject leads from an entry back to its object.
 * BaseChannels needs both lists, so DetachChannels has to run before either is dropped. owner_
 * supplies the DTM state, the frame, the language and the system tag that decide what a call may
 * do.
 */
#include "ChannelContainer.h"

#include "ChannelCollection.h"
#include "ChannelDocuments.h"
#include "../contract/DtmChannelContract.h"
#include "DtmStates.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Variant.h"

namespace dtm {

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

using namespace contract::channel_event;

// The ATL stream forms of a BSTR and of a numeric VARIANT.
HRESULT WriteAll(IStream* s, const void* data, ULONG size) {
    ULONG written = 0;
    HRESULT hr = s->Write(data, size, &written);
    if (FAILED(hr)) return hr;
    // Write can succeed with fewer bytes stored, so the count is checked as well as the result.
    return written == size ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT ReadAll(IStream* s, void* data, ULONG size) {
    ULONG read = 0;
    HRESULT hr = s->Read(data, size, &read);
    if (FAILED(hr)) return hr;
    // Reading past the end of a stream can also return a success code; only the byte count reveals
    // it.
    return read == size ? S_OK : E_FAIL;
}

// The stored length is in bytes and includes the terminating zero: "AB" is written as 6 followed
// by 6 bytes. A null BSTR is a lone 0, while an empty but non-null one is a 2 and the terminator.
HRESULT WriteText(IStream* s, BSTR text) {
    ULONG bytes = text == nullptr ? 0 : (SysStringLen(text) + 1) * sizeof(wchar_t);
    HRESULT hr = WriteAll(s, &bytes, sizeof bytes);
    if (FAILED(hr) || bytes == 0) return hr;
    return WriteAll(s, text, bytes);
}

HRESULT ReadText(IStream* s, Bstr& text) {
    ULONG bytes = 0;
    HRESULT hr = ReadAll(s, &bytes, sizeof bytes);
    if (FAILED(hr)) return hr;
    text.Reset();
    if (bytes == 0) return S_OK;
    // Refuses odd lengths and anything above 1,048,576 bytes before memory is allocated. What
    // remains is at least 2, so the subtraction below cannot wrap: 6 bytes give a length of 2.
    if (bytes % sizeof(wchar_t) != 0 || bytes > 0x100000) return E_FAIL;
    const UINT length = bytes / sizeof(wchar_t) - 1;
    BSTR b = SysAllocStringLen(nullptr, length);
    if (b == nullptr) return E_OUTOFMEMORY;
    // text takes ownership before the reads that can fail, so the early returns do not leak the
    // string.
    text.Attach(b);
    hr = ReadAll(s, b, length * sizeof(wchar_t));
    if (FAILED(hr)) return hr;
    wchar_t end = 0;
    hr = ReadAll(s, &end, sizeof end);
    if (FAILED(hr)) return hr;
    // The terminator is read separately and must be zero; otherwise the length and the text do not
    // belong together.
    return end == 0 ? S_OK : E_FAIL;
}

// Writes the 2-byte type and then 4 bytes of value, so vt must be a 32-bit type for ReadNumber to
// consume the same number of bytes.
HRESULT WriteNumber(IStream* s, VARTYPE vt, ULONG value) {
    HRESULT hr = WriteAll(s, &vt, sizeof vt);
    if (FAILED(hr)) return hr;
    return WriteAll(s, &value, sizeof value);
}

// Any stored numeric VARIANT, as a 32-bit number.
HRESULT ReadNumber(IStream* s, LONG& value) {
    VARTYPE vt = VT_EMPTY;
    HRESULT hr = ReadAll(s, &vt, sizeof vt);
    if (FAILED(hr)) return hr;
    ULONG size = 0;
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        // These two types have no value bytes in the stream, so nothing more may be read.
        value = 0;
        return S_OK;
    case VT_I1:
    case VT_UI1:
        size = 1;
        break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        size = 2;
        break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
        size = 4;
        break;
    default:
        return E_FAIL;
    }
    // The bytes are joined with the lowest first. The signed types keep their sign: FF FF is -1 as
    // VT_I2 but 65535 as VT_UI2.
    BYTE raw[4] = {};
    hr = ReadAll(s, raw, size);
    if (FAILED(hr)) return hr;
    switch (vt) {
    case VT_I1:
        value = static_cast<signed char>(raw[0]);
        break;
    case VT_UI1:
        value = raw[0];
        break;
    case VT_I2:
    case VT_BOOL:
        value = static_cast<SHORT>(raw[0] | (raw[1] << 8));
        break;
    case VT_UI2:
        value = raw[0] | (raw[1] << 8);
        break;
    default:
        // The top byte is widened to ULONG before the shift to avoid signed overflow. A VT_UI4
        // above 0x7FFFFFFF comes out negative; LoadChannels casts the module number back to ULONG,
        // which restores it.
        value = static_cast<LONG>(raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<ULONG>(raw[3]) << 24));
        break;
    }
    return S_OK;
}

Variant Key(const std::wstring& id) {
    Variant key;
    key.vt = VT_BSTR;
    // Detach hands the string over to the VARIANT, which is then its single owner.
    key.bstrVal = Bstr(std::wstring_view(id)).Detach();
    return key;
}

std::wstring Text(BSTR b) { return std::wstring(b ? b : L"", SysStringLen(b)); }

}  // namespace

// Compares ids exactly, treats null as the empty id and returns -1 if there is no match. Callers
// must check for that before using the result as an index.
int ChannelContainer::Find(const wchar_t* channelId) const {
    const std::wstring id = channelId ? channelId : L"";
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].id == id) return static_cast<int>(i);
    return -1;
}

// Reaches the objects through entries_ and collection_, so it does nothing once either of them has
// been emptied.
void ChannelContainer::DetachChannels() {
    for (auto& base : BaseChannels()) base->SetParentDtm(nullptr);
    parented_ = false;
}

// Undoes a failed LoadChannels. The half-loaded channels are detached while the lists still
// describe them, then the kept lists go back. Only after that can BaseChannels find the former
// channels, which get their parent again if they had one.
void ChannelContainer::Restore(Kept& kept) {
    DetachChannels();
    entries_ = std::move(kept.entries);
    collection_ = std::move(kept.collection);
    if (kept.parented) {
        for (auto& base : BaseChannels()) base->SetParentDtm(owner_.ContainerOwnUnknown());
        parented_ = true;
    }
}

// Starts over with an empty list and collection. Existing channels are detached first, and if
// making the collection fails, the container stays empty.
HRESULT ChannelContainer::MakeCollection() {
    DetachChannels();
    collection_ = nullptr;
    entries_.clear();
    HRESULT hr = CChannelCollection::Make(collection_.Out());
    if (FAILED(hr)) return hr;
    return collection_ ? S_OK : E_FAIL;
}

HRESULT ChannelContainer::ChannelObject(size_t index, ComPtr<IUnknown>& object) {
    object = nullptr;
    // The range check also catches a -1 from Find that was cast to size_t, as can happen in
    // AddChannel.
    if (index >= entries_.size() || !collection_) return E_FAIL;
    ComPtr<IqxFdtCollection> items;
    if (FAILED(items.QueryFrom(collection_.get())) || !items) return E_FAIL;
    // The object is looked up by id and not by position, so entries_ and the collection need not
    // have the same order.
    Variant key = Key(entries_[index].id);
    ComPtr<IUnknown> item;
    if (FAILED(items->Item(&key, item.Out())) || !item) return E_FAIL;
    return object.QueryFrom(item.get());
}

// Returns a separate list, so a loop over it stays valid even if a channel's callback changes
// entries_. Objects without the base channel interface are left out.
std::vector<ComPtr<IqxFdtBaseChannel>> ChannelContainer::BaseChannels() {
    std::vector<ComPtr<IqxFdtBaseChannel>> channels;
    for (size_t i = 0; i < entries_.size(); ++i) {
        ComPtr<IUnknown> object;
        ComPtr<IqxFdtBaseChannel> base;
        if (SUCCEEDED(ChannelObject(i, object)) && SUCCEEDED(base.QueryFrom(object.get())) && base)
            channels.push_back(base);
    }
    return channels;
}

HRESULT ChannelContainer::CreateChannel(const std::wstring& channelId, const GUID& clsid, BSTR moduleData,
                                        ULONG moduleNumber, BSTR information, bool* created) {
    *created = false;
    // A known id is a success code with created left false, so callers must look at created and
    // not only at the result.
    if (Find(channelId.c_str()) >= 0) return S_FALSE;
    if (!collection_) return E_FAIL;
    // The class is checked before CoCreateInstance, so a refused class is not instantiated.
    HRESULT hr = CheckChannelClass(clsid);
    if (FAILED(hr)) {
        std::wstring text = L"Channel class " + FormatChannelClsid(clsid) + L" of channel \"" + channelId +
                            L"\" refused: only the HART channel is created.";
        owner_.ContainerTrace(text.c_str());
        return hr;
    }
    ComPtr<IUnknown> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.OutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IFdtChannel> channel;
    if (FAILED(channel.QueryFrom(object.get())) || !channel) return E_FAIL;
    ComPtr<IqxFdtCollection> items;
    if (FAILED(items.QueryFrom(collection_.get())) || !items) return E_FAIL;
    Variant key = Key(channelId);
    // The object goes into the collection first; if that fails, no entry without an object is left
    // in entries_.
    hr = items->Add(channel.get(), &key);
    if (FAILED(hr)) return hr;
    ChannelEntry entry;
    entry.id = channelId;
    entry.clsid = clsid;
    entry.moduleData = Bstr::CopyOf(moduleData);
    entry.moduleNumber = moduleNumber;
    entry.information = Bstr::CopyOf(information);
    entries_.push_back(std::move(entry));
    *created = true;
    return S_OK;
}

// Sets the parent, then the frame if there is one, then the id, and last sends the language event.
// S_OK alone does not mean success: attached stays false for an object without the base channel
// interface and for one that rejects the language event.
HRESULT ChannelContainer::AttachChannel(IUnknown* object, const std::wstring& channelId, bool* attached) {
    if (attached == nullptr || object == nullptr) return E_POINTER;
    *attached = false;
    if (channelId.empty()) return E_INVALIDARG;
    ComPtr<IqxFdtBaseChannel> base;
    if (FAILED(base.QueryFrom(object)) || !base) return S_OK;
    base->SetParentDtm(owner_.ContainerOwnUnknown());
    // Restore relies on this flag to know whether the channels had a parent.
    parented_ = true;
    if (IUnknown* frame = owner_.ContainerFrame()) base->SetFrame(frame);
    HRESULT hr = base->SetChannelId(Bstr(std::wstring_view(channelId)));
    if (FAILED(hr)) return hr;
    if (SUCCEEDED(base->OnChannelEvent(Variant(static_cast<LONG>(kLanguage)), Variant(static_cast<LONG>(owner_.ContainerLanguageId())))))
        *attached = true;
    return S_OK;
}

HRESULT ChannelContainer::GetChannels(IUnknown** channels) {
    const long state = owner_.ContainerDtmState();
    // The state is tested before the pointer, and S_FALSE returns without writing *channels.
    // StartChannels therefore still tests its pointer after a success code.
    if (!MethodAllowed(Method::GetChannels, state, false)) return S_FALSE;
    if (channels == nullptr) return E_POINTER;
    *channels = nullptr;
    if (!collection_) return E_UNEXPECTED;
    ComPtr<IFdtChannelCollection> collection;
    HRESULT hr = collection.QueryFrom(collection_.get());
    if (FAILED(hr)) return hr;
    *channels = collection.Detach();
    return S_OK;
}

// Bit 1 means that the id is known, bit 2 that the frame's topology lists child nodes under the
// channel. A known channel with two children gives 1 | 2 = 3, one without gives 1.
HRESULT ChannelContainer::QueryChannelFlags(BSTR channelId, LONG* flags) {
    if (flags == nullptr) return E_POINTER;
    *flags = 0;
    // An unknown id is answered with 0 before the frame is needed, so AddChannel can ask about a
    // new id without a topology.
    if (Find(channelId) < 0) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        Bstr tag;
        HRESULT hr = owner_.ContainerSystemTag(tag.Out());
        if (FAILED(hr)) return hr;
        ComPtr<IFdtTopology> topology;
        if (!owner_.ContainerFrame() || FAILED(topology.QueryFrom(owner_.ContainerFrame())) || !topology)
            return E_POINTER;
        LONG children = 0;
        // In this state the topology is not asked, so bit 2 stays clear.
        if (owner_.ContainerDtmState() != kStateEnvironmentSet) {
            const std::wstring path = contract::ChannelPath(Text(tag), Text(channelId));
            Bstr document;
            hr = topology->GetChildNodes(tag, Bstr(std::wstring_view(path)), document.Out());
            if (FAILED(hr)) return hr;
            ComPtr<IXMLDOMDocument2> doc;
            VARIANT_BOOL parsed = VARIANT_FALSE;
            if (FAILED(LoadPlainXMLDocument(document, doc.Out(), &parsed)) || parsed != VARIANT_TRUE) return E_FAIL;
            ComPtr<IXMLDOMNodeList> nodes;
            if (SUCCEEDED(doc->selectNodes(Bstr(L"FDT/DtmChildList/DtmSystemTagList/*"), nodes.Out())) && nodes)
                nodes->get_length(&children);
        }
        *flags = 1 | (children > 0 ? 2 : 0);
        return S_OK;
    });
}

HRESULT ChannelContainer::PrepareChannelsToRelease(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    // The first channel that fails or declines ends the loop, and the ones before it have already
    // been asked to prepare. With no channels the answer is yes.
    for (auto& base : BaseChannels()) {
        VARIANT_BOOL agreed = VARIANT_FALSE;
        HRESULT hr = base->PrepareToRelease(&agreed);
        if (FAILED(hr)) return hr;
        if (agreed != VARIANT_TRUE) return E_UNEXPECTED;
    }
    *ok = VARIANT_TRUE;
    return S_OK;
}

HRESULT ChannelContainer::AttachChannels(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        for (size_t i = 0; i < entries_.size(); ++i) {
            ComPtr<IUnknown> object;
            // An entry whose object cannot be reached is passed over, so one such channel does not
            // stop the others from being attached.
            if (FAILED(ChannelObject(i, object))) continue;
            bool attached = false;
            AttachChannel(object.get(), entries_[i].id, &attached);
            const ChannelEntry& e = entries_[i];
            ComPtr<IqxFdtModuleChannel> module;
            // Module data goes only to attached channels that have some stored: a non-empty text
            // or a number other than 0.
            if (attached && (SysStringLen(e.moduleData) > 0 || e.moduleNumber != 0) &&
                SUCCEEDED(module.QueryFrom(object.get())) && module)
                module->SetModuleData(e.moduleData, Variant(static_cast<unsigned long>(e.moduleNumber)));
        }
        // Sent after the loop, so that the channels hear of it only when all of them have been
        // through attachment.
        if (owner_.ContainerDtmState() > kStateInitialized) BroadcastChannelEvent(Variant(static_cast<LONG>(kChildren)), Variant());
        *ok = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT ChannelContainer::StartChannels() {
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IUnknown> channels;
        HRESULT hr = GetChannels(channels.Out());
        if (FAILED(hr)) return hr;
        // GetChannels can return S_FALSE with no collection when the DTM's state forbids the call.
        if (!channels) return E_UNEXPECTED;
        ComPtr<IFdtChannelCollection> collection;
        if (FAILED(collection.QueryFrom(channels.get())) || !collection) return E_FAIL;
        ComPtr<IUnknown> enumerator;
        hr = collection->GetEnumerator(enumerator.Out());
        if (FAILED(hr)) return hr;
        if (!enumerator) return E_FAIL;
        ComPtr<IEnumVARIANT> walk;
        if (FAILED(walk.QueryFrom(enumerator.get())) || !walk) return E_FAIL;
        hr = walk->Reset();
        if (FAILED(hr)) return hr;
        // A channel counts as started once it has taken its start event.
        int started = 0;
        for (;;) {
            Variant element;
            ULONG fetched = 0;
            // The end of the walk is S_FALSE, which is no failure, so the fetched count has to end
            // the loop.
            if (FAILED(walk->Next(1, element.Out(), &fetched)) || fetched == 0) break;
            ComPtr<IqxFdtBaseChannel> base;
            if (element.vt != VT_DISPATCH || FAILED(base.QueryFrom(element.pdispVal)) || !base) break;
            if (SUCCEEDED(base->InitChannel()) &&
                SUCCEEDED(base->PostChannelEvent(Variant(static_cast<LONG>(kStarted)), Variant())))
                ++started;
        }
        if (started == 0) owner_.ContainerTrace(L"No channel started: the DTM stays offline.");
        // One started channel is enough for success; an empty container fails.
        return started > 0 ? S_OK : E_FAIL;
    });
}

// A refusal by any channel comes back as an error from PrepareChannelsToRelease, and then all
// channels are kept. The lists are dropped only after full agreement, with detaching first because
// it needs them.
HRESULT ChannelContainer::ReleaseChannelObjects(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    HRESULT hr = PrepareChannelsToRelease(ok);
    if (FAILED(hr)) return hr;
    if (*ok == VARIANT_TRUE) {
        DetachChannels();
        entries_.clear();
        collection_ = nullptr;
    }
    return S_OK;
}

// The channels' answers are ignored, so one that rejects the event does not keep it from the rest.
HRESULT ChannelContainer::BroadcastChannelEvent(const VARIANT& id, const VARIANT& value) {
    for (auto& base : BaseChannels()) base->OnChannelEvent(id, value);
    return S_OK;
}

HRESULT ChannelContainer::GetChannel(VARIANT* key, IUnknown** channel) {
    if (channel == nullptr) return E_POINTER;
    *channel = nullptr;
    if (!collection_) return E_UNEXPECTED;
    ComPtr<IFdtChannelCollection> collection;
    HRESULT hr = collection.QueryFrom(collection_.get());
    if (FAILED(hr)) return hr;
    ComPtr<IqxFdtCollection> items;
    if (FAILED(items.QueryFrom(collection.get())) || !items) return E_FAIL;
    ComPtr<IUnknown> item;
    // Item accepts only text ids, so a numeric index fails here, unlike with GetItem on the
    // collection that GetChannels returns.
    hr = items->Item(key, item.Out());
    if (FAILED(hr)) return hr;
    if (!item) return E_FAIL;
    return item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(channel));
}

HRESULT ChannelContainer::CreateDefaultChannels(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        HRESULT hr = MakeCollection();
        if (FAILED(hr)) return hr;
        bool created = false;
        CreateChannel(kDefaultChannelId, kChannelClsid, nullptr, 0, Bstr(kDefaultChannelInformation), &created);
        // InitNew is the counterpart of the Load call in LoadChannels: a persistable object
        // receives one or the other.
        for (size_t i = 0; i < entries_.size(); ++i) {
            ComPtr<IUnknown> object;
            ComPtr<IPersistStreamInit> persist;
            if (SUCCEEDED(ChannelObject(i, object)) && SUCCEEDED(persist.QueryFrom(object.get())) && persist)
                persist->InitNew();
        }
        *ok = VARIANT_TRUE;
        return S_OK;
    });
}

// Writes the channel count, then one record per channel (id, class, module data, module number,
// information), then the channels' own data in the same order. LoadChannels reads exactly this
// sequence, so the two must be changed together.
HRESULT ChannelContainer::SaveChannels(IUnknown* stream, VARIANT_BOOL* ok) {
    ComPtr<IStream> s;
    if (stream == nullptr || FAILED(s.QueryFrom(stream)) || !s) return E_FAIL;
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        HRESULT hr = WriteNumber(s.get(), VT_I4, static_cast<ULONG>(entries_.size()));
        for (size_t i = 0; SUCCEEDED(hr) && i < entries_.size(); ++i) {
            const ChannelEntry& e = entries_[i];
            hr = WriteText(s.get(), Bstr(std::wstring_view(e.id)));
            if (SUCCEEDED(hr)) hr = WriteText(s.get(), Bstr(std::wstring_view(FormatChannelClsid(e.clsid))));
            if (SUCCEEDED(hr)) hr = WriteText(s.get(), e.moduleData);
            if (SUCCEEDED(hr)) hr = WriteNumber(s.get(), VT_UI4, e.moduleNumber);
            if (SUCCEEDED(hr)) hr = WriteText(s.get(), e.information);
        }
        if (FAILED(hr)) return hr;
        *ok = VARIANT_TRUE;
        // The channels' own data comes after all the records, because LoadChannels has to create
        // the objects before they can read it.
        for (size_t i = 0; i < entries_.size(); ++i) {
            ComPtr<IUnknown> object;
            ComPtr<IPersistStreamInit> persist;
            if (SUCCEEDED(ChannelObject(i, object)) && SUCCEEDED(persist.QueryFrom(object.get())) && persist)
                persist->Save(s.get(), TRUE);
        }
        return S_OK;
    });
}

HRESULT ChannelContainer::LoadChannels(IUnknown* stream, VARIANT_BOOL* ok) {
    ComPtr<IStream> s;
    if (stream == nullptr || FAILED(s.QueryFrom(stream)) || !s) return E_FAIL;
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    // The present channels are set aside so that a failed load can bring them back.
    Kept before = Keep();
    const HRESULT result = com::ComGuard([&]() -> HRESULT {
        HRESULT hr = MakeCollection();
        if (FAILED(hr)) return hr;
        LONG count = 0;
        hr = ReadNumber(s.get(), count);
        if (FAILED(hr)) return hr;
        // A count of 0 or less is a valid load that leaves the container empty.
        if (count <= 0) {
            *ok = VARIANT_TRUE;
            return S_OK;
        }
        for (LONG n = 0; n < count; ++n) {
            Bstr id, clsidText, moduleData, information;
            LONG moduleNumber = 0;
            hr = ReadText(s.get(), id);
            if (SUCCEEDED(hr)) hr = ReadText(s.get(), clsidText);
            if (SUCCEEDED(hr)) hr = ReadText(s.get(), moduleData);
            if (SUCCEEDED(hr)) hr = ReadNumber(s.get(), moduleNumber);
            if (SUCCEEDED(hr)) hr = ReadText(s.get(), information);
            if (FAILED(hr)) return hr;
            GUID clsid{};
            hr = ParseChannelClsid(clsidText, &clsid);
            if (FAILED(hr)) return hr;
            bool created = false;
            hr = CreateChannel(Text(id), clsid, moduleData, static_cast<ULONG>(moduleNumber), information, &created);
            if (FAILED(hr)) return hr;
            // Reached when the stream repeats an id: CreateChannel then returns S_FALSE, which the
            // test above lets through.
            if (!created) return E_FAIL;
        }
        // A channel that refuses its own data fails the load.
        for (size_t i = 0; i < entries_.size(); ++i) {
            ComPtr<IUnknown> object;
            ComPtr<IPersistStreamInit> persist;
            if (SUCCEEDED(ChannelObject(i, object)) && SUCCEEDED(persist.QueryFrom(object.get())) && persist) {
                hr = persist->Load(s.get());
                // S_FALSE counts as a refusal too and is turned into E_FAIL, since the caller
                // would otherwise take it for success.
                if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
            }
        }
        *ok = VARIANT_TRUE;
        return S_OK;
    });
    // ok becomes true only on the successful ways out, so this one test covers all early returns
    // above.
    if (*ok != VARIANT_TRUE) Restore(before);
    return result;
}

HRESULT ChannelContainer::GetChannelReferences(BSTR* references) {
    if (references == nullptr) return E_POINTER;
    *references = nullptr;
    // No channels is a success with a null string, so callers must allow for null.
    if (entries_.empty()) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        std::vector<ChannelReferenceItem> items;
        for (const ChannelEntry& e : entries_) items.push_back({e.id, Text(e.information)});
        std::wstring text;
        HRESULT hr = WriteChannelReferences(items, owner_.ContainerFdt121Frame(), text);
        if (FAILED(hr)) return hr;
        *references = Bstr(std::wstring_view(text)).Detach();
        if (*references == nullptr) *references = Bstr(L"").Detach();
        return S_OK;
    });
}

HRESULT ChannelContainer::GetChannelTopology(BSTR* references, BSTR* topology) {
    if (references == nullptr || topology == nullptr) return E_POINTER;
    *references = nullptr;
    *topology = nullptr;
    if (entries_.empty()) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        std::vector<ModuleChannelItem> items;
        for (size_t i = 0; i < entries_.size(); ++i) {
            // The module index stays -1 unless the channel has the module interface and reports
            // one.
            ModuleChannelItem item{{entries_[i].id, Text(entries_[i].information)}, -1};
            ComPtr<IUnknown> object;
            ComPtr<IqxFdtModuleChannel> module;
            LONG index = -1;
            if (SUCCEEDED(ChannelObject(i, object)) && SUCCEEDED(module.QueryFrom(object.get())) && module &&
                SUCCEEDED(module->GetModuleIndex(&index)))
                item.module = index;
            items.push_back(std::move(item));
        }
        std::wstring refs, topo;
        HRESULT hr = WriteChannelTopology(items, owner_.ContainerFdt121Frame(), refs, topo);
        if (FAILED(hr)) return hr;
        // Both strings are ready before either is handed out, so the caller gets both or neither.
        Bstr outRefs{std::wstring_view(refs)}, outTopo{std::wstring_view(topo)};
        if (!outRefs) outRefs = Bstr(L"");
        if (!outTopo) outTopo = Bstr(L"");
        if (!outRefs || !outTopo) return E_OUTOFMEMORY;
        *references = outRefs.Detach();
        *topology = outTopo.Detach();
        return S_OK;
    });
}

// marks tells whether the addition counts as a change by the user of the container;
// LoadChannelCollection passes false. An id already present gives S_FALSE with added left false.
HRESULT ChannelContainer::AddChannel(BSTR channelId, BSTR clsidText, VARIANT_BOOL* added, bool marks) {
    if (added == nullptr) return E_POINTER;
    *added = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        LONG flags = 0;
        HRESULT hr = QueryChannelFlags(channelId, &flags);
        if (FAILED(hr)) return hr;
        if (flags & 1) return S_FALSE;
        GUID clsid{};
        hr = ParseChannelClsid(clsidText, &clsid);
        if (FAILED(hr)) return hr;
        const long state = owner_.ContainerDtmState();
        if (state == kStateNone || state == kStateCreated) return E_FAIL;
        bool created = false;
        CreateChannel(Text(channelId), clsid, nullptr, 0, nullptr, &created);
        if (!created) return E_FAIL;
        // In this range of states the channel is only created, not attached; AttachChannels covers
        // it when it runs over the entries.
        if (state >= kStatePreparedToDelete && state <= kStateEnvironmentSet) {
            *added = VARIANT_TRUE;
            return S_OK;
        }
        const int index = Find(channelId);
        ComPtr<IUnknown> object;
        hr = ChannelObject(static_cast<size_t>(index), object);
        if (FAILED(hr)) return hr;
        bool attached = false;
        hr = AttachChannel(object.get(), Text(channelId), &attached);
        if (FAILED(hr)) return hr;
        if (attached) {
            if (marks) {
                owner_.ContainerDataModified();
                // SaveChannelCollection produces a document only once this is set.
                modified_ = 1;
            }
            *added = VARIANT_TRUE;
        }
        return S_OK;
    });
}

HRESULT ChannelContainer::RemoveChannel(BSTR channelId, VARIANT_BOOL* removed, bool marks) {
    if (removed == nullptr) return E_POINTER;
    *removed = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        LONG flags = 0;
        HRESULT hr = QueryChannelFlags(channelId, &flags);
        if (FAILED(hr)) return hr;
        // An unknown channel and one with children are both declined with S_FALSE, so callers must
        // read removed to learn the outcome.
        if (!(flags & 1) || (flags & 2)) return S_FALSE;
        if (!collection_) return E_FAIL;
        ComPtr<IqxFdtCollection> items;
        if (FAILED(items.QueryFrom(collection_.get())) || !items) return E_FAIL;
        Variant key = Key(Text(channelId));
        const int listed = Find(channelId);
        ComPtr<IUnknown> leaving;
        ComPtr<IqxFdtBaseChannel> base;
        // The parent is cleared while the channel is still listed, because ChannelObject cannot
        // find it after the removal.
        if (listed >= 0 && SUCCEEDED(ChannelObject(static_cast<size_t>(listed), leaving)) &&
            SUCCEEDED(base.QueryFrom(leaving.get())) && base)
            base->SetParentDtm(nullptr);
        hr = items->Remove(&key);
        if (FAILED(hr)) return hr;
        // The position is looked up afresh, so it is right even if entries_ changed during the
        // calls above.
        const int index = Find(channelId);
        if (index >= 0) entries_.erase(entries_.begin() + index);
        if (marks) {
            owner_.ContainerDataModified();
            modified_ = 1;
        }
        *removed = VARIANT_TRUE;
        return S_OK;
    });
}

// The value is 0 for an unknown id, 1 for a known one and 3 for one with children. On failure the
// caller's VARIANT is left untouched.
HRESULT ChannelContainer::GetChannelState(BSTR channelId, VARIANT* flags) {
    if (flags == nullptr) return E_POINTER;
    LONG value = 0;
    HRESULT hr = QueryChannelFlags(channelId, &value);
    if (FAILED(hr)) return hr;
    VariantInit(flags);  // out: written, never read
    flags->vt = VT_UI4;
    flags->ulVal = static_cast<ULONG>(value);
    return S_OK;
}

HRESULT ChannelContainer::GetChannelCount(VARIANT* count) {
    if (count == nullptr) return E_POINTER;
    VariantInit(count);  // out: written, never read
    count->vt = VT_UI4;
    count->ulVal = static_cast<ULONG>(entries_.size());
    return S_OK;
}

HRESULT ChannelContainer::SaveChannelCollection(BSTR* document) {
    if (document == nullptr) return E_POINTER;
    // Without a recorded change this succeeds and does not write *document, so the caller must set
    // it to null beforehand. Saving does not reset modified_.
    if (modified_ == 0) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        std::vector<ChannelCollectionItem> items;
        for (size_t i = 0; i < entries_.size(); ++i) {
            ChannelCollectionItem item{entries_[i].id, FormatChannelClsid(entries_[i].clsid), L""};
            ComPtr<IUnknown> object;
            ComPtr<IqxFdtParametersImportExport> exporter;
            Bstr parameters;
            // A channel that cannot export is still listed, with empty parameters.
            if (SUCCEEDED(ChannelObject(i, object)) && SUCCEEDED(exporter.QueryFrom(object.get())) && exporter &&
                SUCCEEDED(exporter->ExportParameters(parameters.Out())))
                item.parameters = Text(parameters);
            items.push_back(std::move(item));
        }
        std::wstring text;
        HRESULT hr = WriteChannelCollection(items, text);
        if (FAILED(hr)) return hr;
        *document = Bstr(std::wstring_view(text)).Detach();
        return S_OK;
    });
}

// Makes the container match the document: parse, check the whole, remove what is not in it, then
// add and import. The checks come before the first change, so a document refused by them leaves
// the channels as they were.
HRESULT ChannelContainer::LoadChannelCollection(BSTR document) {
    return com::ComGuard([&]() -> HRESULT {
        // The collection changes only while the DTM is set up and offline.
        const long state = owner_.ContainerDtmState();
        if (state < kStatePersistNew || state > kStateCommunicationSet) return E_UNEXPECTED;
        std::vector<ChannelCollectionNode> nodes;
        HRESULT hr = ReadChannelCollection(document, nodes);
        if (FAILED(hr)) return hr;
        // A collection the DTM cannot serve is refused whole, before any change.
        hr = CheckChannelCollection(nodes);
        if (FAILED(hr)) return hr;
        std::vector<ChannelKey> present;
        for (const ChannelEntry& e : entries_) present.push_back({e.id, FormatChannelClsid(e.clsid)});
        const std::vector<std::wstring> missing = ChannelsMissingFrom(present, nodes);
        // This pass only asks and the next one removes; joined together, a channel with children
        // found late would leave earlier ones already gone.
        for (const std::wstring& id : missing) {
            // A channel with child DTMs stays, so the document cannot be served.
            LONG flags = 0;
            hr = QueryChannelFlags(Bstr(std::wstring_view(id)), &flags);
            if (FAILED(hr)) return hr;
            if (flags & 2) return E_INVALIDARG;
        }
        for (const std::wstring& id : missing) {
            VARIANT_BOOL removed = VARIANT_FALSE;
            // Passing false keeps the removal from setting modified_ or reporting changed data to
            // the owner.
            RemoveChannel(Bstr(std::wstring_view(id)), &removed, false);
        }
        for (const ChannelCollectionNode& node : nodes) {
            Bstr name(std::wstring_view(node.name));
            VARIANT_BOOL added = VARIANT_FALSE;
            // A channel already present returns S_FALSE, which is no failure, so its parameters
            // are still imported below.
            if (FAILED(AddChannel(name, Bstr(std::wstring_view(node.clsid)), &added, false))) continue;
            const int index = Find(name);
            ComPtr<IUnknown> object;
            ComPtr<IqxFdtParametersImportExport> importer;
            if (!node.hasParameters || index < 0 || FAILED(ChannelObject(static_cast<size_t>(index), object)) ||
                FAILED(importer.QueryFrom(object.get())) || !importer)
                continue;
            // The node's parameters are given an XML declaration, so that the channel receives
            // them as a document of their own.
            std::wstring xml = L"<?xml version=\"1.0\"?> \r\n" + node.parameters;
            importer->ImportParameters(Bstr(std::wstring_view(xml)));
        }
        return S_OK;
    });
}

}  // namespace dtm
