#include "platform/BoundedLineWriter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

namespace tarvex {

namespace {

// Bytes taken from the queue for one round of writes.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Adds line to batch; into an empty batch it is moved, which takes no memory. Throws
// std::bad_alloc with both unchanged.
void Append(std::string& batch, std::string&& line) {
  if (batch.empty())
    batch = std::move(line);
  else
    batch += line;
}

}  // namespace

BoundedLineWriter::BoundedLineWriter(int fd, std::size_t maxQueuedBytes, DroppedLine droppedLine)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), droppedLine_(std::move(droppedLine)) {
  // Its stop is the queue's (Stop: the lines still queued get a bounded time), not the
  // thread's stop token.
  thread_ = std::jthread([this] { Run(); });
}

BoundedLineWriter::~BoundedLineWriter() {
  Stop(kStopPatience);
}

void BoundedLineWriter::Write(std::string line) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    if (queuedBytes_ + line.size() > maxQueuedBytes_) {
      ++droppedTotal_;
      if (queue_.empty() || queue_.back().dropped == 0) queue_.push_back(Entry{{}, 0});
      ++queue_.back().dropped;
      return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(Entry{std::move(line), 0});
  }
  changed_.notify_one();
}

void BoundedLineWriter::SetLatest(std::optional<std::string> line, SteadyClock::time_point notBefore) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    latest_ = std::move(line);
    latestAt_ = notBefore;
  }
  changed_.notify_one();
}

void BoundedLineWriter::Stop(std::chrono::milliseconds patience) {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    stopBy_ = SteadyClock::now() + patience;
  }
  changed_.notify_one();
  wake_.Signal();
  thread_.join();
}

std::uint64_t BoundedLineWriter::Dropped() const {
  MutexLock lock(mutex_);
  return droppedTotal_;
}

void BoundedLineWriter::Run() {
  for (;;) {
    std::string batch;
    {
      MutexLock lock(mutex_);
      const auto latestDue = [this]() REQUIRES(mutex_) {
        return latest_ && (stopping_ || SteadyClock::now() >= latestAt_);
      };
      while (queue_.empty() && !latestDue()) {
        if (stopping_) return;
        if (latest_)
          changed_.wait_until(lock.Native(), latestAt_);
        else
          changed_.wait(lock.Native());
      }
      if (stopping_ && SteadyClock::now() >= stopBy_) return;
      // Memory that runs out while the batch grows ends the batch there: what it holds is
      // written and the rest waits for the next round. A line taken into an empty batch
      // is moved, which needs no memory, so every round makes progress.
      try {
        while (!queue_.empty() && batch.size() < kBatchBytes) {
          Entry& entry = queue_.front();
          if (entry.dropped > 0) {
            const std::uint64_t dropped = entry.dropped;
            queue_.pop_front();
            // Formatted without the lock: the line's maker may take its time. Without
            // memory for it, the run is told by nothing but Dropped.
            lock.Unlock();
            try {
              Append(batch, droppedLine_(dropped));
            } catch (const std::bad_alloc&) {
            }
            lock.Lock();
            continue;
          }
          const std::size_t size = entry.line.size();
          Append(batch, std::move(entry.line));
          queuedBytes_ -= size;
          queue_.pop_front();
        }
        if (queue_.empty() && latestDue()) {
          Append(batch, std::move(*latest_));
          latest_.reset();
        }
      } catch (const std::bad_alloc&) {
      }
    }
    if (!broken_) WriteOut(batch);
  }
}

void BoundedLineWriter::WriteOut(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    int timeout = -1;
    {
      MutexLock lock(mutex_);
      if (stopping_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopBy_ - SteadyClock::now());
        if (left.count() <= 0) return;
        timeout = static_cast<int>(left.count()) + 1;
      }
    }
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.Handle(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      broken_ = true;
      return;
    }
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN) wake_.Drain();
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      broken_ = true;
      return;
    }
    if (!(fds[0].revents & (POLLOUT | POLLHUP))) continue;
    // Once writable, a pipe or a socket takes PIPE_BUF bytes without waiting.
    const std::size_t size = std::min<std::size_t>(data.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd_, data.data() + done, size);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      // The reader went away (EPIPE: SIGPIPE is ignored) or the descriptor is gone.
      broken_ = true;
      return;
    }
  }
}

}  // namespace tarvex
