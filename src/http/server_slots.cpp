/*
 * Tracks connections in entries_ and, while one can still be given up, also in the silent_ or
 * speaking_ queue. An entry sits in exactly the queue that queueOf names for it, so it must leave
 * that queue before its phase or closing mark changes. closing_ equals the number of entries so
 * marked.
 */
#include "http/server_slots.h"

#include <algorithm>

namespace quorvex::http {

ConnectionSlots::ConnectionSlots(std::size_t cap, std::size_t maxClosing)
    : cap_(std::max<std::size_t>(cap, 1)), maxClosing_(std::max<std::size_t>(maxClosing, 1)) {}

ConnectionSlots::Queue* ConnectionSlots::queueOf(const Entry& e) {
  if (e.closing) return nullptr;
  switch (e.phase) {
    case Phase::Silent:
      return &silent_;
    case Phase::Speaking:
      return &speaking_;
    case Phase::Established:
      break;
  }
  return nullptr;
}

void ConnectionSlots::Add(Key k, Phase p) {
  auto [it, fresh] = entries_.try_emplace(k, Entry{p, nextSeq_++});
  if (!fresh) return;
  if (Queue* q = queueOf(it->second)) q->emplace(it->second.seq, k);
}

void ConnectionSlots::Spoke(Key k) {
  auto it = entries_.find(k);
  if (it == entries_.end() || it->second.phase != Phase::Silent) return;
  Entry& e = it->second;
  if (Queue* q = queueOf(e)) q->erase(e.seq);
  e.phase = Phase::Speaking;
  // The old seq keeps its age: one that arrived as 3 queues ahead of 5, even if it spoke later.
  if (Queue* q = queueOf(e)) q->emplace(e.seq, k);
}

bool ConnectionSlots::Establish(Key k) {
  auto it = entries_.find(k);
  if (it == entries_.end()) return true;
  Entry& e = it->second;
  if (e.closing) return false;
  if (Queue* q = queueOf(e)) q->erase(e.seq);
  e.phase = Phase::Established;
  return true;
}

void ConnectionSlots::Remove(Key k) {
  auto it = entries_.find(k);
  if (it == entries_.end()) return;
  if (Queue* q = queueOf(it->second)) q->erase(it->second.seq);
  // A victim of MakeRoom stays counted in closing_ until it is removed here.
  if (it->second.closing) --closing_;
  entries_.erase(it);
}

std::optional<ConnectionSlots::Key> ConnectionSlots::MakeRoom() {
  if (!Full()) return std::nullopt;
  Queue* q = !silent_.empty() ? &silent_ : !speaking_.empty() ? &speaking_ : nullptr;
  if (q == nullptr) return std::nullopt;
  Key victim = q->begin()->second;
  q->erase(q->begin());
  entries_.at(victim).closing = true;
  ++closing_;
  return victim;
}

bool ConnectionSlots::CanAccept() const {
  if (closing_ >= maxClosing_) return false;
  // Closing entries are part of entries_, so the subtraction cannot wrap.
  return entries_.size() - closing_ < cap_ || !silent_.empty() || !speaking_.empty();
}

}  // namespace quorvex::http
