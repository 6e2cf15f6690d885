// Built without RTTI, like the V8 it subclasses (see CMakeLists.txt).
#include "nolva-js-runtime/capped_allocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace nolva::js {
namespace {

class CappedAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit CappedAllocator(std::size_t cap) : cap_(cap) {}

  void* Allocate(std::size_t n) override {
    return reserve(n) ? settle(std::calloc(std::max<std::size_t>(n, 1), 1), n) : nullptr;
  }
  void* AllocateUninitialized(std::size_t n) override {
    return reserve(n) ? settle(std::malloc(std::max<std::size_t>(n, 1)), n) : nullptr;
  }
  void Free(void* data, std::size_t n) override {
    std::free(data);
    used_.fetch_sub(n);
  }

 private:
  bool reserve(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > cap_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  // Gives the reservation back when the system allocator failed.
  void* settle(void* data, std::size_t n) {
    if (data == nullptr) used_.fetch_sub(n);
    return data;
  }

  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace

std::unique_ptr<v8::ArrayBuffer::Allocator> make_capped_allocator(std::size_t cap) {
  return std::make_unique<CappedAllocator>(cap);
}

}  // namespace nolva::js
