#pragma once
// Reads the raw log for clients that catch up after an absence: from where a client's
// stream stopped up to the place where its live stream begins, across the day files
// in date order, one bounded piece per request, on a thread of its own, so that neither
// the data path nor any client ever waits for the disk and no day file is ever held
// in memory whole.
//
// A catch-up waits for what the writer has yet to write (also while writing fails: those
// bytes reach the files once it works again); only what the raw log does not hold is
// skipped, and a skip never splices records: where the writer let bytes go, the record
// cut by the gap is left out on both sides, and the catch-up (or the live stream) goes on
// at the first byte of a record.
//
// What the raw log no longer holds between a client's cursor and its live stream is
// measured and told with the piece that skips it: bytes the writer had to let go, and
// day files deleted, replaced or cut short (known by their identity and a size that
// only grows), also while the catch-up reads them. The day files a catch-up still needs
// are pinned in the positions, so retention waits for it.
//
// Threads: Ask and Forget from the client hub's loop; Deliver is called on the reader's
// own thread, which the reader owns (started by the constructor, joined by the
// destructor).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "platform/ThreadSafety.h"
#include "rawlog/RawLogPlace.h"
#include "stream/Chunk.h"

namespace tarvex {

class RawLogPositions;

class CatchUpReader {
 public:
  // Where a client's stream stands: a place in the raw log (a cursor kept across
  // restarts), or an offset in this run's stream.
  using StreamPoint = std::variant<RawLogPlace, std::uint64_t>;

  struct Request {
    std::uint64_t client = 0;  // the asker's name for the connection
    StreamPoint from;          // the first byte wanted
    // The stream offset where the client's live stream begins: the catch-up ends at
    // its place.
    std::uint64_t liveFrom = 0;
    // The first request of a catch-up: it measures what there is to send and what is
    // gone, and may find that nothing can be caught up.
    bool first = false;
    // The sizes the day files had when the cursor was kept (first request only): what a
    // since deleted file held.
    std::map<std::string, std::uint64_t> knownSizes;
    // First request only: `from` may lie inside a record (the client may not have read up
    // to it), so the catch-up starts at that record's first byte: the byte after the last
    // line feed before `from` in its day file.
    bool fromRecordStart = false;
  };

  struct Piece {
    std::uint64_t client = 0;
    std::uint64_t liveFrom = 0;  // the request's
    ChunkRef bytes;              // may be empty
    RawLogPlace place;           // of the first byte of bytes
    RawLogPlace next;            // where the next request starts
    bool done = false;           // the catch-up reached liveFrom (or can go no further)
    // What is no longer kept: on the first piece, between the cursor and the live
    // stream as far as known then; on later ones, what was found gone since.
    std::uint64_t lostBytes = 0;
    // Done only: the byte before liveFrom never reached the raw log (the writer let it
    // go), so the live stream is joined at the first byte of a record, not inside one.
    bool liveAfterGap = false;
    // First piece only.
    std::uint64_t totalBytes = 0;   // what the whole catch-up sends
    std::string startsLiveBecause;  // set: nothing is sent, the client starts live
  };
  using Deliver = std::function<void(Piece)>;

  static constexpr std::size_t kPieceBytes = std::size_t{256} * 1024;

  // positions: where this run's stream went, not owned. deliver runs on the reader's
  // thread for every request (unless forgotten first).
  CatchUpReader(RawLogPositions& positions, Deliver deliver);
  ~CatchUpReader();
  CatchUpReader(const CatchUpReader&) = delete;
  CatchUpReader& operator=(const CatchUpReader&) = delete;

  void Ask(Request request) EXCLUDES(lock_);
  // Drops the requests of a connection that has gone.
  void Forget(std::uint64_t client) EXCLUDES(lock_);

 private:
  // What the reader knows of one connection's catch-up between its requests.
  struct Reading {
    bool counted = false;
    std::uint64_t countedTo = 0;  // the stream offset up to which missing bytes were counted
    // The sizes the day files had (kept in the cursor file, or measured), by name: what
    // one deleted or cut since held.
    std::map<std::string, std::uint64_t> sizes;
    // Per file (name and identity): the size up to which a loss was told.
    std::map<std::string, std::uint64_t> told;
  };

  void Loop(const std::stop_token& stop) EXCLUDES(lock_);
  // Serves a request; false when it must wait for the writer and be asked again.
  bool Serve(Request& request, Reading& reading);
  // The first request's: what there is to send, what is gone; false when nothing is
  // sent. from moves past a file replaced or cut short.
  bool Measure(RawLogPlace& from, const RawLogPlace& target, Reading& reading, Piece& piece);
  // liveAfterGap: the bytes right before target are followed by a gap in the stream.
  void ReadPiece(RawLogPlace from, const RawLogPlace& target, bool liveAfterGap, Reading& reading,
                 Piece& piece);
  // What reading in one day file came to: a piece read, from moved (past a gap or a
  // cut record: read again), the catch-up can go no further, or on to the next file.
  enum class FileStep { kPieceRead, kMoved, kStop, kFileEnded };
  FileStep ReadInFile(int fd, RawLogPlace& from, const RawLogPlace& target, bool liveAfterGap, Piece& piece);
  // Reads up to a piece's bytes from `from` and before end into piece, moving from past
  // them; false at the file's end.
  static bool ReadBytes(int fd, RawLogPlace& from, std::uint64_t end, bool cutRecordAtEnd, Piece& piece);
  // Moves from to the start of the next day file up to targetDay, adding what was
  // deleted between to the piece; false when there is none.
  bool ToNextDayFile(RawLogPlace& from, long day, long targetDay, Reading& reading, Piece& piece);
  // The file of place as it is on disk now: a file replaced or cut short since the place
  // was taken moves the place to where its kept bytes go on, adding what is gone to lost.
  // False when the file is not there (what it held is added to lost).
  bool CheckFile(RawLogPlace& place, Reading& reading, std::uint64_t& lost);
  std::uint64_t SizeKnown(const RawLogPlace& place, const Reading& reading);
  // Adds what the file of place held after it to lost, once per file.
  static void TellGone(const RawLogPlace& place, std::uint64_t known, Reading& reading, std::uint64_t& lost);
  // What the day files dated after `after` and up to upTo that are deleted held, once.
  static std::uint64_t GoneBetween(const std::string& folder, long after, long upTo, Reading& reading);

  RawLogPositions& positions_;
  Deliver deliver_;
  Mutex lock_;
  std::condition_variable_any asked_;  // waited on with lock_, and woken by a stop request
  std::deque<Request> requests_ GUARDED_BY(lock_);
  std::map<std::uint64_t, Reading> readings_ GUARDED_BY(lock_);  // by client
  // Last: the thread ends before the members it uses go.
  std::jthread thread_;
};

}  // namespace tarvex
