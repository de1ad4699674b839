// Base of the tests of the control hosted by atl.dll: the server registered
// for the suite, a control hosted for each test and asked for its page
// interface, and the recording DTM it is given.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <memory>

#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"
#include "recording_dtm.h"
#include "scanpanel_support.h"

namespace scantest {

class HostedScanPanel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
        ASSERT_EQ(Register(true), 0u);
    }
    static void TearDownTestSuite() {
        Register(false);
        OleUninitialize();
    }
    void SetUp() override {
        host_ = std::make_unique<HostedControl>(kProgId);
        ASSERT_TRUE(host_->ok());
        ASSERT_EQ(page_.QueryFrom(host_->control()), S_OK);
    }

    RecordingDtm dtm_;
    std::unique_ptr<HostedControl> host_;
    com::ComPtr<IDtmActiveXControl> page_;
    bool initialised_ = false;
};

}  // namespace scantest
