#pragma once
// The server's connection cap and whom to give up to stay under it. Every
// connection counts from accept to close. One still in its TLS handshake
// serves nobody yet, so a full server makes room for a newcomer by closing
// the oldest of those, first among the ones that have not sent a byte, then
// among the ones stalled half way; only a server full of established
// connections stops accepting. Silent connects, however many and however
// fast renewed, then cost a client its place in the accept queue and no
// more.
//
// Not thread-safe: the server calls it under its own lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace quorvex::http {

class ConnectionSlots {
 public:
  using Key = const void*;
  enum class Phase { Silent, Speaking, Established };

  // cap: connections at once (at least 1). maxClosing: connections given up
  // but not yet gone, beyond which accepting waits for them to go.
  ConnectionSlots(std::size_t cap, std::size_t maxClosing);

  // A connection registered: accepted (Silent), or a session it became.
  void Add(Key k, Phase p);
  // Its first bytes arrived; it keeps its age.
  void Spoke(Key k);
  // Its handshake is over, so it can no longer be given up. False when it
  // already was: the caller must close it instead of going on.
  bool Establish(Key k);
  // Closed and gone.
  void Remove(Key k);

  // No room for another without giving one up (those closing not counted).
  bool Full() const { return entries_.size() - closing_ >= cap_; }
  // Before a newcomer is added: when the server is full, the connection to
  // close for it (marked as closing; the caller closes it); nullopt when
  // there is room or nothing to give up.
  std::optional<Key> MakeRoom();
  // Whether to take another connection: there is room, or one that can be
  // given up for it, and not too many closings are still under way.
  bool CanAccept() const;

  std::size_t Count() const { return entries_.size(); }
  std::size_t Closing() const { return closing_; }

 private:
  using Queue = std::map<std::uint64_t, Key>;  // by order of arrival
  struct Entry {
    Phase phase;
    std::uint64_t seq;
    bool closing = false;
  };
  Queue* queueOf(const Entry& e);

  const std::size_t cap_, maxClosing_;
  std::unordered_map<Key, Entry> entries_;
  // Candidates to give up, oldest first.
  Queue silent_, speaking_;
  std::uint64_t nextSeq_ = 0;
  std::size_t closing_ = 0;
};

}  // namespace quorvex::http
