// Table schemas with versions: the master field list, the versions, and the schema record that
// stores them.
//
// Schema record: a byte stream, every count one byte wide.
//   active version (1) | F (1) | F x [type code (1, bit 7 = dropped), n (1), n name bytes]
//   | V (1) | V x [version number (1), k (1), k master indices (1 each)]
// A new table's record: 1, F, the F field records, 1, then the version record 1, F, 0 .. F-1.
//
// Segments: the stream is cut into segments of FieldAllocateSize (S) bytes, each holding S - 6
// stream bytes followed by a 6-byte link, little-endian: next segment's page id (u32, 0 = last
// segment) and its offset in that page (u16). The first segment lies in the table directory page
// right behind the table's 80-byte TableInfo. Every further segment lies at offset 20 of a schema
// overflow page (type 6, UseSize 20 + S) of its own: the table's FirstOverflow holds the second
// segment, its link names the page of the third, and so on; LastOverflow is the last page in use.
// A record of one or two segments therefore has exactly the two-segment layout.
//
// The stream only grows (versions are never removed and names never change), so a rewrite reuses
// the overflow pages of the previous record and never leaves a stale link inside the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/page/page.h"
#include "core/types/field_type.h"
#include "vyke/errors.h"  // ErrInvalidFieldCount, ErrFieldExists, ErrFieldNameTooLong, ...

namespace vyke::core {

inline constexpr std::size_t kSchemaLinkSize = 6;
inline constexpr std::uint16_t MinFieldAllocateSize = 256;
inline constexpr std::size_t kMaxFieldNameSize = 255;  // stored in one byte
inline constexpr std::size_t kMaxMasterFields = 255;   // FieldCount is one byte
inline constexpr std::size_t kMaxVersionNumber = 255;  // version numbers are one byte
inline constexpr std::uint8_t kDroppedBit = 0x80;

inline constexpr ErrorKind ErrFieldNotFound{"字段未找到"};
// A schema change that would need version number 256 (version numbers are one byte).
inline constexpr ErrorKind ErrTooManyVersions{"版本数量过多"};
// A schema record whose segment chain loops or whose segment size cannot hold a link.
inline constexpr ErrorKind ErrSchemaCorrupt{"表结构记录损坏"};

// One schema version: the master indices of a row's columns, in row order.
struct SchemaVersion {
  std::uint8_t Version = 0;
  std::vector<std::uint8_t> FieldIndices;
};

// The schema state of a table. `Field` is a deque so that field names never move once added:
// engine-built FieldValues borrow them as string_views for as long as the table is open.
struct Schema {
  std::uint8_t activeVersion = 0;
  std::deque<FieldInfo> Field;
  std::vector<SchemaVersion> versions;
};

// Builds the record stream of a schema.
Bytes serializeSchema(const Schema& schema);
// Parses a record stream. Tolerant of truncation: fields and versions that run past the end are
// left out (a version whose indices are cut gets zero indices, as many as its count says).
Schema parseSchema(ConstByteSpan stream);
// Reads the segments starting at `start` in directory page `pageID` (segment size `S`) and parses
// them. Fails with the read error of a page, or ErrSchemaCorrupt for a looping chain or S < 6.
Result<Schema> readSchema(HandleDb& handle, PageId pageID, std::uint16_t start, std::uint16_t S);

}  // namespace vyke::core
