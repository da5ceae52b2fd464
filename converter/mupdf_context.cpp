#include "converter/mupdf_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// libjpeg's headers need FILE and size_t declared first.
extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

namespace tarnwick::mupdf {
namespace {

void ignore_message(void*, const char*) {}

}  // namespace

void throw_caught(fz_context* ctx) { throw MupdfError(fz_caught_message(ctx)); }


// Each block carries its size in front, so that freeing it can give the
// bytes back to the budget; 16 bytes keep what follows as aligned as malloc's.
constexpr std::size_t header_size = 16;
static_assert(header_size >= sizeof(std::size_t) && header_size % alignof(std::max_align_t) == 0);

namespace {

// The budgets alive, oldest first, each with a number never given twice:
// a block that libjpeg frees after its budget has gone (another
// conversion's, in a process of several at once) is then given back to
// none rather than to a newer budget at the same address.
struct DecoderBudgets {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, MemoryBudget*>> alive;
};

DecoderBudgets& decoder_budgets() {
  static DecoderBudgets budgets;
  return budgets;
}

std::uint64_t new_budget_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The request that a thread's budget refused last, while MuPDF may still
// retry it.
struct Refusal {
  std::uint64_t budget = 0;
  std::size_t size = 0;
};
thread_local Refusal refusal;

}  // namespace

MemoryBudget::MemoryBudget(std::size_t limit)
    : limit_(limit),
      serial_(new_budget_serial()),
      alloc_{this, &MemoryBudget::allocate, &MemoryBudget::reallocate, &MemoryBudget::release} {
  DecoderBudgets& budgets = decoder_budgets();
  std::lock_guard lock(budgets.mutex);
  budgets.alive.emplace_back(serial_, this);
}

MemoryBudget::~MemoryBudget() {
  DecoderBudgets& budgets = decoder_budgets();
  std::lock_guard lock(budgets.mutex);
  std::erase_if(budgets.alive, [&](const auto& alive) { return alive.second == this; });
}

bool MemoryBudget::reserve_for_decoder(std::size_t size) {
  if (reserve(size)) return true;
  std::lock_guard lock(mutex_);
  ++failures_;
  return false;
}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::uint64_t MemoryBudget::failures() const {
  std::lock_guard lock(mutex_);
  return failures_ + refused_.load(std::memory_order_relaxed);
}

bool MemoryBudget::reserve(std::size_t size) {
  std::lock_guard lock(mutex_);
  if (size > limit_ - in_use_) return false;
  in_use_ += size;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void MemoryBudget::unreserve(std::size_t size) {
  std::lock_guard lock(mutex_);
  in_use_ -= size;
}

// MuPDF retries a refused request, unchanged, after each round of emptying
// its cache, and gives up once there is nothing left to empty. Each thread's
// requests come one at a time, while other threads' come between them. So
// a refusal has failed for good when that thread's next request is not the
// same one being granted. A refusal that its thread leaves for another
// budget's requests stays counted as failed.
void MemoryBudget::note(std::size_t size, bool granted) {
  // A thread sees its own refusals counted: with none, a request granted
  // settles nothing.
  if (granted && refused_.load(std::memory_order_relaxed) == 0) return;
  Refusal& mine = refusal;
  if (mine.budget == serial_) {
    if (mine.size == size) {
      if (!granted) return;
      mine.budget = 0;
      refused_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    mine.budget = 0;
    std::lock_guard lock(mutex_);
    refused_.fetch_sub(1, std::memory_order_relaxed);
    ++failures_;
  }
  if (!granted) {
    mine = {serial_, size};
    refused_.fetch_add(1, std::memory_order_relaxed);
  }
}

void* MemoryBudget::allocate(void* user, std::size_t size) {
  auto* budget = static_cast<MemoryBudget*>(user);
  void* result = nullptr;
  if (size <= std::numeric_limits<std::size_t>::max() - header_size && budget->reserve(size)) {
    if (auto* block = static_cast<unsigned char*>(std::malloc(header_size + size))) {
      std::memcpy(block, &size, sizeof size);
      result = block + header_size;
    } else {
      budget->unreserve(size);
    }
  }
  budget->note(size, result != nullptr);
  return result;
}

void* MemoryBudget::reallocate(void* user, void* old, std::size_t size) {
  if (old == nullptr) return allocate(user, size);
  auto* budget = static_cast<MemoryBudget*>(user);
  unsigned char* block = static_cast<unsigned char*>(old) - header_size;
  std::size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  void* result = nullptr;
  const std::size_t growth = size > old_size ? size - old_size : 0;
  if (size <= std::numeric_limits<std::size_t>::max() - header_size && budget->reserve(growth)) {
    if (auto* grown = static_cast<unsigned char*>(std::realloc(block, header_size + size))) {
      if (size < old_size) budget->unreserve(old_size - size);
      std::memcpy(grown, &size, sizeof size);
      result = grown + header_size;
    } else {
      budget->unreserve(growth);
    }
  }
  budget->note(size, result != nullptr);
  return result;
}

void MemoryBudget::release(void* user, void* old) {
  if (old == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(old) - header_size;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<MemoryBudget*>(user)->unreserve(size);
  std::free(block);
}

void MemoryBudget::on_error(void* user, const char* message) {
  // libjpeg's own words when it refuses an allocation itself (one larger
  // than it ever makes), or when one of ours is refused.
  if (user != nullptr && std::strstr(message, "Insufficient memory") != nullptr) {
    auto* budget = static_cast<MemoryBudget*>(user);
    std::lock_guard lock(budget->mutex_);
    ++budget->failures_;
  }
}

namespace {

// A block of libjpeg's carries the number of the budget it was counted
// against in front; libjpeg says the size when it frees it.
void* decoder_allocate(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - header_size) return nullptr;
  DecoderBudgets& budgets = decoder_budgets();
  std::lock_guard lock(budgets.mutex);
  std::uint64_t serial = 0;
  if (!budgets.alive.empty()) {
    if (!budgets.alive.front().second->reserve_for_decoder(size)) return nullptr;
    serial = budgets.alive.front().first;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(header_size + size));
  if (block == nullptr) {
    if (serial != 0) budgets.alive.front().second->release_for_decoder(size);
    return nullptr;
  }
  std::memcpy(block, &serial, sizeof serial);
  return block + header_size;
}

void decoder_release(void* object, std::size_t size) {
  if (object == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(object) - header_size;
  std::uint64_t serial = 0;
  std::memcpy(&serial, block, sizeof serial);
  {
    DecoderBudgets& budgets = decoder_budgets();
    std::lock_guard lock(budgets.mutex);
    const auto alive = std::find_if(budgets.alive.begin(), budgets.alive.end(),
                                    [&](const auto& budget) { return budget.first == serial; });
    if (alive != budgets.alive.end()) alive->second->release_for_decoder(size);
  }
  std::free(block);
}

}  // namespace

}  // namespace tarnwick::mupdf

// libjpeg's memory manager, the part of it that its build leaves to the
// system (its jmemsys.h), defined here in place of the one it ships: in a
// static libjpeg the linker then never takes that one, and a shared one
// calls these through its symbol table, where the program's own come
// first. All of it in memory, counted against the budget; a refusal ends
// the image's decoding with libjpeg's "Insufficient memory".
extern "C" {

void* jpeg_get_small(j_common_ptr, std::size_t size) { return tarnwick::mupdf::decoder_allocate(size); }
void jpeg_free_small(j_common_ptr, void* object, std::size_t size) {
  tarnwick::mupdf::decoder_release(object, size);
}
void* jpeg_get_large(j_common_ptr, std::size_t size) { return tarnwick::mupdf::decoder_allocate(size); }
void jpeg_free_large(j_common_ptr, void* object, std::size_t size) {
  tarnwick::mupdf::decoder_release(object, size);
}
// Whatever is asked for, so that libjpeg never needs a backing store: the
// budget refuses what does not fit.
std::size_t jpeg_mem_available(j_common_ptr, std::size_t, std::size_t most, std::size_t) { return most; }
void jpeg_open_backing_store(j_common_ptr cinfo, void*, long) { ERREXIT(cinfo, JERR_NO_BACKING_STORE); }
long jpeg_mem_init(j_common_ptr) { return 0; }
void jpeg_mem_term(j_common_ptr) {}

}  // extern "C"

namespace tarnwick::mupdf {

Locks::Locks() : locks_{this, &Locks::lock, &Locks::unlock} {}

// MuPDF holds its locks briefly and often (every allocation and free takes
// one), so a thread that finds one taken tries again for a little while
// before it sleeps: sleeping and waking cost far more than the wait.
void Locks::lock(void* user, int index) {
  std::mutex& mutex = static_cast<Locks*>(user)->mutexes_[index];
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mutex.lock();
}

void Locks::unlock(void* user, int index) { static_cast<Locks*>(user)->mutexes_[index].unlock(); }

// What MuPDF keeps of what it decoded, beyond what is in use, for pages to
// come: its default of 256 MB let a document of six 100-inch posters hold
// 244 MB where one holds 91 MB; at 64 MB they hold 137 MB, and no kind of
// document in the benchmark converts slower.
constexpr std::size_t store_bytes = std::size_t{64} << 20;

Context new_context(const Locks* locks, MemoryBudget* budget) {
  fz_context* ctx = fz_new_context(budget == nullptr ? nullptr : budget->get(),
                                   locks == nullptr ? nullptr : locks->get(), store_bytes);
  if (ctx == nullptr) {
    throw MupdfError("cannot create a MuPDF context");
  }
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  if (budget != nullptr) {
    fz_set_error_callback(ctx, MemoryBudget::on_error, budget);
  } else {
    fz_set_error_callback(ctx, ignore_message, nullptr);
  }
  volatile bool failed = false;
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) { failed = true; }
  Context owned(ctx);
  if (failed) {
    throw_caught(ctx);
  }
  return owned;
}

Context clone_context(fz_context* ctx) {
  fz_context* clone = fz_clone_context(ctx);
  if (clone == nullptr) {
    throw MupdfError("cannot create a MuPDF context for another thread");
  }
  // Silenced as its parent is, and reporting errors to the same budget.
  void* user = nullptr;
  fz_error_cb* on_error = fz_error_callback(ctx, &user);
  fz_set_warning_callback(clone, ignore_message, nullptr);
  fz_set_error_callback(clone, on_error, user);
  return Context(clone);
}

}  // namespace tarnwick::mupdf
