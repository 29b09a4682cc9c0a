// Store owns the application's persisted State: it loads "state.json" once,
// hands out copies, and saves the whole state on every successful Update.
// Thread-safe: any thread may call Snapshot and Update.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

class Store {
 public:
  // The data directory from the environment (user configuration dir + "Korvale").
  static std::unique_ptr<Store> NewStore();
  // A store in `dir` (tests). Creates the directory, loads the file (saving
  // it again at once when it is of an older form); never fails.
  static std::unique_ptr<Store> NewStoreIn(std::string dir);

  const std::string& Dir() const { return dir_; }
  std::string StatePath() const;

  // A copy of the current state, independent of the store.
  State Snapshot() const;

  // Runs `look` on the current state under the shared lock and returns what
  // it returns: for a part of the state without a copy of the whole (a large
  // subscription's nodes take a fifth of a second to copy). `look` must not
  // call back into the store nor wait for anything that may.
  template <typename Look>
  auto Read(Look&& look) const {
    std::shared_lock lock(mu_);
    return std::forward<Look>(look)(static_cast<const State&>(state_));
  }

  // Runs `change` on the stored state under the exclusive lock. An error from
  // `change` is returned as it is and nothing is saved; otherwise the whole
  // state is saved before Update returns, and a save error is returned (the
  // change stays in memory). `change` must not call back into the store.
  Status Update(const std::function<Status(State&)>& change);

 private:
  explicit Store(std::string dir);
  void load();
  Status saveLocked();  // REQUIRES: mu_ held exclusively

  mutable std::shared_mutex mu_;  // guards state_
  const std::string dir_;
  State state_;
};

// The user's data directory: the configuration directory joined with
// "Korvale", else $TMPDIR (or "/tmp") joined with "Korvale".
std::string DefaultDataDir();

// Writes `text` to `path` whole: `path`+".tmp" (mode `mode` when created),
// flushed to disk, renamed over `path`. Errors carry the system's text.
Status WriteFileAtomically(const std::string& path, std::string_view text, int mode);

}  // namespace korvale
