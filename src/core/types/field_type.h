// The field types are part of the public interface (the record description and the typed tables
// hand them to the application); their one declaration lives in vyke/field_type.h.
#pragma once

#include "vyke/field_type.h"
