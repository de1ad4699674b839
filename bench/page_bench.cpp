// A page on the ActiveX control base, hosted by atl.dll: the time from the
// frame's request (a host window naming the control) to the page created,
// filled from the parameter handler with its markers and drawn, and the
// time of a language change on the open page (re-texting sixteen fields,
// their tooltips and parameter descriptions).
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../toolkit/tests/parameter_handler_owner.h"
#include "CqxFDT_DtmTranslationImpl.h"
#include "PageParameters.h"
#include "PageTranslation.h"
#include "activex/AtlHost.h"
#include "activex/DialogControl.h"
#include "com/ClassFactory.h"

namespace {

// Measures how long a sixteen-field ActiveX page takes to open and to change its language, with
// the control, its parameter owner and its translation all living in this process. main registers
// the class factory, then creates a host window that names the class, which leads to
// BenchPage::Create. The page fills itself in WM_INITDIALOG from the owner in g_dtm and gets its
// texts through g_translation, so both must be set before the first host window. The page left
// open by the last opening run serves the language runs and the optional picture.
constexpr CLSID kPageClsid = {0x7B1C2D3E, 0x5F60, 0x4B7C, {0x9D, 0x8E, 0xAF, 0x10, 0x2B, 0x3C, 0x4D, 0x5E}};
// The same id as kPageClsid in text form. The host window's title in main spells it out once more,
// so the three must be changed together.
constexpr const wchar_t* kPageKey = L"CLSID\\{7B1C2D3E-5F60-4B7C-9D8E-AF102B3C4D5E}";
// Ties the ids together: field i is parameter 5001 + i in control 1201 + i, so parameter 5003
// belongs to control 1203. The document, the map and the owner's definitions all count with it.
constexpr int kFields = 16;

class BenchTranslation : public CqxFDT_DtmTranslationImpl<BenchTranslation, &kPageClsid, IqxFdtParameterInfo> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        *ppv = nullptr;
        // Only these two interfaces are answered, both with the same pointer. For others the
        // pointer stays null, as set above, and the result is E_NOINTERFACE.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IqxFdtTranslation)))
            *ppv = static_cast<IqxFdtTranslation*>(this);
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Fixed counts, because the object is a local variable of main: Release must not delete it,
    // and main has to keep it alive until the pages are gone.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void OnTraceMessage(BSTR) {}
    LONG GetCurrentLanguageId() { return 0; }
    bool ParameterExists(ULONG) { return false; }
};

// Plain pointers that own nothing. main holds the objects behind them for as long as a page may
// ask.
BenchTranslation* g_translation = nullptr;
IUnknown* g_dtm = nullptr;

std::wstring Document() {
    std::wstring xml = L"<localization><general><languages><language lcid=\"1033\" code=\"en\"/>"
                       L"<language lcid=\"1031\" code=\"de\"/></languages></general><ActiveXList>"
                       L"<ActiveX classname=\"Bench Page\">";
    // Two entries more than there are fields: 1201 to 1216 are the fields, 1217 is the caption
    // control named in PageTranslatedControls, and 1218 follows it.
    for (int i = 0; i < kFields + 2; ++i) {
        std::wstring id = std::to_wstring(1201 + i);
        xml += L"<Control resId=\"" + id + L"\"><Text><locale code=\"en\">Field " + id +
               L"</locale><locale code=\"de\">Feld " + id + L"</locale></Text><Tooltip><locale code=\"en\">Tip " +
               id + L"</locale><locale code=\"de\">Hinweis " + id + L"</locale></Tooltip></Control>";
    }
    return xml + L"</ActiveX></ActiveXList></localization>";
}

class BenchPage : public com::ObjectRoot, public ax::DialogControl, public qxpage::PageTranslationSite {
public:
    static std::span<const com::InterfaceEntry> Interfaces() {
        static const auto map = ax::ControlInterfaces<BenchPage>();
        return map;
    }
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) {
        return com::Object<BenchPage>::Create(outer, iid, ppv);
    }
    // The way for main to reach the page, since it creates only the host window and gets no
    // pointer back. It is null while no page exists.
    static inline BenchPage* last = nullptr;

    qxpage::PageParameters parameters;
    qxpage::PageTranslator translator;

    HWND PageWindow() override { return Window(); }
    HRESULT PageTranslation(IqxFdtTranslation** out) override {
        return g_translation->QueryInterface(__uuidof(IqxFdtTranslation), reinterpret_cast<void**>(out));
    }
    IqxFdtParameterInfo* PageParameterInfo() override {
        // Emptied first, so that a failed query cannot hand back the interface of an earlier call.
        // info_ keeps the reference; the caller gets a borrowed pointer that the next call
        // replaces.
        info_ = com::ComPtr<IqxFdtParameterInfo>();
        info_.QueryFrom(g_dtm);
        return info_.get();
    }
    std::span<CActXParInfo> PageParameterMap() override { return parameters.Map(); }
    std::span<const qxpage::TranslatedControl> PageTranslatedControls() override {
        // Static, because the returned span only points at the array. The span covers the closing
        // null entry too, so it has three elements.
        static const qxpage::TranslatedControl list[] = {{1217, "IDC_Caption"}, {IDOK, "IDOK"}, {0, nullptr}};
        return list;
    }
    const CLSID& PageClassId() override { return kPageClsid; }
    IUnknown* PageHostedControl(LONG) override { return nullptr; }
    BSTR PageTranslationFolder() override { return nullptr; }
    void UpdateParameterControl(LONG index) override { parameters.UpdateParameterDisplay(index); }

