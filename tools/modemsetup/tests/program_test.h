// Base of the configuration program's window tests.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "setup_host.h"

namespace setuptest {

// Base of the window tests: the program's test copy, made once for the suite,
// and the direct configuration and version override cleared around each test.
template <class Base = ::testing::Test>
class ProgramTest : public Base {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        folder_ = PrepareHost("modemsetup_testhost", true);
    }
    void SetUp() override {
        ClearRoot(kDirectRoot);
        SetVersionOverride("modemsetup.exe", nullptr);
    }
    void TearDown() override {
        ClearRoot(kDirectRoot);
        SetVersionOverride("modemsetup.exe", nullptr);
    }
    static inline std::string folder_;
};

}  // namespace setuptest
