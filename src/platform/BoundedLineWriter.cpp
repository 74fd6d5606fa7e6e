#include "platform/BoundedLineWriter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace tarvex {

namespace {

// Bytes taken from the queue for one round of writes.
constexpr std::size_t kBatchBytes = 64 * 1024;

}  // namespace

BoundedLineWriter::BoundedLineWriter(int fd, std::size_t maxQueuedBytes, DroppedLine droppedLine)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), droppedLine_(std::move(droppedLine)) {
  thread_ = std::thread([this] { Run(); });
}

BoundedLineWriter::~BoundedLineWriter() {
  Stop(kStopPatience);
}

void BoundedLineWriter::Write(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    latest_ = std::move(line);
    latestAt_ = notBefore;
  }
  changed_.notify_one();
}

void BoundedLineWriter::Stop(std::chrono::milliseconds patience) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopBy_ = SteadyClock::now() + patience;
  }
  changed_.notify_one();
  wake_.Signal();
  thread_.join();
}

std::uint64_t BoundedLineWriter::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedTotal_;
}

void BoundedLineWriter::Run() {
  for (;;) {
    std::string batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto latestDue = [this] { return latest_ && (stopping_ || SteadyClock::now() >= latestAt_); };
      while (queue_.empty() && !latestDue()) {
        if (stopping_) return;
        if (latest_)
          changed_.wait_until(lock, latestAt_);
        else
          changed_.wait(lock);
      }
      if (stopping_ && SteadyClock::now() >= stopBy_) return;
      while (!queue_.empty() && batch.size() < kBatchBytes) {
        Entry& entry = queue_.front();
        if (entry.dropped > 0) {
          const std::uint64_t dropped = entry.dropped;
          queue_.pop_front();
          // Formatted without the lock: the line's maker may take its time.
          lock.unlock();
          batch += droppedLine_(dropped);
          lock.lock();
          continue;
        }
        queuedBytes_ -= entry.line.size();
        batch += entry.line;
        queue_.pop_front();
      }
      if (queue_.empty() && latestDue()) {
        batch += *latest_;
        latest_.reset();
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
      std::lock_guard<std::mutex> lock(mutex_);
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
