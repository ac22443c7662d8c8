// The printer pool of reader/printer_pool.h: batches in a ring of slots, one
// lock taken a few times per batch, and the caller's thread the writer.
#include "reader/printer_pool.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace reader {

printer_pool::printer_pool(std::vector<std::unique_ptr<printer>> printers, std::FILE* out, std::function<void()> done,
                           std::function<bool()> stopped)
    : printers_(std::move(printers)), out_(out), done_(std::move(done)), stopped_(std::move(stopped)) {
  // Enough slots that every worker has a batch of its own to make lines of
  // while the others follow theirs, and the caller gathers the next.
  slots_.resize(2 * printers_.size() + 2);
  for (unsigned k = 0; k < printers_.size(); ++k) threads_.emplace_back([this, k] { run(k); });
}

printer_pool::~printer_pool() { finish(); }

void printer_pool::add(item_kind kind, size_t consumer, int cpu, bool corrupt, uint32_t ring_offset,
                       const void* bytes, uint32_t len) {
  if (!open_.items.empty() && (open_.items.size() >= BATCH_ITEMS || open_.used + len > BATCH_BYTES)) hand_over();
  const size_t words = (size_t{len} + 7) / 8;
  if (open_.words.size() < open_.used / 8 + words) open_.words.resize(open_.used / 8 + words);
  std::memcpy(reinterpret_cast<uint8_t*>(open_.words.data()) + open_.used, bytes, len);
  open_.items.push_back(item{kind, corrupt, cpu, consumer, ring_offset, len, open_.used});
  open_.used += words * 8;
}

void printer_pool::event(size_t consumer, int cpu, const decoded_event& ev) {
  add(item_kind::event, consumer, cpu, false, 0, ev.record, ev.len);
}

void printer_pool::event(size_t consumer, int cpu, const uint8_t* rec, uint32_t len) {
  add(item_kind::event, consumer, cpu, false, 0, rec, len);
}

void printer_pool::observe(size_t consumer, const decoded_event& ev) {
  add(item_kind::observe, consumer, -1, false, 0, ev.record, ev.len);
}

void printer_pool::failure(size_t consumer, bool corrupt, int cpu, uint32_t ring_offset, std::string_view why) {
  add(item_kind::failure, consumer, cpu, corrupt, ring_offset, why.data(), static_cast<uint32_t>(why.size()));
}

void printer_pool::hand_over() {
  if (open_.items.empty() || printers_.empty()) return;
  // The slot of the batch handed over slots_.size() batches ago must have
  // been written first.
  for (;;) {
    {
      std::lock_guard g(lock_);
      if (handed_ - written_ < slots_.size()) break;
    }
    write_done(true);
  }
  std::unique_lock g(lock_);
  batch& slot = slots_[handed_ % slots_.size()];
  std::swap(slot, open_);
  slot.seq = handed_;
  slot.done = 0;
  slot.text.clear();
  slot.ends.clear();
  ++handed_;
  g.unlock();
  work_cv_.notify_all();
  // What the slot held before, for the next batch to reuse.
  open_.items.clear();
  open_.used = 0;
  open_.ends.clear();
  open_.text.clear();
}

bool printer_pool::write_done(bool wait_one) {
  std::unique_lock g(lock_);
  while (written_ < handed_) {
    batch& b = slots_[written_ % slots_.size()];
    if (b.done < printers_.size()) {
      if (!wait_one) break;
      done_cv_.wait(g, [&] { return b.done >= printers_.size(); });
    }
    std::string text;
    text.swap(b.text);
    std::vector<uint32_t> ends;
    ends.swap(b.ends);
    g.unlock();
    write(text, ends);
    g.lock();
    b.ends.swap(ends);  // kept for the slot's next batch
    ++written_;
    wait_one = false;
  }
  return !failed_;
}

void printer_pool::write(const std::string& text, const std::vector<uint32_t>& ends) {
  if (!gave_up_ && stopped_ && stopped_()) gave_up_ = true;
  if (failed_ || gave_up_) {
    unwritten_ += ends.size();
    return;
  }
  size_t at = 0, until = text.size();
  while (at < until) {
    at += std::fwrite(text.data() + at, 1, until - at, out_);
    if (at == until) break;
    if (errno != EINTR || !std::ferror(out_)) {
      failed_ = true;
      errno_ = errno;
      return;
    }
    std::clearerr(out_);
    if (gave_up_) break;  // interrupted again: the line stays cut
    // A signal: a stop ends the writing once the line begun is whole.
    if (stopped_ && stopped_()) {
      gave_up_ = true;
      const size_t nl = text.find('\n', at);
      until = nl == std::string::npos ? text.size() : nl + 1;
    }
  }
  // The records whose lines end past what was written.
  for (uint32_t e : ends)
    if (e > at) ++unwritten_;
  std::fflush(out_);  // unbuffered or written through already: nothing fails here that write did not tell
}

bool printer_pool::flush() {
  hand_over();
  write_done(false);
  if (failed_) errno = errno_;
  return !failed_;
}

size_t printer_pool::in_flight() const {
  std::lock_guard g(lock_);
  return static_cast<size_t>(handed_ - written_);
}

std::unique_ptr<printer> printer_pool::finish() {
  if (finished_) return nullptr;
  finished_ = true;
  hand_over();
  {
    std::unique_lock g(lock_);
    while (written_ < handed_) {
      g.unlock();
      write_done(true);
      g.lock();
    }
    ending_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (printers_.empty()) return nullptr;
  std::unique_ptr<printer> p = std::move(printers_[0]);
  p->make_lines(true);
  p->write_to(out_, failed_ ? errno_ : 0);
  return p;
}

void printer_pool::run(unsigned k) {
  printer& p = *printers_[k];
  const size_t n = printers_.size();
  for (uint64_t seq = 0;; ++seq) {
    batch* b = nullptr;
    {
      std::unique_lock g(lock_);
      work_cv_.wait(g, [&] { return handed_ > seq || ending_; });
      if (handed_ <= seq) return;  // ending, and every batch gone through
      b = &slots_[seq % slots_.size()];
    }
    const bool mine = seq % n == k;
    p.make_lines(mine);
    const auto* base = reinterpret_cast<const uint8_t*>(b->words.data());
    for (const item& it : b->items) {
      const uint8_t* bytes = base + it.at;
      if (it.kind == item_kind::failure) {
        p.failure(it.consumer, it.corrupt, it.cpu, it.ring_offset,
                  std::string_view(reinterpret_cast<const char*>(bytes), it.len));
        continue;
      }
      // The record decoded when it was read; its copy decodes alike.
      decoded_event ev;
      if (!decode_event(bytes, it.len, &ev).ok()) continue;
      if (it.kind == item_kind::observe) {
        p.observe(it.consumer, ev);
        continue;
      }
      p.event(it.consumer, it.cpu, ev);
      if (mine) b->ends.push_back(static_cast<uint32_t>(p.text().size()));
    }
    bool all = false;
    {
      std::lock_guard g(lock_);
      if (mine) b->text = p.take_text();
      all = ++b->done == n;
    }
    if (all) {
      done_cv_.notify_all();
      if (done_) done_();
    }
  }
}

}  // namespace reader
