#include "MappedViewGuard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace qx {

// One guarded range. The handler reads it without a lock, in any thread, at
// any moment: `version` is odd while the range is being set or cleared, and
// a reader that sees it move takes nothing from the slot.
struct MappedViewGuardSlot {
  std::atomic<bool> taken{false};
  std::atomic<uint32_t> version{0};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> truncated{nullptr};
};

namespace {

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<std::atomic<bool>*>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the fault handler reads the slots");

// The slots, in blocks that are added as needed and never freed, so that
// the handler can walk them whatever other threads do.
struct GuardSlotBlock {
  std::array<MappedViewGuardSlot, 64> slots;
  GuardSlotBlock* next = nullptr;  // set before the block is published
};
std::atomic<GuardSlotBlock*> guardBlocks{nullptr};

// The action the guard took the signal from, set once before its handler.
struct sigaction previousBusAction;
std::atomic<bool> previousHandlerReset{false};  // its SA_RESETHAND was taken

void PublishSlot(MappedViewGuardSlot& slot, uintptr_t begin, uintptr_t end, std::atomic<bool>* truncated) {
  const uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  // Each field is stored with release order, so a reader that sees a new
  // field also sees the odd version before it.
  slot.begin.store(begin, std::memory_order_release);
  slot.end.store(end, std::memory_order_release);
  slot.truncated.store(truncated, std::memory_order_release);
  slot.version.store(version + 2, std::memory_order_release);
}

// In the fault handler: when `address` lies in a guarded range, marks it
// cut and puts zero pages over it; false otherwise, or when the pages can
// not be replaced.
bool CutGuardedView(uintptr_t address) {
  for (GuardSlotBlock* block = guardBlocks.load(std::memory_order_acquire); block; block = block->next)
    for (MappedViewGuardSlot& slot : block->slots) {
      const uint32_t version = slot.version.load(std::memory_order_acquire);
      if (version % 2 != 0) continue;
      // Acquire loads, so the version looked at again below is not read
      // before the fields.
      const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      const uintptr_t end = slot.end.load(std::memory_order_acquire);
      std::atomic<bool>* truncated = slot.truncated.load(std::memory_order_acquire);
      if (slot.version.load(std::memory_order_relaxed) != version) continue;
      if (begin == 0 || address < begin || address >= end) continue;
      // The flag first: a thread that finds the zeros then finds it set.
      truncated->store(true, std::memory_order_seq_cst);
      // The system call itself, safe in a signal handler. Not through a
      // race detector's mmap, which counts the new pages as written by this
      // thread: the zeros change the view's bytes as a write to the file by
      // another process does, which readers of a view expect at any time.
      // Each argument as wide as the call reads it.
      const long zeros = syscall(SYS_mmap, static_cast<long>(begin), static_cast<long>(end - begin),
                                 long{PROT_READ}, long{MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED}, -1L, 0L);
      return zeros != -1;
    }
  return false;
}

// The default action for `signal`, for a fault as the read runs again and
// for a signal sent as it is sent again once the handler returns.
void TakeDefaultAction(int signal, bool sent) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (sent) raise(signal);
}

// A SIGBUS that is not a guarded view's goes where it would have gone, as
// the kernel would have delivered it: the disposition reset first where the
// handler asked for it, its mask (and the signal itself, unless it asked
// otherwise) blocked while it runs.
void ForwardFault(int signal, siginfo_t* info, void* context) {
  const bool sent = info == nullptr || info->si_code <= 0;  // by kill or raise, not by a fault
  const struct sigaction& previous = previousBusAction;
  // The union's two members name SIG_DFL and SIG_IGN alike.
  if (previous.sa_handler == SIG_IGN) {
    // A fault can not be ignored: the kernel gives it the default action.
    if (!sent) TakeDefaultAction(signal, false);
    return;
  }
  if (previous.sa_handler == SIG_DFL) {
    TakeDefaultAction(signal, sent);
    return;
  }
  if ((previous.sa_flags & SA_RESETHAND) != 0) {
    // Once only: a thread that comes here after another took the reset
    // meets the default action, as the kernel would have given it.
    if (previousHandlerReset.exchange(true)) {
      TakeDefaultAction(signal, sent);
      return;
    }
    struct sigaction reset = {};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    sigaction(signal, &reset, nullptr);
  }
  // The guard's own delivery blocked the signal already.
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &before);
  if ((previous.sa_flags & SA_NODEFER) != 0) {
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  }
  if ((previous.sa_flags & SA_SIGINFO) != 0)
    previous.sa_sigaction(signal, info, context);
  else
    previous.sa_handler(signal);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void OnBusFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const bool fault = info != nullptr && info->si_code > 0;
  if (fault && CutGuardedView(reinterpret_cast<uintptr_t>(info->si_addr))) {
    errno = savedErrno;
    return;
  }
  ForwardFault(signal, info, context);
  errno = savedErrno;
}

// Whether the guard's handler is the signal's now. A tool that keeps the
// signal for itself (a sanitizer told to) accepts the guard's sigaction and
// sets nothing; a handler the program set since takes the signal back.
bool HandlerInPlace() {
  struct sigaction now = {};
  return sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == OnBusFault;
}

// Sets the handler once for the process, in front of the one set before.
// Where that one is a handler, the signal is taken on the stack it asked
// for, and blocking calls interrupted by a signal sent go on as it had them
// go on; where there was none, they are restarted (an ignored signal did
// not interrupt them at all) and the guard's small handler runs on an
// alternate stack where the thread has one.
bool InstallHandler() {
  if (sigaction(SIGBUS, nullptr, &previousBusAction) != 0) return false;
  const bool previousIsHandler =
      previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN;
  struct sigaction guard = {};
  guard.sa_sigaction = OnBusFault;
  guard.sa_flags = SA_SIGINFO | (previousIsHandler ? previousBusAction.sa_flags & (SA_RESTART | SA_ONSTACK)
                                                   : SA_RESTART | SA_ONSTACK);
  sigemptyset(&guard.sa_mask);
  return sigaction(SIGBUS, &guard, nullptr) == 0;
}

MappedViewGuardSlot& TakeSlot() {
  for (GuardSlotBlock* block = guardBlocks.load(std::memory_order_acquire); block; block = block->next)
    for (MappedViewGuardSlot& slot : block->slots)
      if (bool free = false; slot.taken.compare_exchange_strong(free, true)) return slot;
  auto* block = new GuardSlotBlock;
  block->slots[0].taken.store(true, std::memory_order_relaxed);
  GuardSlotBlock* head = guardBlocks.load(std::memory_order_relaxed);
  do {
    block->next = head;
  } while (
      !guardBlocks.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
  return block->slots[0];
}

}  // namespace

MappedViewGuardSlot* GuardMappedView(const void* begin, size_t length, std::atomic<bool>* truncated) {
  static const bool installed = InstallHandler();
  // A handler set since the guard's takes the signal back: the program's
  // choice is kept, and the view is not handed out. The guard does not set
  // itself in front again: that handler may chain to the guard's as the one
  // it replaced, and each would hand a fault outside the views to the other.
  if (!installed || begin == nullptr || length == 0 || !HandlerInPlace()) return nullptr;
  MappedViewGuardSlot& slot = TakeSlot();
  const auto from = reinterpret_cast<uintptr_t>(begin);
  PublishSlot(slot, from, from + length, truncated);
  return &slot;
}

void ReleaseMappedView(MappedViewGuardSlot* slot) {
  if (slot == nullptr) return;
  PublishSlot(*slot, 0, 0, nullptr);
  slot->taken.store(false, std::memory_order_release);
}

}  // namespace qx
