// The test frame through proxies: one call from another apartment into every
// frame-side interface lands in the method of its slot, on the frame's
// thread; switched-off interfaces are refused.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FdtFrame.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "MessagePump.h"
#include "dtm_support.h"
#include "../../../testsupport/deadline.h"

using namespace dtmtest;

namespace {

// Runs calls on a multithreaded apartment against a proxy of the frame
// while this (the frame's) thread pumps.
void CallFromOtherApartment(IUnknown* object, const std::function<void(IUnknown*)>& calls) {
    // The frame belongs to this thread's apartment, so the worker must not use the bare pointer.
    // Marshaling it into a stream lets the worker take out a proxy of its own. A failed assertion
    // here returns from this helper only; the calling test runs on and sees that no calls were
    // made.
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, object, &stream), S_OK);
    // Manual reset and initially unset: once the worker signals, the event stays set for the
    // pumping wait below.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] {
        {
            // The inner block ends before the event is set. The proxy is declared after the
            // apartment, so it is released first, then the apartment is left, and this thread is
            // still pumping while both happen.
            Apartment mta(COINIT_MULTITHREADED);
            com::ComPtr<IUnknown> proxy;
            // The stream is released here even when unmarshaling fails. The calls are then
            // skipped, which the caller notices from the missing entries in the frame's method
            // list.
            if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, proxy.OutVoid()))) calls(proxy.get());
        }
        SetEvent(done);
    });
    // A worker still calling cannot be joined once this apartment stops serving it.
    if (!WaitPumpingMessagesTimeout(done, 60000)) testdeadline::GiveUp("the worker's calls through the proxy", 60000);
    // The worker has nothing left to call once the event is set, so this join can block without
    // pumping.
    worker.join();
    CloseHandle(done);
}

// The calls run one after another on the worker, and each returns before the next starts, so the
// recorded order is fixed and can be compared as a list. Problems are gathered as texts on the
// worker and judged on the test's thread after the join.
TEST(TestFrame, EveryInterfaceAnswersInItsSlotThroughAProxy) {
    Apartment sta;
    fdtframe::Frame* frame = fdtframe::Frame::Create();
    // A recognisable path shows that the out value travels back through the proxy, not only the
    // HRESULT.
    frame->script().schemaPath = L"C:\\schemas";
    std::vector<std::wstring> failures;
    CallFromOtherApartment(static_cast<IFdtContainer*>(frame), [&](IUnknown* p) {
        com::Bstr tag(L"T"), doc(L"D"), out;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Adds the name of the failed step instead of stopping, so one broken interface does not
        // hide the state of the others.
        auto expect = [&](HRESULT hr, const wchar_t* what) {
            if (FAILED(hr)) failures.push_back(what);
        };
        com::ComPtr<IFdtContainer> container;
        expect(container.QueryFrom(p), L"IFdtContainer");
        // A refused interface leaves the pointer null. The guard then skips the method, and the
        // failure list gets the interface name alone.
        if (container) expect(container->GetXmlSchemaPath(out.Out()), L"GetXmlSchemaPath");
        // Must be checked here, because the same string receives the answer of UserDialog further
        // down.
        if (out.View() != L"C:\\schemas") failures.push_back(L"schema path");
        com::ComPtr<IFdtFrameEvents> events;
        expect(events.QueryFrom(p), L"IFdtFrameEvents");
        if (events) expect(events->OnInvokedFunctionFinished(tag, VARIANT_TRUE), L"OnInvokedFunctionFinished");
        com::ComPtr<IFdtStateTransitionEvents> transitions;
        expect(transitions.QueryFrom(p), L"IFdtStateTransitionEvents");
        if (transitions) expect(transitions->OnStateTransition(tag, doc), L"OnStateTransition");
        com::ComPtr<IFdtDialogService> dialog;
        expect(dialog.QueryFrom(p), L"IFdtDialogService");
        if (dialog) expect(dialog->ShowFunctionModal(tag, doc, &ok), L"ShowFunctionModal");
        com::ComPtr<IFdtUiService> ui;
        expect(ui.QueryFrom(p), L"IFdtUiService");
        if (ui) expect(ui->CloseFunction(tag, &ok), L"CloseFunction");
        com::ComPtr<IFdtUserDialog> user;
        expect(user.QueryFrom(p), L"IFdtUserDialog");
        if (user) expect(user->UserDialog(tag, doc, out.Out()), L"UserDialog");
        com::ComPtr<IFdtSdaCallback> sda;
        expect(sda.QueryFrom(p), L"IFdtSdaCallback");
        if (sda) expect(sda->OnWriteResponse(tag, doc), L"OnWriteResponse");
        com::ComPtr<IFdtTopology> topology;
        expect(topology.QueryFrom(p), L"IFdtTopology");
        if (topology) expect(topology->ReleaseDtmForSystemTag(tag, &ok), L"ReleaseDtmForSystemTag");
        com::ComPtr<IFdtAuditTrail> audit;
        expect(audit.QueryFrom(p), L"IFdtAuditTrail");
        if (audit) expect(audit->EndRecording(tag, &ok), L"EndRecording");
        com::ComPtr<IFdtScanEvents> scan;
        expect(scan.QueryFrom(p), L"IFdtScanEvents");
        if (scan) expect(scan->OnScanResponse(tag, doc), L"OnScanResponse");
    });
    EXPECT_EQ(failures, std::vector<std::wstring>{});
    // One entry for each interface, in the order of the calls above. A proxy with a shifted slot
    // would record a different method name, even if the call itself succeeded.
    const std::vector<std::wstring> expected = {
        L"IFdtContainer.GetXmlSchemaPath",     L"IFdtFrameEvents.OnInvokedFunctionFinished",
        L"IFdtStateTransitionEvents.OnStateTransition", L"IFdtDialogService.ShowFunctionModal",
        L"IFdtUiService.CloseFunction",        L"IFdtUserDialog.UserDialog",
        L"IFdtSdaCallback.OnWriteResponse",    L"IFdtTopology.ReleaseDtmForSystemTag",
        L"IFdtAuditTrail.EndRecording",        L"IFdtScanEvents.OnScanResponse"};
    EXPECT_EQ(frame->Methods(), expected);
    // The calls start on the worker, but a single-threaded apartment runs them on the thread that
    // owns the object, here while it pumps.
    EXPECT_TRUE(frame->AllOnFrameThread());
    frame->Release();
}

