// Hexadecimal digit values, byte-order reversal and UUID texts.
#include <string.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the small helpers for hex digits, byte order and UUID texts. The byte-order functions
// work in place on a caller's buffer, so one table drives them all over the same eight bytes. The
// UUID test separates the text in a per-thread buffer, which the next call overwrites, from the
// allocated copy that the caller frees.
TEST(Util, XdigitValues) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(kivo_xdigit_char_to_decimal(digits[i]), i);
    EXPECT_EQ(kivo_xdigit_char_to_decimal(static_cast<char>(toupper(digits[i]))), i);
  }
  // Most of these sit right beside a valid range, such as '/' before '0' and ':' after '9'. The
  // result 0 is also that of '0', so a caller cannot detect a bad digit from it.
  for (char c : std::string("Gg/:@`z \xff")) EXPECT_EQ(kivo_xdigit_char_to_decimal(c), 0) << c;
  EXPECT_EQ(kivo_xdigit_char_to_decimal('\0'), 0);
}

// Exactly one of the two function pointers is set in each row; the loop picks the call by testing
// with_count.
struct OrderCase {
  const char *name;
  uint64_t (*with_count)(void *, uint64_t);  // the forms that return `count`
  void (*plain)(void *, uint64_t);
  // Counted in the function's own unit, not in bytes: reverse_by_word with 3 touches six bytes and
  // leaves 7, 8 alone, while swap_byte with 3 swaps three pairs.
  uint64_t count;
  Bytes want;
};

TEST(Util, ByteOrderOperations) {
  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8};
  const OrderCase cases[] = {
      {"reverse_by_byte", nullptr, kivo_reverse_by_byte, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"reverse_by_byte 3", nullptr, kivo_reverse_by_byte, 3, {3, 2, 1, 4, 5, 6, 7, 8}},
      {"reverse_by_word", nullptr, kivo_reverse_by_word, 4, {7, 8, 5, 6, 3, 4, 1, 2}},
      {"reverse_by_word 3", nullptr, kivo_reverse_by_word, 3, {5, 6, 3, 4, 1, 2, 7, 8}},
      {"reverse_word", kivo_reverse_word, nullptr, 4, {2, 1, 4, 3, 6, 5, 8, 7}},
      {"reverse_dword", kivo_reverse_dword, nullptr, 2, {4, 3, 2, 1, 8, 7, 6, 5}},
      {"reverse_qword", kivo_reverse_qword, nullptr, 1, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"swap_byte", kivo_swap_byte, nullptr, 3, {2, 1, 4, 3, 6, 5, 7, 8}},
      {"swap_word", nullptr, kivo_swap_word, 2, {3, 4, 1, 2, 7, 8, 5, 6}},
      {"swap_dword", nullptr, kivo_swap_dword, 1, {5, 6, 7, 8, 1, 2, 3, 4}},
      {"reverse_dword 0", kivo_reverse_dword, nullptr, 0, in},
  };
  for (const auto &c : cases) {
    Bytes b = in;
    if (c.with_count != nullptr)
      EXPECT_EQ(c.with_count(b.data(), c.count), c.count) << c.name;
    else
      c.plain(b.data(), c.count);
    EXPECT_EQ(b, c.want) << c.name;
  }
}

TEST(Util, UuidTextIsVersion4AndPerThread) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  char *first = kivo_uuid_str_gen();
  std::string a = first;
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  char *again = kivo_uuid_str_gen();
  EXPECT_EQ(again, first);  // the same per-thread buffer, new text
  EXPECT_NE(std::string(again), a);

  char *copy = kivo_uuid_str_new();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, first);
  EXPECT_TRUE(std::regex_match(std::string(copy), form));
  kivo_mem_free(copy);

  char *other = nullptr;
  std::string other_text;
  std::thread t([&] {
    other = kivo_uuid_str_gen();
    // The text is copied inside the thread because its buffer belongs to that thread; after the
    // join only the pointer value is compared.
    other_text = other;
  });
  t.join();
  EXPECT_NE(other, first);
  EXPECT_TRUE(std::regex_match(other_text, form));
  EXPECT_EQ(std::string(first), std::string(again));  // untouched by the other thread
}

}  // namespace
