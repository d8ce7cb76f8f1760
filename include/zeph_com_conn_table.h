/// @file
/// ZephComConnTable: the manager's connection table. Entries are kept in key
/// text order ("#local_remote_trapReceiver", which the table walks follow)
/// and, beside them, under the key's three integers, so that routing a frame
/// neither formats nor compares texts. The manager guards the entries with
/// connection_map_lock_; the integer index has locks of its own besides:
/// route_hold() takes only the calling thread's stripe of them for reading,
/// and every change of the entries takes all stripes for writing, so senders
/// on different threads do not touch one lock between them.
#ifndef ZEPH_COM_CONN_TABLE_H
#define ZEPH_COM_CONN_TABLE_H

#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

class Orvo_Svc_Handler;

/// The connection table (see the file comment).
class ZephComConnTable {
 public:
  /// The entries in key text order.
  typedef std::map<std::string, Orvo_Svc_Handler*> Map;
  typedef Map::iterator iterator;              ///< of Map
  typedef Map::const_iterator const_iterator;  ///< of Map

  iterator begin() { return map_.begin(); }              ///< first entry
  iterator end() { return map_.end(); }                  ///< past the last
  const_iterator begin() const { return map_.begin(); }  ///< first entry
  const_iterator end() const { return map_.end(); }      ///< past the last
  size_t size() const { return map_.size(); }            ///< entries
  /// The entry under the key text, or end().
  iterator find(const std::string& key) { return map_.find(key); }
  /// Enters handler under key unless the key is taken (as std::map does).
  std::pair<iterator, bool> emplace(const std::string& key, Orvo_Svc_Handler* handler) {
    std::pair<iterator, bool> entered = map_.emplace(key, handler);
    if (entered.second) {
      AllStripes hold(*this);
      index_put(key, handler);
    }
    return entered;
  }
  /// Erases one entry; the one after it.
  iterator erase(iterator entry) {
    {
      AllStripes hold(*this);
      index_erase(entry->first);
    }
    return map_.erase(entry);
  }
  /// Puts handler in place of entry's, in one step for the readers of the index.
  void replace(iterator entry, Orvo_Svc_Handler* handler) {
    replace_if(entry, handler, [](Orvo_Svc_Handler*) { return true; });
  }
  /// The same when may_replace(entry's handler) is true, decided while no
  /// reader of the index can take a reference on that handler; false (and
  /// nothing changed) otherwise.
  template <typename Check>
  bool replace_if(iterator entry, Orvo_Svc_Handler* handler, Check may_replace) {
    AllStripes hold(*this);
    if (!may_replace(entry->second)) return false;
    entry->second = handler;
    index_put(entry->first, handler);
    return true;
  }
  /// Exchanges the entries with entries (the table's become entries').
  void swap(Map& entries) {
    AllStripes hold(*this);
    map_.swap(entries);
    index_.clear();
    for (const auto& entry : map_) index_put(entry.first, entry.second);
  }
  /// The handler entered under the key (local, remote, trapReceiver), or
  /// null when there is none (or the entry holds null); the caller holds
  /// connection_map_lock_.
  Orvo_Svc_Handler* route(int local, int remote, int trapReceiver) const {
    auto found = index_.find(Key{local, remote, trapReceiver});
    return found == index_.end() ? nullptr : found->second;
  }
  /// route() with a reference taken on the handler found (any thread,
  /// without connection_map_lock_): the caller releases it.
  Orvo_Svc_Handler* route_hold(int local, int remote, int trapReceiver) const;

  /// The calling thread's stripe of the index locks, held for reading
  /// (route_hold takes it; a test holds it to see a writer wait).
  class ReadHold {
   public:
    /// Takes the calling thread's stripe of table's index locks for reading.
    explicit ReadHold(const ZephComConnTable& table);
    /// Lets it go.
    ~ReadHold();
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

   private:
    std::shared_mutex& stripe_;
  };

 private:
  struct Key {
    int local, remote, trap;
    bool operator==(const Key& other) const {
      return local == other.local && remote == other.remote && trap == other.trap;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = static_cast<uint32_t>(k.local);
      h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<uint32_t>(k.remote);
      h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<uint32_t>(k.trap);
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  /// The three integers of a key text; false for a text not of that form.
  static bool Parse(const std::string& text, Key& key);
  void index_put(const std::string& text, Orvo_Svc_Handler* handler) {
    Key key;
    if (Parse(text, key)) index_[key] = handler;
  }
  void index_erase(const std::string& text) {
    Key key;
    if (Parse(text, key)) index_.erase(key);
  }

  /// Locks of the index, one per group of threads (each on a cache line of
  /// its own); a writer takes them all, in order.
  struct alignas(64) Stripe {
    std::shared_mutex lock;
  };
  static const size_t kStripes = 16;
  class AllStripes {
   public:
    explicit AllStripes(ZephComConnTable& table) : table_(table) {
      for (Stripe& stripe : table_.stripes_) stripe.lock.lock();
    }
    ~AllStripes() {
      for (Stripe& stripe : table_.stripes_) stripe.lock.unlock();
    }
    AllStripes(const AllStripes&) = delete;
    AllStripes& operator=(const AllStripes&) = delete;

   private:
    ZephComConnTable& table_;
  };

  Map map_;
  std::unordered_map<Key, Orvo_Svc_Handler*, KeyHash> index_;  ///< the same entries by integers
  mutable std::array<Stripe, kStripes> stripes_;
};

#endif