TEST(TestFrame, RefusesASwitchedOffInterface) {
    Apartment sta;
    fdtframe::Frame* frame = fdtframe::Frame::Create();
    frame->Offer(IID_IFdtFrameEvents, false);
    com::ComPtr<IFdtFrameEvents> events;
    EXPECT_EQ(events.QueryFrom(static_cast<IFdtContainer*>(frame)), E_NOINTERFACE);
    // A DTM refuses an environment without the event sink.
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(persist.QueryFrom(dtm.get()), S_OK);
    ASSERT_EQ(persist->InitNew(), S_OK);
    com::ComPtr<IDtm> idtm;
    ASSERT_EQ(idtm.QueryFrom(dtm.get()), S_OK);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The refusal is S_FALSE with a false flag, not an error code. The flag starts out true, so
    // the false value has to come from the call.
    EXPECT_EQ(idtm->Environment(com::Bstr(L"T"), static_cast<IFdtContainer*>(frame), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    frame->Offer(IID_IFdtFrameEvents, true);
    // The earlier refusal does not use up the DTM: the same object accepts the same frame once the
    // sink is offered again.
    EXPECT_EQ(idtm->Environment(com::Bstr(L"T"), static_cast<IFdtContainer*>(frame), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // Both Environment calls together leave a single entry, so the schema path is asked for once
    // in total and the event sink gets no call.
    EXPECT_EQ(frame->Methods(), std::vector<std::wstring>{L"IFdtContainer.GetXmlSchemaPath"});
    // The DTM thread holds the DTM until the release step.
    EXPECT_EQ(ReleaseDtm(dtm), S_OK);
    // The test's references to the DTM go before the frame's own reference is given up, and all of
    // them before the apartment closes at the end of the scope.
    idtm = nullptr;
    persist = nullptr;
    dtm = nullptr;
    frame->Release();
}

}  // namespace
