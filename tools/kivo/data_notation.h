// The TYPE:VALUE notation of typed data values ("uint32:42", "string:hi",
// "time:10,500", "nil"), read and printed the same way by every subcommand.
#ifndef KIVO_TOOL_DATA_NOTATION_H_
#define KIVO_TOOL_DATA_NOTATION_H_

#include <string>

#include "kivo.h"

namespace kivo_tool {

// A new value from "TYPE:VALUE", or null with the reason in *error.
kivo_handle_t parse_data_arg(const char *arg, std::string *error);
// The notation's name of a type code ("?" for none).
const char *data_type_name(uint8_t type);
// One value in the same notation.
std::string format_data_value(kivo_handle_t v);

}  // namespace kivo_tool

#endif  // KIVO_TOOL_DATA_NOTATION_H_
