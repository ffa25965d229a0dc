// BufferPool: a bounded free list of fixed-size byte buffers, so that a
// connection holds a payload buffer only while it moves bytes and taking one
// costs no allocation in steady state.
//
// Thread-safe: a short mutex around the free list (never held across I/O).
// A Buffer returns itself to its pool when dropped; the pool must outlive
// its buffers (pools are process-wide statics). No errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace internal {

class BufferPool {
 public:
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept : pool_(o.pool_), data_(o.data_) { o.data_ = nullptr; }
    Buffer& operator=(Buffer&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = o.pool_;
        data_ = o.data_;
        o.data_ = nullptr;
      }
      return *this;
    }
    ~Buffer() { Release(); }

    explicit operator bool() const { return data_ != nullptr; }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return pool_ ? pool_->buffer_size_ : 0; }
    std::span<std::uint8_t> span() const { return {data_, size()}; }
    // Gives the buffer back now.
    void Release() {
      if (data_) pool_->Put(data_);
      data_ = nullptr;
    }

   private:
    friend class BufferPool;
    Buffer(BufferPool* pool, std::uint8_t* data) : pool_(pool), data_(data) {}
    BufferPool* pool_ = nullptr;
    std::uint8_t* data_ = nullptr;
  };

  BufferPool(std::size_t buffer_size, std::size_t max_free)
      : buffer_size_(buffer_size), max_free_(max_free) {
    free_.reserve(max_free);
  }
  ~BufferPool() {
    for (std::uint8_t* p : free_) delete[] p;
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Buffer Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::uint8_t* p = free_.back();
        free_.pop_back();
        return Buffer(this, p);
      }
    }
    return Buffer(this, new std::uint8_t[buffer_size_]);
  }

  std::size_t BufferSize() const { return buffer_size_; }
  std::size_t FreeCount() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  void Put(std::uint8_t* p) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < max_free_) {
        free_.push_back(p);
        return;
      }
    }
    delete[] p;
  }

  const std::size_t buffer_size_;
  const std::size_t max_free_;
  mutable std::mutex mu_;            // guards free_
  std::vector<std::uint8_t*> free_;  // idle buffers, at most max_free_
};

}  // namespace internal
