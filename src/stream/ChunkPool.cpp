/*
 * Recycles equally sized memory mappings through a shared store. Taking pops the free list or maps
 * a new buffer; a buffer's destructor or move assignment hands it back, to be kept or unmapped.
 * Each buffer shares ownership of the store, so the mutex-guarded list outlives the pool while
 * buffers remain.
 */
#include "stream/ChunkPool.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace tarvex {

ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), store_(std::move(other.store_)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
  if (this != &other) {
    // The buffer held until now goes back first; overwriting data_ would leak its mapping.
    GiveBack();
    data_ = std::exchange(other.data_, nullptr);
    store_ = std::move(other.store_);
  }
  return *this;
}

std::size_t ChunkBuffer::Size() const {
  return store_ ? store_->bufferSize : 0;
}

void ChunkBuffer::GiveBack() {
  if (data_ != nullptr) store_->GiveBack(std::exchange(data_, nullptr));
  store_.reset();
}

ChunkBuffer::Store::Store(std::size_t bufferSize, std::size_t maxFree)
    : bufferSize(bufferSize), maxFree(maxFree) {
  // Room for maxFree entries up front, so push_back in GiveBack does not allocate and cannot throw
  // inside a destructor.
  free.reserve(maxFree);
}

ChunkBuffer::Store::~Store() {
  for (char* data : free) ::munmap(data, bufferSize);
}

char* ChunkBuffer::Store::Take() {
  {
    MutexLock lock(mutex);
    if (!free.empty()) {
      char* data = free.back();
      free.pop_back();
      return data;
    }
  }
  // Populated at once: one system call instead of a page fault for every page.
  void* data =
      ::mmap(nullptr, bufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  // A reused buffer was counted when it was first mapped, so only new mappings add here.
  live.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(data);
}

void ChunkBuffer::Store::GiveBack(char* data) {
  {
    MutexLock lock(mutex);
    if (free.size() < maxFree) {
      free.push_back(data);
      return;
    }
  }
  ::munmap(data, bufferSize);
  live.fetch_sub(1, std::memory_order_relaxed);
}

ChunkPool::ChunkPool(std::size_t bufferSize, std::size_t maxFree)
    : store_(std::make_shared<ChunkBuffer::Store>(bufferSize, maxFree)) {}

ChunkBuffer ChunkPool::Take() {
  return ChunkBuffer(store_->Take(), store_);
}

std::size_t ChunkPool::BufferSize() const {
  return store_->bufferSize;
}

std::size_t ChunkPool::FreeCount() const {
  MutexLock lock(store_->mutex);
  return store_->free.size();
}

std::size_t ChunkPool::LiveCount() const {
  return store_->live.load(std::memory_order_relaxed);
}

}  // namespace tarvex
