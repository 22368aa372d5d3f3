// The operation scope: every engine operation that reads or changes pages (create table, schema
// changes, row operations, queries) runs inside one, and no commit (automatic, threshold,
// explicit or at close) runs while one is in progress. The database handle implements the gate;
// tables and the layers above hold an `OpGate*` (null = no database, as in unit tests over a
// page map) and enter it with `OpScope`, without depending on the handle itself.
//
// Scopes nest on one thread: an operation called from inside another (an update from a scan's
// callback) joins the running scope. A commit that came due meanwhile (the dirty threshold) runs
// when the outermost scope ends, so a commit never falls in the middle of one change.
#pragma once

namespace vyke::core {

class OpGate {
 public:
  virtual ~OpGate() = default;
  // Waits until no other thread's operation or commit is in progress, then enters (or joins this
  // thread's running scope).
  virtual void EnterOp() = 0;
  // Leaves; the outermost leave runs a commit that came due inside the scope.
  virtual void LeaveOp() = 0;
};

// Holds the gate for its lifetime. Not movable.
class OpScope {
 public:
  explicit OpScope(OpGate* gate) : gate_(gate) {
    if (gate_ != nullptr) gate_->EnterOp();
  }
  ~OpScope() {
    if (gate_ != nullptr) gate_->LeaveOp();
  }
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;

 private:
  OpGate* gate_;
};

}  // namespace vyke::core
