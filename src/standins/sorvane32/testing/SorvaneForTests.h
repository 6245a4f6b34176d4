// Test support: the task-library stand-in loaded by path, with its test-only
// entry points: run a function as a task, adopt the calling thread as a task,
// read the library's log. Header-only; used by tests only.
//
// dlopen gives the same module for the same path, so a binding that loads the
// library by that path works with the same tasks as these helpers.
#pragma once

#include <dlfcn.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/tasks/TaskLibrary.h"

namespace qx::testing {

class SorvaneForTests {
 public:
  explicit SorvaneForTests(const std::string& path) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) throw std::runtime_error(dlerror());
  }
  SorvaneForTests(const SorvaneForTests&) = delete;
  SorvaneForTests& operator=(const SorvaneForTests&) = delete;

  // The library's entry point `name` as a function pointer of type F.
  template <class F>
  F Entry(const char* name) const {
    void* symbol = dlsym(module_, name);
    if (!symbol) throw std::runtime_error(std::string("no entry point ") + name);
    return reinterpret_cast<F>(symbol);
  }

  // Starts `body` as a new task; returns its id.
  int32_t Start(std::function<void()> body, const char* name = "test task") const {
    auto* heap = new std::function<void()>(std::move(body));
    const int32_t id = Entry<tasklib::TNewTask>("NewTask")(
        [](void* param) {
          const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(param));
          (*fn)();
        },
        heap, name, 0);
    if (id == tasklib::kNoTask) delete heap;
    return id;
  }

  // Waits, on an ordinary thread, until the task has ended.
  void Join(int32_t id) const { Entry<bool (*)(int32_t)>("SorvaneTestJoinTask")(id); }

  // Runs `body` as a task and waits for it.
  void Run(std::function<void()> body, const char* name = "test task") const {
    Join(Start(std::move(body), name));
  }

  void SetSystemSleepTime(uint32_t ms) const {
    Entry<void (*)(uint32_t)>("SorvaneTestSetSystemSleepTime")(ms);
  }

  std::string Log() const {
    const auto read = Entry<int32_t (*)(char*, int32_t)>("SorvaneTestReadLog");
    std::string text(read(nullptr, 0), '\0');
    read(text.data(), static_cast<int32_t>(text.size() + 1));
    return text;
  }

  // The calling thread is a task while this lives.
  class AdoptedTask {
   public:
    AdoptedTask(const SorvaneForTests& library, const char* name)
        : library_(library), id_(library.Entry<int32_t (*)(const char*)>("SorvaneTestAdoptThread")(name)) {}
    ~AdoptedTask() { library_.Entry<void (*)()>("SorvaneTestLeaveThread")(); }
    AdoptedTask(const AdoptedTask&) = delete;
    AdoptedTask& operator=(const AdoptedTask&) = delete;
    int32_t id() const { return id_; }

   private:
    const SorvaneForTests& library_;
    int32_t id_;
  };

 private:
  void* module_;  // never closed: tasks may still run in it
};

}  // namespace qx::testing
