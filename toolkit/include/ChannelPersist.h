// The steps of the channel object's IPersistStreamInit: its parameter block
// (through the channel's parameter handler), its child DTM list and the
// closing version word. The channel keeps the list and its dirty flag and
// calls these from Load, Save and InitNew.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <memory>
#include <vector>

#include "FdtRecords.h"
#include "qxFdtParameterHandler.h"

namespace channelpersist {

using ChildList = std::vector<std::unique_ptr<SChildDtmInfo>>;

// Count (VT_UI4), then per child the address (VT_UI1), system tag and DTM tag
// as counted texts. ok is VARIANT_TRUE only when everything was written.
HRESULT SaveChildDtmList(IStream* stream, const ChildList& children, VARIANT_BOOL* ok);
// The list is replaced by the stream's; on a failure it stays as it was.
HRESULT LoadChildDtmList(IStream* stream, ChildList& children, VARIANT_BOOL* ok);

// handler may be null (the parameter step is skipped). On S_OK with
// clearDirty the caller's dirty flag becomes false.
HRESULT Save(IStream* stream, IqxFdtParameterHandler4* handler, const ChildList& children);
// S_OK: loaded, the caller's dirty flag becomes false.
HRESULT Load(IStream* stream, IqxFdtParameterHandler4* handler, ChildList& children);
// S_OK: the dirty flag becomes true; S_FALSE: the handler refused.
HRESULT InitNew(IqxFdtParameterHandler4* handler);

}  // namespace channelpersist
