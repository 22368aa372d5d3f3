// Internals of typed tables shared by the table and query code (the classes themselves are
// declared in vyke/vyke.h, which the typed templates need).
#pragma once

#include <string>
#include <string_view>

#include "vyke/vyke.h"

namespace vyke {

// Name of the key index of table `table`: "pk_" followed by the table name.
std::string pkIndexName(std::string_view table);

namespace model_detail {

// "prefix: cause", keeping the cause.
Error wrap(std::string prefix, Error cause);

// The table's live columns as a record description without members: what a query needs to find
// each clause's column and type, for a table used without a record type. Every column has value
// kind kOther (numbers of the engine's range for the column: 1- and 8-byte unsigned, 2- and
// 4-byte signed) except 8-byte ones, which get `eight_byte`.
ModelInfo DescribeColumns(const core::Table& table, ValueKind eight_byte);

}  // namespace model_detail

}  // namespace vyke
