// Part of kivo_util.h: base64 (standard alphabet, '=' padding, no line breaks).
#include <string.h>

#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to 0. Built at compile time so the
// decoder also works before kivo_init.
struct DecodeTable {
  unsigned char value[256] = {};
  constexpr DecodeTable() {
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};

constexpr DecodeTable g_decode;

// Two output characters per 12 input bits, in memory order.
struct PairTable {
  char pair[4096][2] = {};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      pair[i][0] = kAlphabet[i >> 6];
      pair[i][1] = kAlphabet[i & 63];
    }
  }
};

constexpr PairTable g_pairs;

// Value of the character at `i`; a position at or beyond the end counts as 0
// (padding and a zero byte are 0 in the table).
inline uint32_t sextet(const unsigned char *in, uint64_t len, uint64_t i) {
  return i < len ? g_decode.value[in[i]] : 0;
}

}  // namespace

char *kivo_base64_encode(const void *data, uint64_t len, uint64_t *out_len) {
  if (data == nullptr && len != 0) return nullptr;
  uint64_t groups = len / 3 + (len % 3 != 0);
  if (groups > (UINT64_MAX - 1) / 4) return nullptr;
  uint64_t encoded_len = groups * 4;
  char *encoded_data = static_cast<char *>(kivo_mem_alloc(encoded_len + 1));
  RVON(encoded_data, NULL);
  const auto *in = static_cast<const unsigned char *>(data);
  char *out = encoded_data;
  uint64_t i = 0;
  for (; i + 3 <= len; i += 3, out += 4) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    memcpy(out, g_pairs.pair[v >> 12], 2);
    memcpy(out + 2, g_pairs.pair[v & 0xFFF], 2);
  }
  if (i < len) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < len) v |= uint32_t{in[i + 1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
  encoded_data[encoded_len] = '\0';
  if (out_len != nullptr) *out_len = encoded_len;
  return encoded_data;
}

uint8_t *kivo_base64_decode(const char *data, uint64_t len, uint64_t *out_len) {
  uint64_t input_length = data == nullptr ? 0 : len;
  RVOF(input_length > 1, NULL);
  const auto *in = reinterpret_cast<const unsigned char *>(data);
  // The length comes from the characters before the padding, so unpadded
  // input gets its true length: each character carries six bits.
  uint64_t chars = input_length;
  for (int pad = 0; pad < 2 && chars > 0 && in[chars - 1] == '='; ++pad) --chars;
  uint64_t decoded_len = chars / 4 * 3 + (chars % 4) * 6 / 8;
  uint8_t *decoded_data = static_cast<uint8_t *>(kivo_mem_alloc(decoded_len + 1));
  RVON(decoded_data, NULL);
  // '=' and bytes outside the alphabet are 0 in the table, so whole groups
  // need no checks; only the last group may reach past the input.
  const unsigned char *t = g_decode.value;
  uint64_t o = 0, i = 0;
  for (; o + 3 <= decoded_len; i += 4, o += 3) {
    uint32_t v = (uint32_t{t[in[i]]} << 18) | (uint32_t{t[in[i + 1]]} << 12) |
                 (uint32_t{t[in[i + 2]]} << 6) | t[in[i + 3]];
    decoded_data[o] = static_cast<uint8_t>(v >> 16);
    decoded_data[o + 1] = static_cast<uint8_t>(v >> 8);
    decoded_data[o + 2] = static_cast<uint8_t>(v);
  }
  if (o < decoded_len) {
    uint32_t v = (sextet(in, input_length, i) << 18) | (sextet(in, input_length, i + 1) << 12) |
                 (sextet(in, input_length, i + 2) << 6);
    decoded_data[o++] = static_cast<uint8_t>(v >> 16);
    if (o < decoded_len) decoded_data[o++] = static_cast<uint8_t>(v >> 8);
  }
  if (out_len != nullptr) *out_len = decoded_len;
  return decoded_data;
}
