// Translation test objects: a fixture localization document in two
// languages, a recording parameter-information fake, a DTM and a channel.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CTranslationHelper.h"
#include "CqxFDT_ChannelTranslationImpl.h"
#include "CqxFDT_DtmTranslationImpl.h"
#include "qxFdtParameterHandler.h"
#include "xml_test_support.h"

namespace trtest {

inline constexpr CLSID kTestClsid = {0x1d2c3b4a, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// The fixture document: English (1033) and German (1031), and one language
// entry without an id.
std::string FixtureXml();

struct Param {
    std::wstring name;
    std::wstring description;
    int kind = 0;
    std::vector<std::wstring> entries;  // "value;text"
};

// One attribute call: "get 5 0x20000" or "set 1 0x4 Name".
using CallLog = std::vector<std::wstring>;

std::wstring VariantText(const VARIANT& v);

class ParamRecorder : public IqxFdtParameterInfo {
public:
    std::map<ULONG, Param> params;
    CallLog calls;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterCount(VARIANT* count) override;
    HRESULT STDMETHODCALLTYPE GetParameterIdByIndex(VARIANT index, VARIANT* id) override;
    HRESULT STDMETHODCALLTYPE GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT value) override;
    bool ParameterExists(ULONG id) const { return params.count(id) != 0; }
};

// A DTM on the stack (reference counts are not kept).
class TestDtm : public CqxFDT_DtmTranslationImpl<TestDtm, &kTestClsid, IqxFdtParameterInfo>,
                public CTranslationHelper<TestDtm>,
                public ParamRecorder {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    void OnTraceMessage(BSTR text) { traces.emplace_back(text ? text : L""); }
    LONG GetCurrentLanguageId() { return currentLanguageId; }
    bool ParameterExists(ULONG id) { return ParamRecorder::ParameterExists(id); }
    HRESULT GetTranslationPath(BSTR* folder) override {
        if (useRegistry) return CqxFDT_DtmTranslationImpl::GetTranslationPath(folder);
        *folder = SysAllocString(translationFolder.c_str());
        return S_OK;
    }
    std::wstring LanguageCode() const { return std::wstring(m_bsLanguageCode.View()); }
    bool HasDocument() const { return static_cast<bool>(m_pDocument); }

    bool offerTranslation = true;
    bool useRegistry = false;
    std::wstring translationFolder;
    LONG currentLanguageId = 0;
    std::vector<std::wstring> traces;
};

// A channel on the stack whose QueryInterface answers IqxFdtTranslation
// with its DTM's.
class TestChannel : public CqxFDT_ChannelTranslationImpl<TestChannel, &kTestClsid, IqxFdtParameterInfo>,
                    public ParamRecorder {
public:
    explicit TestChannel(IqxFdtTranslation* dtm) : dtm_(dtm) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

private:
    IqxFdtTranslation* dtm_;
};

// The DTM with the fixture loaded and a language chosen.
void LoadFixture(TestDtm& dtm, LONG languageId);
std::wstring Text(BSTR b);

}  // namespace trtest
