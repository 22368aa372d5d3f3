// Internals of typed tables shared by the table and query code (the classes themselves are
// declared in vyke/vyke.h, which the typed templates need).
#pragma once

#include <string>
#include <string_view>

#include "vyke/vyke.h"

namespace vyke {

// Name of the key index of table `table`: "pk_" followed by the table name.
std::string pkIndexName(std::string_view table);

}  // namespace vyke