protected:
    // Map is static and can therefore be called while the members are still being built.
    BenchPage()
        : DialogControl(kPageClsid, GetModuleHandleW(nullptr), 500, SIZE{400, 330}),
          parameters(Map()),
          translator(*this, false, GetModuleHandleW(nullptr)) {
        last = this;
    }
    ~BenchPage() override {
        // Cleared only if no newer page has taken its place, otherwise destroying an old page
        // would hide the new one from main.
        if (last == this) last = nullptr;
    }

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
        switch (msg) {
        case WM_INITDIALOG:
            // The window and the parameter owner are handed over before the fields are filled from
            // them. All of this runs while the page is being created, so it is part of the
            // measured opening time.
            parameters.SetWindow(Window());
            parameters.Attach(g_dtm);
            parameters.UpdateAllParameters();
            parameters.OnShowPage();
            return TRUE;
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC: {
            bool done = false;
            HBRUSH b = parameters.OnCtlColor(msg, reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), done);
            // The brush counts only when OnCtlColor reports that it dealt with the message;
            // otherwise handled stays false and the message is treated as not processed here.
            handled = done;
            return reinterpret_cast<LRESULT>(b);
        }
        default:
            handled = false;
            return 0;
        }
    }

private:
    static std::vector<CActXParInfo> Map() {
        std::vector<CActXParInfo> map;
        for (int i = 0; i < kFields; ++i)
            map.emplace_back(5001 + i, "Field", 0, 1201 + i, "%u", 0x1, 0, nullptr, nullptr, 1, -1, 0, 0);
        // A default-built entry closes the map, so it holds 17 entries for 16 fields.
        map.emplace_back();
        return map;
    }
    com::ComPtr<IqxFdtParameterInfo> info_;
};

