// Test support: the task binding bound to the task-library stand-in at
// SORVANE32_PATH, with the reports of the task unit. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/TaskErrors.h"
#include "foundation/Tasks.h"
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
    task_errors::TakeReports();
  }

  // The codes reported since the last call, in order.
  static std::vector<int32_t> Codes() {
    std::vector<int32_t> codes;
    for (const task_errors::Reported& report : task_errors::TakeReports()) codes.push_back(report.code);
    return codes;
  }

  static std::vector<task_errors::Reported> Reports() { return task_errors::TakeReports(); }
};

}  // namespace qx::testing
