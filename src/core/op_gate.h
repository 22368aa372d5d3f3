// The operation scope: every engine operation that reads or changes pages (create table, schema
// changes, row operations, index creation, queries) runs inside one, and no commit (automatic,
// threshold, explicit or at close) runs while one is in progress. The database handle implements
// the gate; tables and the layers above hold an `OpGate*` (null = no database, as in unit tests
// over a page map) and enter it with `OpScope`, without depending on the handle itself.
//
// Scopes nest on one thread: an operation called from inside another (an update from a scan's
// callback) joins the running scope. A commit that came due meanwhile (the dirty threshold) runs
// when the outermost scope ends, so a commit never falls in the middle of one change.
//
// Whole or nothing. Every scope is an undo level. An operation that fails leaves everything as it
// was when its scope began: the cached pages (buffer_pool.h), the in-memory header (allocation
// state, counters, times) and the in-memory state of every participant it tracked (the table
// directory, a table's entry, schema and index directory, its row-key counter). A write scope is
// taken as failed unless the operation hands its result to `OpScope::Keep` and that result is a
// success, so an early error return cannot skip the undo. A nested scope that fails undoes only
// its own changes (its caller may carry on); a nested scope that succeeds leaves its changes to
// the enclosing scope, which can still undo them. Read scopes (queries) never undo: the changes
// they contain are those of nested write scopes, each whole by itself.
//
// The rule for code that changes in-memory state inside an operation: call `TrackChange` on the
// participant that owns it before the first change, and change nothing outside a scope.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vyke/platform/file.h"
#include "vyke/result.h"

namespace vyke::core {

// In-memory state that an operation may change and a failed operation must put back. The gate
// calls SaveState at most once per undo level, before the first change in that level; the saved
// states form a stack.
class OpParticipant {
 public:
  virtual ~OpParticipant() = default;
  // Pushes the state an operation may change.
  virtual void SaveState() = 0;
  // Puts back the most recently saved state and pops it.
  virtual void RestoreState() = 0;
  // Pops every saved state: the outermost operation succeeded.
  virtual void DropStates() = 0;
  // Pops the most recently saved state without putting it back: a nested level succeeded and
  // the enclosing level holds an older state of this participant, which is the one its undo
  // needs (a transaction of many operations keeps one state, not one per operation).
  virtual void DropNewestState() = 0;

  std::uint64_t saved_level = 0;  // the gate's: the undo level that last saved this state
};

class OpGate {
 public:
  virtual ~OpGate() = default;
  // Waits until no other thread's operation or commit is in progress, then enters (or joins this
  // thread's running scope). Opens an undo level.
  virtual void EnterOp() = 0;
  // Leaves, undoing the level's changes when `failed`; the outermost leave runs a commit that
  // came due inside the scope.
  virtual void LeaveOp(bool failed) = 0;
  // Saves `p`'s state for the innermost undo level unless it already did in that level.
  virtual void Track(OpParticipant& p) = 0;
  // The latest failed page read or change since the innermost scope began, unless a nested scope
  // that failed (and so reported it) has undone it. Code deep in the indexes may take an
  // unreadable page for an absent one, or a refused save for one that cannot fail; the scope
  // turns such an operation into a failure instead.
  virtual std::optional<Error> UnreportedPageError() = 0;
  // A commit point inside a long operation (building or reclaiming an index): when this thread's
  // scope is the outermost one and the dirty threshold has come due, everything done so far is
  // kept and committed, and a new undo level begins, so that a later failure undoes back to here
  // only. Every participant must be tracked again before its next change. The operation must be
  // in a state that may become durable as it stands. Returns whether it committed; a page error
  // not yet reported, or the commit's error (which fails the handle), is returned instead.
  virtual Result<bool> CommitIfDue() { return false; }
  // An error that fails the operation ending now although it succeeded: inside a write
  // transaction, changes past the transaction's page limit. nullopt: none.
  virtual std::optional<Error> OperationLimitError() { return std::nullopt; }
  // A new, empty scratch file for what an operation cannot hold in memory (the runs of a large
  // sort); it is removed when the returned file is destroyed. The default offers none.
  virtual Result<std::unique_ptr<platform::File>> OpenScratch() {
    return Error::Msg("no scratch files on this handle");
  }
};

inline void TrackChange(OpGate* gate, OpParticipant& p) {
  if (gate != nullptr) gate->Track(p);
}

// Holds the gate for its lifetime. Not movable.
class OpScope {
 public:
  enum Kind { kHold, kAtomic };
  explicit OpScope(OpGate* gate, Kind kind = kHold)
      : gate_(gate), atomic_(kind == kAtomic), ok_(kind == kHold) {
    if (gate_ != nullptr) gate_->EnterOp();
  }
  ~OpScope() {
    if (gate_ != nullptr) gate_->LeaveOp(!ok_);
  }
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;

  // The operation's result: an atomic scope keeps its changes when it is a success and undoes them
  // otherwise. A success during which a page call failed becomes that error (and is undone): the
  // operation may have taken an unreadable page for an absent one. Otherwise returns `result`.
  template <typename R>
  std::decay_t<R> Keep(R&& result) {
    if (gate_ != nullptr) {
      if (std::optional<Error> read = gate_->UnreportedPageError()) {
        ok_ = !atomic_;
        // A failure that lost the page's error (code below that saw only "no page") gets it back
        // as its cause, so callers can tell, say, an expired read transaction by its kind.
        if (!result) return std::move(result).error().WithCause(std::move(*read));
        return Error::Wrap("a page could not be read or changed during the operation",
                           std::move(*read));
      }
    }
    ok_ = !atomic_ || static_cast<bool>(result);
    if (atomic_ && ok_ && gate_ != nullptr) {
      if (std::optional<Error> limit = gate_->OperationLimitError()) {
        ok_ = false;
        return std::move(*limit);
      }
    }
    return std::forward<R>(result);
  }

 private:
  OpGate* gate_;
  bool atomic_;
  bool ok_;
};

}  // namespace vyke::core
