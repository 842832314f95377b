#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <string>

#include "format/plan.h"
#include "sys/platform.h"

namespace tl::sys::testing {

// The test back end of sys::Platform. Used as ::testing::StrictMock, so a test that reaches
// a method it set no expectation for fails, naming the method, instead of reaching the
// real system or quietly getting a default answer.
class MockPlatform : public Platform {
 public:
  MOCK_METHOD(DialogAnswer, AskAllow,
              (const std::string& title, const std::string& message,
               const std::function<bool()>& settled),
              (override));
  MOCK_METHOD(void, ShowMessage, (const std::string& title, const std::string& message),
              (override));
  MOCK_METHOD(void, ShowError, (const std::string& title, const std::string& message), (override));
  MOCK_METHOD(Result<void>, ShowAddress, (const std::string& title, const std::string& file),
              (override));
  MOCK_METHOD(bool, AccessibilityPrompt, (), (override));
  MOCK_METHOD(AccessState, Accessibility, (), (override));
  MOCK_METHOD(Result<void>, OpenAccessibilitySettings, (), (override));
  MOCK_METHOD(Result<void>, OpenBrowser, (const std::string& url), (override));
  MOCK_METHOD(Result<void>, OpenPage, (const std::string& launchURL, const std::string& address),
              (override));
  MOCK_METHOD(Result<void>, SetAutoStart, (bool on, const std::string& exe), (override));
  MOCK_METHOD(bool, AutoStartEnabled, (), (override));
  MOCK_METHOD(Result<std::string>, LoginTarget, (const std::string& exe), (override));
  MOCK_METHOD(bool, InstalledLocation, (const std::string& exe), (override));
  MOCK_METHOD(std::unique_ptr<Tray>, NewTray, (), (override));
  MOCK_METHOD(std::shared_ptr<format::Typer>, NewTyper, (std::function<bool()> asKeys), (override));
  MOCK_METHOD(Result<std::string>, Executable, (), (override));
  MOCK_METHOD(std::string, DataFolder, (), (override));
  MOCK_METHOD(std::string, PCName, (), (override));
  MOCK_METHOD(std::string, ForegroundTitle, (), (override));
  MOCK_METHOD(InstanceLock, SingleInstance, (), (override));
};

using StrictPlatform = ::testing::StrictMock<MockPlatform>;

}  // namespace tl::sys::testing