void Pump() {
    MSG msg;
    // Takes what is queued and returns as soon as the queue is empty, without waiting for more.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The frame's client area as drawn, into a 24-bit bitmap file.
bool SaveWindowBitmap(HWND window, const char* path) {
    RECT r{};
    GetClientRect(window, &r);
    int w = r.right, h = r.bottom;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    // A positive height makes the rows run from bottom to top, the order a bitmap file expects, so
    // the bits can be written out unchanged.
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (bitmap == nullptr) {
        DeleteDC(dc);
        return false;
    }
    // The previous bitmap is remembered because ours must be out of the device context before it
    // is deleted.
    HGDIOBJ old = SelectObject(dc, bitmap);
    HDC source = GetDC(window);
    BitBlt(dc, 0, 0, w, h, source, 0, 0, SRCCOPY);
    ReleaseDC(window, source);
    // GDI may still hold the copy in its batch. Since the bits are read directly from memory
    // below, it has to be finished first.
    GdiFlush();
    // Bitmap rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes
    // 16.
    DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
    BITMAPFILEHEADER file{};
    // The letters "BM" in little-endian order, the mark of a bitmap file.
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    file.bfSize = file.bfOffBits + stride * static_cast<DWORD>(h);
    bool ok = false;
    if (FILE* f = std::fopen(path, "wb")) {
        ok = std::fwrite(&file, sizeof(file), 1, f) == 1 &&
             std::fwrite(&info.bmiHeader, sizeof(info.bmiHeader), 1, f) == 1 &&
             std::fwrite(bits, stride * static_cast<DWORD>(h), 1, f) == 1;
        std::fclose(f);
    }
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return ok;
}

struct Figures {
    std::vector<double> ms;
    void Print(const char* what) {
        // Sorts the figures in place, so their run order is lost. At least one figure is needed.
        // With 59 runs the median is the middle one, with 100 it is the upper of the two middle
        // ones.
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms) sum += v;
        std::printf("%-44s runs %3zu  median %7.3f ms  mean %7.3f ms  max %7.3f ms\n", what, ms.size(),
                    ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.back());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // page_bench [picture.bmp]: also prints the open page into a bitmap file.
    const char* picture = argc > 1 ? argv[1] : nullptr;
    if (FAILED(OleInitialize(nullptr))) return 1;
    INITCOMMONCONTROLSEX init{sizeof(init), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&init);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kPageKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        // The same name as the classname in Document, under which the page's texts are listed.
        static const wchar_t type[] = L"Bench Page";
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof(type));
        RegCloseKey(key);
    }

    com::ComPtr<IqxFdtParameterHandler4> handler;
    if (FAILED(com::Object<CRecordingOwner>::Create(nullptr, __uuidof(IqxFdtParameterHandler4), handler.OutVoid())))
        return 1;
    auto* owner = static_cast<CRecordingOwner*>(handler.get());
    CRecordingOwner::current_ = owner;
    for (int i = 0; i < kFields; ++i) {
        paramhandler::ParameterDefinition d;
        d.target = &owner->Parameters();
        d.flags = 0x71;
        d.id = static_cast<ULONG>(5001 + i);
        d.name = "Field";
        d.description = "A field of the bench page";
        d.valueType = VT_UI2;
        // Each field gets its own figure within 0 to 1000: 10 for parameter 5001, up to 25 for
        // parameter 5016.
        owner->DefineNumericParameter(d, paramhandler::NumericLimits{0, 1000, 10.0 + i, 10.0 + i});
    }
    g_dtm = handler.get();
    BenchTranslation translation;
    g_translation = &translation;
    com::Bstr xml(Document());
    VARIANT_BOOL ok = VARIANT_FALSE;
    translation.LoadTranslationFile(xml.get(), &ok);
    translation.SetLanguageById(1033, &ok);

    IClassFactory* factory = nullptr;
    DWORD cookie = 0;
    com::ClassFactory::Create(&BenchPage::Create, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    CoRegisterClassObject(kPageClsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // The registration holds its own reference until CoRevokeClassObject, so this one can go.
    factory->Release();
    ax::EnsureAtlHosting();
    HWND frame = CreateWindowExW(0, L"STATIC", L"frame", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 640, 480, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(frame, SW_SHOW);

    using clock = std::chrono::steady_clock;
    auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    Figures open, language;
    HWND host = nullptr;
    for (int run = 0; run < 60; ++run) {
        auto t0 = clock::now();
        host = CreateWindowExW(0, ax::kHostWindowClass, L"{7B1C2D3E-5F60-4B7C-9D8E-AF102B3C4D5E}",
                               WS_CHILD | WS_VISIBLE, 0, 0, 600, 400, frame, nullptr, GetModuleHandleW(nullptr),
                               nullptr);
        // Forces the painting to happen now. Without it the paint messages would wait in the queue
        // and the drawing would fall outside the measured time.
        RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        auto t1 = clock::now();
        if (!BenchPage::last || !BenchPage::last->Window()) {
            std::printf("the page was not created\n");
            return 1;
        }
        if (run > 0) open.ms.push_back(ms(t1 - t0));  // the first run loads the libraries
        // The last page stays open for the language runs. The others are destroyed and their
        // messages drained after t1, so closing is not measured.
        if (run + 1 < 60) {
            DestroyWindow(host);
            Pump();
        }
    }
    for (int run = 0; run < 100; ++run) {
        // Starts with German, as the page opened in English, so every run is a real change. Run 99
        // is odd and leaves the page in English.
        LONG id = run % 2 ? 1033 : 1031;
        auto t0 = clock::now();
        // The translation switches first, because the page's translator takes the new texts from
        // it.
        translation.SetLanguageById(id, &ok);
        BenchPage::last->translator.OnLanguageChanged(id);
        RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        auto t1 = clock::now();
        language.ms.push_back(ms(t1 - t0));
    }
    char text[64] = {};
    GetDlgItemTextA(BenchPage::last->Window(), 1201, text, 64);
    if (picture) {
        // One field typed out of range, to show the state colours and markers.
        HWND page = BenchPage::last->Window();
        SetDlgItemTextA(page, 1203, "5000");
        VARIANT_BOOL valid = VARIANT_TRUE;
        BenchPage::last->parameters.ValidateParameter(5003, &valid);
        // 11 is within the limits but differs from the 14 this field was defined with, while the
        // 5000 above exceeds the limit of 1000.
        SetDlgItemTextA(page, 1205, "11");
        BenchPage::last->parameters.ValidateParameter(5005, &valid);
        RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        std::printf("picture %s: %s\n", picture, SaveWindowBitmap(frame, picture) ? "written" : "failed");
    }
    std::printf("page of %d fields hosted by atl.dll (first field \"%s\")\n", kFields, text);
    open.Print("request to page drawn and filled");
    language.Print("language change on the open page");
    DestroyWindow(host);
    DestroyWindow(frame);
    Pump();
    CoRevokeClassObject(cookie);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kPageKey);
    // The owner is released while COM is still initialised; its own destructor would run only
    // after OleUninitialize.
    handler = com::ComPtr<IqxFdtParameterHandler4>();
    OleUninitialize();
    return 0;
}
