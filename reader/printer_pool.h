// Printing spread over threads, with the lines and their order exactly as
// one printer makes them. The caller hands over the records (and failures)
// in print order; they are gathered in batches, and every batch goes to every
// worker, each with a printer of its own: all of them follow every record
// (tables, paired calls, clocks, counts), so they stay alike, and worker k
// makes the lines of batches k, k + n, k + 2n, ... only. The caller's thread
// writes the batches' text in batch order. Following a record costs little
// beside making its line, so n workers make lines nearly n times as fast.
//
//   std::vector<std::unique_ptr<reader::printer>> ps;  // alike: same options, settings, seeds; no file
//   for (int k = 0; k < 3; ++k) ps.push_back(make());
//   reader::printer_pool pool(std::move(ps), stderr);
//   pool.event(0, cpu, ev);               // in print order, from one thread
//   pool.flush();                         // the batch so far goes out; what is done is written
//   std::unique_ptr<reader::printer> p = pool.finish();  // every batch written; p followed them all
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reader/decode.h"
#include "reader/printer.h"

namespace reader {

class printer_pool {
 public:
  // One worker thread per printer (at least one). The printers must be
  // alike and have no file. `done` is called on a worker thread whenever a
  // batch's text is ready, for a caller that waits for work. Once `stopped`
  // says so (a stop was asked), nothing more is written but the rest of a
  // line begun, and the records of the text not written are counted: a
  // slow output does not hold the stop, and a write a signal interrupts
  // is no write error.
  printer_pool(std::vector<std::unique_ptr<printer>> printers, std::FILE* out, std::function<void()> done = {},
               std::function<bool()> stopped = {});
  ~printer_pool();  // finish(), the result dropped
  printer_pool(const printer_pool&) = delete;
  printer_pool& operator=(const printer_pool&) = delete;

  // As printer::event, observe and failure; the record's bytes are copied.
  void event(size_t consumer, int cpu, const decoded_event& ev);
  // A record's bytes, as they decoded (decode_event).
  void event(size_t consumer, int cpu, const uint8_t* rec, uint32_t len);
  void observe(size_t consumer, const decoded_event& ev);
  void failure(size_t consumer, bool corrupt, int cpu, uint32_t ring_offset, std::string_view why);

  // Hands the batch gathered so far to the workers, then writes the text
  // of every batch done, in order, without waiting for the others. False
  // once a write failed (errno set).
  bool flush();
  // Waits for every batch and writes it, ends the workers, and returns the
  // first printer, which followed every record: with lines made and this
  // file (and a write error the pool met), for what is printed after.
  std::unique_ptr<printer> finish();

  // Batches handed over and not yet written.
  size_t in_flight() const;
  // Records whose lines were not written for a stop.
  uint64_t unwritten() const { return unwritten_; }

 private:
  enum class item_kind : uint8_t { event, observe, failure };
  struct item {
    item_kind kind;
    bool corrupt;
    int32_t cpu;
    size_t consumer;
    uint32_t ring_offset;
    uint32_t len;  // the record's, or the failure's text
    size_t at;     // where its bytes start in the batch
  };
  struct batch {
    std::vector<item> items;
    std::vector<uint64_t> words;  // the records' bytes, each at a multiple of 8
    size_t used = 0;              // bytes of words in use
    std::string text;             // made by the batch's worker
    uint64_t seq = 0;
    std::vector<uint32_t> ends;   // where the text stood after each record printed
    unsigned done = 0;            // workers that went through it
  };
  void add(item_kind kind, size_t consumer, int cpu, bool corrupt, uint32_t ring_offset, const void* bytes,
           uint32_t len);
  void hand_over();  // the open batch, waiting for a free slot
  bool write_done(bool wait_all);
  void write(const std::string& text, const std::vector<uint32_t>& ends);
  void run(unsigned k);

  static constexpr size_t BATCH_ITEMS = 2048;
  static constexpr size_t BATCH_BYTES = size_t{1} << 20;

  std::vector<std::unique_ptr<printer>> printers_;
  std::FILE* out_;
  std::function<void()> done_;
  std::function<bool()> stopped_;
  uint64_t unwritten_ = 0;
  bool gave_up_ = false;  // for a stop
  std::vector<std::thread> threads_;
  std::vector<batch> slots_;     // batch seq lives in slots_[seq % size]
  batch open_;                   // being gathered by the caller
  mutable std::mutex lock_;
  std::condition_variable work_cv_;  // workers wait for batches
  std::condition_variable done_cv_;  // the caller waits for batches done
  uint64_t handed_ = 0;   // batches handed over
  uint64_t written_ = 0;  // batches written, in order
  bool ending_ = false;
  bool finished_ = false;
  bool failed_ = false;
  int errno_ = 0;
};

}  // namespace reader
