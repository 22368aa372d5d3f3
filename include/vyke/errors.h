// The engine's errors that reach the application through the public interface: opening a file,
// creating tables and indexes, storing a value, using a closed or read-only database. Test them
// with `err.Is(core::ErrX)`; each is one object program-wide (see result.h). The errors of the
// record layer are in vyke.h and model.h, those of the file seam in platform/file.h.
#pragma once

#include "vyke/result.h"

namespace vyke::core {

// ---- Opening.
// The file is not a database of this format (magic, version or page size differ).
inline constexpr ErrorKind ErrNotDatabase{"file is not a vyke database"};
// A committed log cannot be replayed whole (a damaged or missing entry). The home pages may be
// half written and the log is the only copy of the commit, so the database is not opened.
inline constexpr ErrorKind ErrWalDamaged{"committed write-ahead log is damaged"};
// The header counts pages past the end of the file (the file lost its end, or the header is
// damaged), once any committed log is written home. Writing on would extend the file over the
// missing pages, so only a read-only open is allowed: it reads what is there.
inline constexpr ErrorKind ErrTruncated{"file is truncated"};
// The header's page count contradicts the file: below 2 (the header's own place), or pages past
// it that a commit or Close in progress cannot have left (anything but a log page or zeros). New
// pages would be handed out over pages in use, so only a read-only open is allowed.
inline constexpr ErrorKind ErrHeaderDamaged{"file header is damaged"};

// ---- Using the handle.
// A write on a database opened read-only.
inline constexpr ErrorKind ErrReadOnly{"database is opened read-only"};
// Any call on a database handle (or a table or query opened on it) after Close.
inline constexpr ErrorKind ErrDBClosed{"database is closed"};
// Commit or Close called from inside an operation on the same thread (from a scan's callback):
// the commit would fall in the middle of the operation.
inline constexpr ErrorKind ErrCommitInOperation{"commit inside an operation"};

// ---- Write transactions (DB::Begin).
// A second write transaction on a handle that has one open, or a commit or close of the handle
// while its write transaction is open on the calling thread.
inline constexpr ErrorKind ErrTxnOpen{"vyke: a write transaction is open"};
// Commit or Rollback of a transaction that has ended, or called from another thread than the one
// that began it, or from inside an operation (a scan's callback).
inline constexpr ErrorKind ErrTxnNotActive{"vyke: write transaction is not active"};
// An operation inside a write transaction that would leave more changed pages in memory than
// DBOptions::txn_page_limit allows. That operation is undone; the transaction keeps its earlier
// changes and stays open.
inline constexpr ErrorKind ErrTxnTooLarge{"vyke: write transaction too large"};

// ---- Read transactions (DB::BeginRead).
// A read transaction outlived the page images kept for it (the writer changed more than the
// bound allows since it began).
inline constexpr ErrorKind ErrSnapshotExpired{
    "vyke: read transaction expired: the writer changed more pages than are kept for readers"};
// The database was closed while a read transaction was live, or before it began.
inline constexpr ErrorKind ErrSnapshotClosed{"vyke: database closed under the read transaction"};
// The writer failed (a failed commit) before the read transaction began: reopen the database.
inline constexpr ErrorKind ErrSnapshotWriterFailed{
    "vyke: read transaction: the database failed; reopen it"};

// ---- Tables, columns and indexes (creating them through vyke/engine.h, or through the record
// layer, which wraps these).
// A table of that name exists already.
inline constexpr ErrorKind ErrTableExists{"表已存在"};
// A new table with no column or more than 254, or a 256th column over a table's life (the count
// is one byte).
inline constexpr ErrorKind ErrInvalidFieldCount{"字段数量非法"};
// Two columns of one name.
inline constexpr ErrorKind ErrFieldExists{"字段已存在"};
// A column name longer than its one-byte length can record (255 bytes).
inline constexpr ErrorKind ErrFieldNameTooLong{"字段名过长"};
// A column type that is none of the types of vyke/field_type.h.
inline constexpr ErrorKind ErrInvalidFieldType{"字段类型非法"};
// Column names too long together: the table's directory entry would not fit a page.
inline constexpr ErrorKind ErrFieldAllocateTooLarge{"字段分配空间过大"};
// An index of that name exists already on the table.
inline constexpr ErrorKind ErrIndexExists{"索引已存在"};
// An index name that does not fit its 24 bytes: cutting it would let two indexes share one record.
inline constexpr ErrorKind ErrIndexNameTooLong{"索引名过长"};
// An index over no column or over more than 16.
inline constexpr ErrorKind ErrIndexFieldCount{"索引字段数量必须在 1-16 之间"};

// ---- Values and columns.
// A value of another kind than the column's type requires (a 64-bit number for a 2-byte column, a
// byte string for a number column): stored, it would leave the column zero.
inline constexpr ErrorKind ErrValueKind{"value of the wrong kind for its column"};
// A byte string or text whose content (trailing zero bytes aside) is longer than its column:
// stored, it would come back cut.
inline constexpr ErrorKind ErrValueTooLong{"value too long for its column"};
// A row whose 8-byte key column (the column of a primary index) holds neither 0 nor its row key:
// lookups by key and queries on the column would disagree about which row it is.
inline constexpr ErrorKind ErrKeyColumnMismatch{"key column differs from the row key"};
// A time index reads a row's time from the first column of the row image: an index on another
// column, or a change that would move its column from the front, would file rows under one time
// and read them back under another.
inline constexpr ErrorKind ErrTimeIndexColumn{"time index must be on the table's first column"};

}  // namespace vyke::core
