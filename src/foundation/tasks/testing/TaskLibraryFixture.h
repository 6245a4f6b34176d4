// Test support: the task binding bound to the task-library stand-in at
// SORVANE32_PATH, and what the task unit reported to the error-library
// stand-in beside the test program. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/tasks/Tasks.h"
#include "foundation/errors/errors.h"
#include "standins/halvex32/Halvex32Control.h"
#include "standins/sorvane32/testing/SorvaneForTests.h"

namespace qx::testing {

class TaskLibraryTest : public ::testing::Test {
 protected:
  static const SorvaneForTests& Lib() {
    static const SorvaneForTests library(SORVANE32_PATH);
    return library;
  }

  void SetUp() override {
    SetTasksLibraryFileName(SORVANE32_PATH);
    Lib();
    LoadErrorsLibrary();
    errors_.emplace();
    errors_->Reset();
  }

  struct Reported {
    int32_t code;
    std::string text;
  };

  // The reports received since the last call, in order (those the library
  // still keeps: it keeps the latest few hundred).
  std::vector<Reported> Reports() {
    std::vector<Reported> reports;
    for (const int32_t count = errors_->RecordCount(); taken_ < count; ++taken_) {
      std::string text;
      try {
        const int32_t code = errors_->Record(taken_, &text).code;
        reports.push_back({code, text});
      } catch (const std::out_of_range&) {
      }
    }
    return reports;
  }

  std::vector<int32_t> Codes() {
    std::vector<int32_t> codes;
    for (const Reported& report : Reports()) codes.push_back(report.code);
    return codes;
  }

  Halvex32Control& Errors() { return *errors_; }

 private:
  std::optional<Halvex32Control> errors_;
  int32_t taken_ = 0;
};

}  // namespace qx::testing
