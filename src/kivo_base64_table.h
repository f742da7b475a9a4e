// The Base64 decoding table shared by the module init and the decoder.
#ifndef KIVO_BASE64_TABLE_H_
#define KIVO_BASE64_TABLE_H_

namespace kivo::internal {

// Fills the 256-entry table from the alphabet; safe to call more than once.
void base64_build_decode_table();

}  // namespace kivo::internal

#endif  // KIVO_BASE64_TABLE_H_
