// The call log display under a flood: a reader thread pushes a stream through the call log
// feed into a real QtLineView (offscreen) as fast as it can, while a 20 ms timer on the main
// thread measures how late the window answers. Prints one JSON line: the stream, the time
// until the display caught up, the timer's lateness (p50, p99, max) and the peak resident
// memory.
//
//   tarvex-calllogbench binary|every|cr|crlf MEGABYTES [TIME_LIMIT_S]
//
// binary: bytes 1..255 without CR or LF (no line end at all); every: each 256 bytes
// hold every byte value, NUL, CR and LF too; cr / crlf: call records of
// 80 bytes ending in CR alone / CR LF. Run it with QT_QPA_PLATFORM=offscreen;
// CALLLOGBENCH_WARM=1 shows the stream's text once before (fonts loaded), and
// CALLLOGBENCH_WAITS=1 lists every wait over 10 ms on standard error.

#include <sys/resource.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "display/CallLog.h"
#include "display/CallLogFeed.h"
#include "platform/MainThread.h"
#include "stream/Chunk.h"
#include "ui/QtEventLoop.h"
#include "ui/QtLineView.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Block(const std::string& kind) {
  std::string block;
  if (kind == "every") {
    // Every byte value in each 256 bytes, shifted by one each time.
    for (std::size_t i = 0; i < 64 * 1024; ++i) block += static_cast<char>((i + i / 256) & 0xff);
    return block;
  }
  if (kind == "binary") {
    std::mt19937 random(7);
    block.resize(64 * 1024);
    for (char& c : block) {
      int b = 0;
      do b = static_cast<int>(random() % 255) + 1;
      while (b == '\n' || b == '\r');
      c = static_cast<char>(b);
    }
    return block;
  }
  const std::string end = kind == "cr" ? "\r" : "\r\n";
  for (int i = 0; block.size() < 64 * 1024 - 100; ++i) {
    char record[128];
    std::snprintf(record, sizeof record, "03/14/24 09:12AM 252 02 01043307 00:54'29 TR %06d  ........%s", i,
                  end.c_str());
    std::string text = record;
    text.resize(80 - end.size(), ' ');
    block += text + end;
  }
  return block;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s binary|every|cr|crlf MEGABYTES [TIME_LIMIT_S]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const long long total = std::atoll(argv[2]) * 1024LL * 1024LL;
  const double limitS = argc > 3 ? std::atof(argv[3]) : 120.0;

  QApplication app(argc, argv);
  tarvex::MainThread mainThread;
  tarvex::QtEventLoop loop(mainThread);
  tarvex::QtLineView lineView;
  lineView.resize(800, 400);
  lineView.show();
  tarvex::CallLog callLog(lineView);
  tarvex::CallLogFeed feed(mainThread, callLog);

  const std::string block = Block(kind);
  std::atomic<bool> readerDone{false};
  std::atomic<long long> pushed{0};
  Clock::time_point start{};
  std::thread reader;
  const auto read = [&] {
    // Chunks of varying sizes, as a socket hands them on.
    const std::size_t sizes[] = {65536, 1500, 4096, 256, 30000};
    std::size_t at = 0;
    int n = 0;
    while (pushed.load() < total && Clock::now() - start < std::chrono::duration<double>(limitS)) {
      std::size_t size = sizes[n++ % 5];
      size = std::min<std::size_t>(size, static_cast<std::size_t>(total - pushed.load()));
      std::string chunk;
      while (chunk.size() < size) {
        const std::size_t take = std::min(size - chunk.size(), block.size() - at);
        chunk.append(block, at, take);
        at = (at + take) % block.size();
      }
      feed.Consume(tarvex::Chunk::Of(chunk));
      pushed += static_cast<long long>(size);
    }
    readerDone = true;
  };

  std::vector<double> lateMs;
  Clock::time_point last{};
  Clock::time_point readerEnd{};
  QTimer probe;
  probe.setInterval(20);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    lateMs.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - last).count() - 20.0));
    last = now;
    if (readerDone.load()) {
      if (readerEnd == Clock::time_point{}) readerEnd = now;
      feed.ShowIfPending();
      // Shown: a further tick has nothing to show.
      if (now - readerEnd > std::chrono::milliseconds(200)) app.quit();
    }
  });
  QTimer tick;
  tick.setInterval(1000);
  QObject::connect(&tick, &QTimer::timeout, [&] { feed.ShowIfPending(); });
  // With CALLLOGBENCH_WARM set, the window has shown the stream's kind of text once
  // before (the fonts for its characters are loaded, as after a first burst).
  if (std::getenv("CALLLOGBENCH_WARM")) {
    for (std::size_t at = 0; at < block.size(); at += 4096) callLog.Print(block.substr(at, 4096));
    callLog.Print("\n");
  }
  // The stream starts once the window is drawn.
  QTimer::singleShot(500, &app, [&] {
    start = last = Clock::now();
    reader = std::thread(read);
    probe.start();
    tick.start();
  });
  QTimer::singleShot(static_cast<int>(limitS * 1000 + 30000), &app, [&] { app.quit(); });
  app.exec();
  const auto end = Clock::now();
  reader.join();

  // When the longest wait began, from the stream's start: a first one is mostly the
  // fonts that a stream's first characters make the window load.
  double worstAtS = 0;
  double elapsedMs = 0;
  double worst = -1;
  for (double late : lateMs) {
    elapsedMs += 20 + late;
    if (late > worst) {
      worst = late;
      worstAtS = (elapsedMs - 20 - late) / 1000;
    }
  }
  if (std::getenv("CALLLOGBENCH_WAITS")) {
    double at = 0;
    for (double late : lateMs) {
      at += 20 + late;
      if (late > 10) std::fprintf(stderr, "wait %.1f ms at %.2f s\n", late, (at - 20 - late) / 1000);
    }
  }
  std::size_t lineViewBytes = 0;
  for (int i = 0; i < lineView.LineCount(); ++i) lineViewBytes += lineView.Line(i).size();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"stream\": \"%s\", \"pushed_mb\": %.1f, \"seconds\": %.2f, \"late_p50_ms\": %.1f, "
      "\"late_p99_ms\": %.1f, \"late_max_ms\": %.1f, \"late_max_at_s\": %.2f, \"peak_rss_mb\": %.1f, "
      "\"memo_lines\": %d, "
      "\"memo_bytes\": %zu, \"document_chars\": %d}\n",
      kind.c_str(), static_cast<double>(pushed.load()) / 1048576.0,
      std::chrono::duration<double>(end - start).count(), Percentile(lateMs, 0.5), Percentile(lateMs, 0.99),
      Percentile(lateMs, 1.0), worstAtS, static_cast<double>(usage.ru_maxrss) / 1024.0, lineView.LineCount(),
      lineViewBytes, lineView.document()->characterCount());
  return 0;
}
